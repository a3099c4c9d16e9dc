// Samples of selected registers over time, kept per address in a bounded buffer,
// and the drawing of them on a canvas. A failed poll leaves a gap (a NaN sample):
// the line breaks there instead of bridging the outage.

export const TREND_COLORS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf'];
export const MAX_TREND_SERIES = 8;

export class TrendStore {
  readonly capacity: number;
  private series = new Map<number, { t: number[]; v: number[] }>();

  constructor(capacity = 600) {
    this.capacity = capacity;
  }

  add(address: number, t: number, v: number): void {
    let s = this.series.get(address);
    if (!s) {
      s = { t: [], v: [] };
      this.series.set(address, s);
    }
    s.t.push(t);
    s.v.push(v);
    if (s.t.length > this.capacity) {
      const drop = s.t.length - this.capacity;
      s.t.splice(0, drop);
      s.v.splice(0, drop);
    }
  }

  /** Marks a poll without an answer: every series breaks at `t`. */
  gap(t: number): void {
    for (const [a, s] of this.series) if (s.v.length > 0 && !Number.isNaN(s.v[s.v.length - 1])) this.add(a, t, NaN);
  }

  get(address: number): { t: readonly number[]; v: readonly number[] } | undefined {
    return this.series.get(address);
  }

  keep(addresses: readonly number[]): void {
    for (const a of [...this.series.keys()]) if (!addresses.includes(a)) this.series.delete(a);
  }

  clear(): void {
    this.series.clear();
  }
}

export function drawTrend(
  canvas: HTMLCanvasElement,
  store: TrendStore,
  addresses: readonly number[],
  label: (address: number) => string,
  size?: { width: number; height: number },
): void {
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const dpr = globalThis.devicePixelRatio || 1;
  // a size known from a ResizeObserver spares asking for the layout on every new sample
  const cssW = size?.width || canvas.clientWidth || 600;
  const cssH = size?.height || canvas.clientHeight || 200;
  if (canvas.width !== Math.round(cssW * dpr) || canvas.height !== Math.round(cssH * dpr)) {
    canvas.width = Math.round(cssW * dpr);
    canvas.height = Math.round(cssH * dpr);
  }
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, cssW, cssH);

  let tMin = Infinity, tMax = -Infinity, vMin = Infinity, vMax = -Infinity;
  for (const a of addresses) {
    const s = store.get(a);
    if (!s || s.t.length === 0) continue;
    tMin = Math.min(tMin, s.t[0]);
    tMax = Math.max(tMax, s.t[s.t.length - 1]);
    for (const v of s.v) {
      if (Number.isNaN(v)) continue;
      if (v < vMin) vMin = v;
      if (v > vMax) vMax = v;
    }
  }
  const left = 56, right = 8, top = 8, bottom = 22;
  const w = cssW - left - right, h = cssH - top - bottom;
  ctx.strokeStyle = '#c8ccd2';
  ctx.lineWidth = 1;
  ctx.strokeRect(left + 0.5, top + 0.5, w, h);
  if (!Number.isFinite(tMin) || !Number.isFinite(vMin)) return;
  if (vMin === vMax) {
    vMin -= 1;
    vMax += 1;
  }
  const span = Math.max(tMax - tMin, 1);
  const x = (t: number) => left + ((t - tMin) / span) * w;
  const y = (v: number) => top + h - ((v - vMin) / (vMax - vMin)) * h;

  ctx.fillStyle = '#4a5160';
  ctx.font = '11px system-ui, sans-serif';
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (let i = 0; i <= 4; i++) {
    const v = vMin + ((vMax - vMin) * i) / 4;
    const yy = y(v);
    ctx.fillText(String(Math.round(v * 100) / 100), left - 4, yy);
    ctx.strokeStyle = '#eceef1';
    ctx.beginPath();
    ctx.moveTo(left + 1, Math.round(yy) + 0.5);
    ctx.lineTo(left + w, Math.round(yy) + 0.5);
    ctx.stroke();
  }
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  ctx.fillText(`${(span / 1000).toFixed(1)} s`, left, cssH - 6);

  let legendX = left + 60;
  addresses.forEach((a, i) => {
    const s = store.get(a);
    const color = TREND_COLORS[i % TREND_COLORS.length];
    if (s && s.t.length > 0) {
      ctx.strokeStyle = color;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      let pen = false;
      for (let k = 0; k < s.t.length; k++) {
        if (Number.isNaN(s.v[k])) {
          pen = false;
          continue;
        }
        const px = x(s.t[k]), py = y(s.v[k]);
        if (pen) ctx.lineTo(px, py);
        else ctx.moveTo(px, py);
        pen = true;
      }
      ctx.stroke();
    }
    ctx.fillStyle = color;
    const text = label(a);
    ctx.fillRect(legendX, cssH - 14, 10, 10);
    ctx.fillStyle = '#222';
    ctx.fillText(text, legendX + 14, cssH - 5);
    legendX += 22 + ctx.measureText(text).width;
  });
}
