import { BannerView, SelectField, TextField, type Banner, type Form } from './form';

interface Props {
  form: Form;
  banner: Banner;
  busy: boolean;
  polling: boolean;
  stats: { n: number; e: number };
  onRead: () => void;
  onTogglePoll: () => void;
}

/** What to read (function, range, byte settings), once or by polling. */
export function ReadPanel({ form, banner, busy, polling, stats, onRead, onTogglePoll }: Props) {
  const { s, t, errs } = form;
  const isRegisters = s.fn === 'holding' || s.fn === 'input';
  return (
    <section class="panel read" aria-labelledby="h-read">
      <h2 id="h-read">{t('read')}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onRead();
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
          <TextField form={form} k="address" label="address" inputMode="numeric" />
          <TextField form={form} k="count" label="count" inputMode="numeric" />
        </div>
        {isRegisters ? (
          <div class="grid2">
            <SelectField
              form={form}
              k="byteOrder"
              label="byte_order"
              options={[
                ['big', t('bo_big')],
                ['little', t('bo_little')],
              ]}
            />
            <div class={'field checkbox' + (errs.wordSwap ? ' invalid' : '')}>
              <label>
                <input type="checkbox" id="f-wordSwap" checked={s.wordSwap} onChange={(e) => form.set('wordSwap', (e.currentTarget as HTMLInputElement).checked)} />
                {t('word_swap')}
              </label>
              {errs.wordSwap ? <div class="field-error">{errs.wordSwap}</div> : null}
            </div>
          </div>
        ) : null}
        <div class="actions">
          <button type="submit" id="read-once" disabled={busy || polling}>
            {t('read_once')}
          </button>
        </div>
      </form>
      <form
        class="poll"
        onSubmit={(e) => {
          e.preventDefault();
          onTogglePoll();
        }}
      >
        <TextField form={form} k="interval" label="interval" inputMode="numeric" />
        <div class="actions">
          <button type="submit" id="poll-toggle" class={polling ? 'danger' : ''} aria-pressed={polling}>
            {polling ? t('stop_poll') : t('start_poll')}
          </button>
        </div>
        {polling || stats.n > 0 ? (
          <span class="muted poll-stats" id="poll-stats" role="status">
            {t('polls', { n: stats.n, e: stats.e })}
          </span>
        ) : null}
      </form>
      <BannerView b={banner} t={t} id="read-banner" />
    </section>
  );
}
