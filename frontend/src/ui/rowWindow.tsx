import { useEffect, useRef, useState } from 'preact/hooks';
import { rowRange } from '../lib/rowRange';

/** Height of one body row in pixels; the stylesheet fixes it for the windowed tables. */
export const ROW_H = 25;

/**
 * Rows of a long table that lie in (or near) the scrolled view of its container.
 * Polling rewrites every value up to ten times a second; keeping only the visible
 * rows in the document keeps each update to a few dozen cells.
 */
export function useRowWindow(total: number, overscan = 2) {
  const ref = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 480 });
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    update();
    el.addEventListener('scroll', update, { passive: true });
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    ro?.observe(el);
    return () => {
      el.removeEventListener('scroll', update);
      ro?.disconnect();
    };
  }, []);
  const { first, last } = rowRange(view.top, view.height, total, ROW_H, overscan);
  return { ref, first, last, padTop: first * ROW_H, padBottom: (total - last) * ROW_H };
}

export function Spacer({ h }: { h: number }) {
  return h > 0 ? <tr class="spacer" style={{ height: `${h}px` }} aria-hidden="true" /> : null;
}

