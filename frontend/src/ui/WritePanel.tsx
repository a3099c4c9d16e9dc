import { widthOf } from '../lib/decode';
import { parseInteger } from '../lib/parse';
import { deviceLimitS } from '../lib/request';
import { FORMAT_LABELS } from './ResultPanel';
import { BannerView, Pending, TextField, type Banner, type Form } from './form';

interface Props {
  form: Form;
  banner: Banner;
  busy: boolean;
  /** False while the RTU line is not open. */
  lineReady: boolean;
  onWrite: () => void;
}

/** One holding register written with function 06. */
export function WritePanel({ form, banner, busy, lineReady, onWrite }: Props) {
  const { s, t, sfx } = form;
  const a = parseInteger(s.writeAddress);
  const layout = a.ok ? s.rows[a.value] : undefined;
  const hint = !layout
    ? '-32768..65535, 0x0000..0xFFFF'
    : (layout.scale ?? 1) !== 1 && (layout.format === 'u16' || layout.format === 's16')
      ? t('write_as', { f: `${FORMAT_LABELS[layout.format]} × ${layout.scale}` })
      : t('write_as', { f: FORMAT_LABELS[layout.format] }) + (layout.format === 's16' ? ': -32768..32767' : layout.format === 'u16' ? ': 0..65535' : '');
  const multi = layout && (widthOf(layout) > 1 || layout.format === 'ascii');
  return (
    <section class="panel write" aria-labelledby={'h-write' + sfx}>
      <h2 id={'h-write' + sfx}>{t('write')}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (lineReady) onWrite();
        }}
      >
        <div class="grid2">
          <TextField form={form} k="writeAddress" label="write_address" inputMode="numeric" />
          <TextField form={form} k="writeValue" label="write_value" inputMode="text" hint={hint} />
        </div>
        {multi ? (
          <p class="muted small" id={'write-multi' + sfx}>
            {t('write_multi', { f: FORMAT_LABELS[layout.format], n: widthOf(layout) })}
          </p>
        ) : null}
        <div class="actions">
          <button type="submit" id={'write-btn' + sfx} disabled={busy || !lineReady || !!multi}>
            {t('do_write')}
          </button>
        </div>
      </form>
      {busy ? <Pending t={t} limitS={deviceLimitS(s)} id={'write-pending' + sfx} /> : null}
      <BannerView b={banner} t={t} lang={form.lang} id={'write-banner' + sfx} reveal />
    </section>
  );
}
