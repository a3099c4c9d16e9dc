import type { Transport } from '../lib/api';
import { deviceLimitS } from '../lib/request';
import { BannerView, ErrorLine, Pending, SelectField, TextField, type Form } from './form';
import { clock } from './download';
import type { RtuLine } from './useRtuLine';

const BAUD_RATES = ['1200', '2400', '4800', '9600', '19200', '38400', '57600', '115200'];

interface Props {
  form: Form;
  rtu: RtuLine;
  onTransport: (t: Transport) => void;
}

/** Which device: a TCP address, or the serial line with its settings and state. */
export function DevicePanel({ form, rtu, onTransport }: Props) {
  const { s, t, sfx } = form;
  return (
    <section class="panel device" aria-labelledby={'h-device' + sfx}>
      <h2 id={'h-device' + sfx}>{t('device')}</h2>
      <div class="segmented" role="radiogroup" aria-label={t('transport')}>
        {(['tcp', 'rtu'] as const).map((tr) => (
          <label key={tr} class={s.transport === tr ? 'on' : ''}>
            <input type="radio" name={'transport' + sfx} value={tr} checked={s.transport === tr} onChange={() => onTransport(tr)} />
            {t(tr)}
          </label>
        ))}
      </div>
      {s.transport === 'tcp' ? (
        <div class="grid2">
          <TextField form={form} k="host" label="host" />
          <TextField form={form} k="tcpPort" label="tcp_port" inputMode="numeric" />
          <TextField form={form} k="unit" label="unit" inputMode="numeric" hint="0..247" />
          <TextField form={form} k="connectTimeout" label="connect_timeout" inputMode="decimal" hint="0.5..30" />
          <SelectField form={form} k="framing" label="view_framing" options={(['mbap', 'rtu', 'ascii'] as const).map((f) => [f, t(`view_framing_${f}`)])} />
          <SelectField form={form} k="link" label="view_link" options={[['tcp', 'TCP'], ['udp', 'UDP']]} />
        </div>
      ) : (
        <SerialLine form={form} rtu={rtu} />
      )}
      {rtu.busy === 'connect' ? <Pending t={t} limitS={deviceLimitS(s)} id={'device-pending' + sfx} /> : null}
      <BannerView b={rtu.banner} t={t} lang={form.lang} id={'device-banner' + sfx} reveal />
    </section>
  );
}

function SerialLine({ form, rtu }: { form: Form; rtu: RtuLine }) {
  const { s, t, sfx } = form;
  const { line, ports, portsError } = rtu;
  const badge = line.state === 'connected' ? 'st_connected' : line.state === 'lost' ? 'st_lost' : 'st_disconnected';
  // an open line keeps its settings until it is closed; the fields show them
  const locked = line.state === 'connected';
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void rtu.connect();
      }}
    >
      <div class="port-row">
        <TextField form={form} k="serialPort" label="serial_port" list={'port-list' + sfx} disabled={locked} />
        <button type="button" class="secondary" onClick={() => void rtu.refreshPorts()} disabled={rtu.busy === 'ports' || locked} id={'refresh-ports' + sfx}>
          ↻ {t('refresh_ports')}
        </button>
      </div>
      <datalist id={'port-list' + sfx}>
        {ports.map((p) => (
          <option value={p.device} key={p.device}>
            {p.description}
          </option>
        ))}
      </datalist>
      <div class="ports-info" id={'ports-info' + sfx}>
        {portsError ? (
          <ErrorLine e={portsError} t={t} lang={form.lang} />
        ) : (
          <span>
            {t('ports_found', { n: ports.length })}
            {ports.length > 0 ? ': ' + ports.map((p) => `${p.device} (${p.description})`).join(', ') : ''}
          </span>
        )}
      </div>
      <div class="grid3">
        <SelectField form={form} k="baudrate" label="baudrate" options={(BAUD_RATES.includes(s.baudrate) ? BAUD_RATES : [s.baudrate, ...BAUD_RATES]).map((b) => [b, b])} disabled={locked} />
        <SelectField
          form={form}
          k="parity"
          label="parity"
          disabled={locked}
          options={[
            ['N', t('parity_N')],
            ['E', t('parity_E')],
            ['O', t('parity_O')],
          ]}
        />
        <SelectField form={form} k="stopbits" label="stopbits" options={[['1', '1'], ['2', '2']]} disabled={locked} />
        <SelectField form={form} k="bytesize" label="bytesize" options={[['8', '8'], ['7', '7']]} disabled={locked} />
        <TextField form={form} k="lineTimeout" label="line_timeout" inputMode="decimal" hint="0.5..30" disabled={locked} />
        <TextField form={form} k="unit" label="unit" inputMode="numeric" hint="1..247" />
      </div>
      <div class="actions">
        <button type="submit" id={'rtu-connect' + sfx} disabled={rtu.busy === 'connect' || locked}>
          {t('connect')}
        </button>
        <button type="button" class="secondary" id={'rtu-disconnect' + sfx} disabled={rtu.busy === 'connect' || line.state === 'disconnected'} onClick={() => void rtu.disconnect()}>
          {t('disconnect')}
        </button>
        <span data-state={line.state} class={'badge ' + (line.state === 'connected' ? 'good' : line.state === 'lost' ? 'bad' : '')} id={'rtu-status' + sfx} role="status">
          {line.state === 'lost' && line.lostAt ? t('st_lost_at', { t: clock(line.lostAt) }) : t(badge)}
          {locked && line.params.port ? ` · ${line.params.port} ${line.params.baudrate ?? ''} ${line.params.bytesize ?? ''}${line.params.parity ?? ''}${line.params.stopbits ?? ''}` : ''}
        </span>
      </div>
    </form>
  );
}
