import { parseInteger } from '../lib/parse';
import { addressOfNumber } from '../lib/registers';
import { deviceLimitS } from '../lib/request';
import { BannerView, Pending, SelectField, TextField, type Banner, type Form } from './form';

interface Props {
  form: Form;
  banner: Banner;
  busy: boolean;
  /** False while the RTU line is not open: nothing can be read. */
  lineReady: boolean;
  polling: boolean;
  onRead: () => void;
  onTogglePoll: () => void;
}

/** What to read (function and range), once or by polling. */
export function ReadPanel({ form, banner, busy, lineReady, polling, onRead, onTogglePoll }: Props) {
  const { s, t, sfx } = form;
  const typed = parseInteger(s.address);
  const fromNumber = typed.ok ? addressOfNumber(s.fn, typed.value) : null;
  return (
    <section class="panel read" aria-labelledby={'h-read' + sfx}>
      <h2 id={'h-read' + sfx}>{t('read')}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (lineReady) onRead();
        }}
      >
        <SelectField
          form={form}
          k="fn"
          label="function"
          options={[
            ['coils', t('fn_coils')],
            ['discrete', t('fn_discrete')],
            ['holding', t('fn_holding')],
            ['input', t('fn_input')],
          ]}
        />
        <div class="grid2">
          <TextField
            form={form}
            k="address"
            label="address"
            inputMode="numeric"
            hint={fromNumber !== null ? t('number_hint', { n: s.address.trim(), a: fromNumber }) : t('address_hint')}
          />
          <TextField form={form} k="count" label="count" inputMode="numeric" />
        </div>
        <div class="actions">
          <button type="submit" id={'read-once' + sfx} disabled={busy || polling || !lineReady}>
            {t('read_once')}
          </button>
          {!lineReady ? <span class="muted small" id={'line-needed' + sfx}>{t('rtu_connect_first')}</span> : null}
        </div>
      </form>
      <form
        class="poll"
        onSubmit={(e) => {
          e.preventDefault();
          if (polling || lineReady) onTogglePoll();
        }}
      >
        <TextField form={form} k="interval" label="interval" inputMode="numeric" />
        <div class="actions">
          <button type="submit" id={'poll-toggle' + sfx} class={polling ? 'danger' : ''} aria-pressed={polling} disabled={!polling && !lineReady}>
            {polling ? t('stop_poll') : t('start_poll')}
          </button>
        </div>
      </form>
      {busy ? <Pending t={t} limitS={deviceLimitS(s)} id={'read-pending' + sfx} /> : null}
      <BannerView b={banner} t={t} lang={form.lang} id={'read-banner' + sfx} />
    </section>
  );
}
