import { useState } from 'preact/hooks';
import type { LogSink } from '../lib/api';
import type { Lang, T } from '../lib/i18n';
import { addSimGenerator, deleteSimGenerator, GENERATOR_FORMATS, TABLES, WAVES, type GeneratorDefinition, type SimDevice, type SimGenerator } from '../lib/sim';
import { BannerView } from './form';
import { numberOr, SimSelect, SimText, useSimForm } from './simForm';

interface Props {
  device: SimDevice;
  list: SimGenerator[];
  t: T;
  lang: Lang;
  log: LogSink;
  onChanged: () => void;
}

/** Values that move by themselves: a wave written into a table at a period. */
export function SimGenerators({ device, list, t, lang, log, onChanged }: Props) {
  const form = useSimForm(
    { unit: String(device.units[0]?.unit ?? 1), table: 'holding', address: '0', wave: 'ramp', format: 'u16', word_order: 'big', period_s: '10', minimum: '0', maximum: '100' },
    'gen',
  );
  const [busy, setBusy] = useState(false);
  const opts = { timeoutMs: 10000, log };
  const { v } = form;

  const add = async () => {
    // numbers as typed: the server's record says what is wrong with a field
    const body = {
      unit: numberOr(v.unit),
      table: v.table,
      address: numberOr(v.address),
      wave: v.wave,
      format: v.format,
      word_order: v.word_order,
      period_s: numberOr(v.period_s),
      minimum: numberOr(v.minimum),
      maximum: numberOr(v.maximum),
    } as unknown as GeneratorDefinition;
    setBusy(true);
    const o = await addSimGenerator(device.id, body, opts);
    setBusy(false);
    if (!o.ok) return form.fail(o.error);
    form.clear();
    onChanged();
  };
  const remove = async (g: SimGenerator) => {
    const o = await deleteSimGenerator(device.id, g.id, opts);
    if (!o.ok) form.setBanner({ error: o.error });
    onChanged();
  };

  return (
    <section class="panel sim-generators" aria-labelledby="h-sim-gen">
      <h3 id="h-sim-gen" class="sub">
        {t('sim_generators')}
      </h3>
      {list.length === 0 ? (
        <p class="muted small">{t('sim_generators_none')}</p>
      ) : (
        <div class="table-wrap short">
          <table class="data" id="sim-generators">
            <thead>
              <tr>
                <th scope="col">{t('sim_where')}</th>
                <th scope="col">{t('sim_wave')}</th>
                <th scope="col">{t('sim_format')}</th>
                <th scope="col">{t('sim_period')}</th>
                <th scope="col">{t('sim_span')}</th>
                <th scope="col">{t('sim_actions')}</th>
              </tr>
            </thead>
            <tbody>
              {list.map((g) => (
                <tr key={g.id} data-generator={g.id}>
                  <td>
                    {t('sim_unit_short', { u: g.unit })} · {t(`fn_${g.table}` as const)} · {g.address}
                  </td>
                  <td>{t(`sim_wave_${g.wave}` as const)}</td>
                  <td>
                    {g.format} {g.word_order === 'little' ? t('sim_low_first') : ''}
                  </td>
                  <td class="num">{g.period_s}</td>
                  <td class="num">
                    {g.minimum} … {g.maximum}
                  </td>
                  <td>
                    <button type="button" class="danger small-button" aria-label={t('sim_remove_generator', { n: g.id })} onClick={() => void remove(g)}>
                      {t('sim_remove')}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <form
        aria-label={t('sim_add_generator')}
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <div class="grid3">
          <SimSelect form={form} k="unit" label={t('unit')} options={device.units.map((u) => [String(u.unit), String(u.unit)] as const)} />
          <SimSelect form={form} k="table" label={t('sim_table')} options={TABLES.map((x) => [x, t(`fn_${x}` as const)] as const)} />
          <SimText form={form} k="address" label={t('sim_first')} inputMode="numeric" />
          <SimSelect form={form} k="wave" label={t('sim_wave')} options={WAVES.map((w) => [w, t(`sim_wave_${w}` as const)] as const)} />
          <SimSelect form={form} k="format" label={t('sim_format')} options={GENERATOR_FORMATS.map((f) => [f, f] as const)} />
          <SimSelect form={form} k="word_order" label={t('sim_word_order')} options={[['big', t('sim_high_first')], ['little', t('sim_low_first')]] as const} />
          <SimText form={form} k="period_s" label={t('sim_period')} inputMode="decimal" />
          <SimText form={form} k="minimum" label={t('sim_minimum')} inputMode="decimal" />
          <SimText form={form} k="maximum" label={t('sim_maximum')} inputMode="decimal" />
        </div>
        <div class="actions">
          <button type="submit" id="gen-add" disabled={busy}>
            {t('sim_add_generator')}
          </button>
        </div>
      </form>
      <BannerView b={form.banner} t={t} lang={lang} id="gen-banner" />
    </section>
  );
}
