import { useEffect, useRef } from 'preact/hooks';
import type { ReadFunction } from '../lib/api';
import type { T } from '../lib/i18n';
import { registerNumber } from '../lib/registers';
import type { RowLayout } from '../lib/settings';
import { drawTrend, type TrendStore } from '../lib/trend';

interface Props {
  t: T;
  sfx: string;
  store: TrendStore;
  addresses: number[];
  fn: ReadFunction;
  rows: Readonly<Record<string, RowLayout>>;
  /** Changes whenever new samples arrive. */
  tick: number;
}

export function TrendPanel({ t, sfx, store, addresses, fn, rows, tick }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const label = (a: number) => {
    const name = rows[a]?.name.trim();
    return name ? `${name} (${a})` : `${a} (${registerNumber(fn, a)})`;
  };
  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const id = requestAnimationFrame(() => drawTrend(c, store, addresses, label));
    return () => cancelAnimationFrame(id);
  }, [tick, addresses, fn, rows, store]);
  useEffect(() => {
    const c = canvas.current;
    if (!c || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => drawTrend(c, store, addresses, label));
    ro.observe(c);
    return () => ro.disconnect();
  }, [addresses, fn, rows, store]);
  return (
    <section class="panel trend" aria-labelledby={'h-trend' + sfx}>
      <div class="panel-head">
        <h2 id={'h-trend' + sfx}>{t('trend')}</h2>
        {addresses.length === 0 ? <span class="muted">{t('trend_hint')}</span> : null}
      </div>
      {addresses.length > 0 ? <canvas ref={canvas} id={'trend-canvas' + sfx} role="img" aria-label={t('trend')} /> : null}
    </section>
  );
}
