import type { ReadFunction } from '../lib/api';
import { widthOf } from '../lib/decode';
import { parseInteger } from '../lib/parse';
import { deviceLimitS } from '../lib/request';
import { FORMAT_LABELS } from './ResultPanel';
import { BannerView, Pending, TextField, type Banner, type Form } from './form';

interface Props {
  form: Form;
  fn: ReadFunction;
  banner: Banner;
  busy: boolean;
  /** False while the RTU line is not open. */
  lineReady: boolean;
  /** Functions 05/15/16 the server offers. */
  multi: { registers: boolean; coils: boolean };
  onWrite: () => void;
  onWriteList: () => void;
  onWriteCoils: () => void;
}

/**
 * Registers: one value typed in its row's format (function 06, or 16 when it spans
 * several registers), or a list of registers (16). Coils: a list of states (15); a
 * single coil is toggled from the table (05).
 */
export function WritePanel({ form, fn, banner, busy, lineReady, multi, onWrite, onWriteList, onWriteCoils }: Props) {
  const { s, t, sfx } = form;
  const submit = (go: () => void) => (e: Event) => {
    e.preventDefault();
    if (lineReady && !busy) go();
  };
  if (fn === 'coils') {
    return (
      <section class="panel write" aria-labelledby={'h-write' + sfx}>
        <h2 id={'h-write' + sfx}>{t('write_coils')}</h2>
        <p class="muted small">{t('coil_toggle_hint')}</p>
        {multi.coils ? (
          <form onSubmit={submit(onWriteCoils)}>
            <div class="grid2">
              <TextField form={form} k="writeAddress" label="write_address" inputMode="numeric" />
              <TextField form={form} k="writeBits" label="write_coils_values" inputMode="text" hint="1..1968" />
            </div>
            <div class="actions">
              <button type="submit" id={'write-coils-btn' + sfx} disabled={busy || !lineReady}>
                {t('do_write_coils')}
              </button>
            </div>
          </form>
        ) : null}
        {busy ? <Pending t={t} limitS={deviceLimitS(s)} id={'write-pending' + sfx} /> : null}
        <BannerView b={banner} t={t} lang={form.lang} id={'write-banner' + sfx} reveal />
      </section>
    );
  }
  const a = parseInteger(s.writeAddress);
  const layout = a.ok ? s.rows[a.value] : undefined;
  const spans = !!layout && (widthOf(layout) > 1 || layout.format === 'ascii');
  const scaledInt = layout && (layout.scale ?? 1) !== 1 && (layout.format === 'u16' || layout.format === 's16');
  const hint = !layout
    ? '-32768..65535, 0x0000..0xFFFF'
    : scaledInt
      ? t('write_as', { f: `${FORMAT_LABELS[layout.format]} × ${layout.scale}` })
      : t('write_as', { f: FORMAT_LABELS[layout.format] }) + (layout.format === 's16' ? ': -32768..32767' : layout.format === 'u16' ? ': 0..65535' : '');
  return (
    <section class="panel write" aria-labelledby={'h-write' + sfx}>
      <h2 id={'h-write' + sfx}>{t('write')}</h2>
      <form onSubmit={submit(onWrite)}>
        <div class="grid2">
          <TextField form={form} k="writeAddress" label="write_address" inputMode="numeric" />
          <TextField form={form} k="writeValue" label="write_value" inputMode="text" hint={hint} />
        </div>
        {spans ? (
          <p class="muted small" id={'write-multi' + sfx}>
            {multi.registers ? t('write_words', { f: FORMAT_LABELS[layout.format], n: widthOf(layout) }) : t('write_multi', { f: FORMAT_LABELS[layout.format], n: widthOf(layout) })}
          </p>
        ) : null}
        <div class="actions">
          <button type="submit" id={'write-btn' + sfx} disabled={busy || !lineReady || (spans && !multi.registers)}>
            {t('do_write')}
          </button>
        </div>
      </form>
      {multi.registers ? (
        <form onSubmit={submit(onWriteList)}>
          <h3 class="sub">{t('write_list')}</h3>
          <TextField form={form} k="writeList" label="write_list_values" inputMode="text" hint="1..123 × (-32768..65535 | 0x…)" />
          <div class="actions">
            <button type="submit" class="secondary" id={'write-list-btn' + sfx} disabled={busy || !lineReady}>
              {t('do_write_list')}
            </button>
          </div>
        </form>
      ) : null}
      {busy ? <Pending t={t} limitS={deviceLimitS(s)} id={'write-pending' + sfx} /> : null}
      <BannerView b={banner} t={t} lang={form.lang} id={'write-banner' + sfx} reveal />
    </section>
  );
}
