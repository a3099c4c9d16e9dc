import { BannerView, TextField, type Banner, type Form } from './form';

interface Props {
  form: Form;
  banner: Banner;
  busy: boolean;
  onWrite: () => void;
}

/** One holding register written with function 06. */
export function WritePanel({ form, banner, busy, onWrite }: Props) {
  const { t } = form;
  return (
    <section class="panel write" aria-labelledby="h-write">
      <h2 id="h-write">{t('write')}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onWrite();
        }}
      >
        <div class="grid2">
          <TextField form={form} k="writeAddress" label="write_address" inputMode="numeric" />
          <TextField form={form} k="writeValue" label="write_value" inputMode="text" hint="0..65535, 0x0000..0xFFFF" />
        </div>
        <div class="actions">
          <button type="submit" id="write-btn" disabled={busy}>
            {t('do_write')}
          </button>
        </div>
      </form>
      <BannerView b={banner} t={t} id="write-banner" />
    </section>
  );
}
