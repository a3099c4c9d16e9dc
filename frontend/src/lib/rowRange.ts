/**
 * Rows [first, last) of a list of `total` rows of height `rowH` that a view scrolled
 * to `top` and `height` pixels tall shows, widened by `overscan` rows on each side.
 */
export function rowRange(top: number, height: number, total: number, rowH: number, overscan: number): { first: number; last: number } {
  const first = Math.min(total, Math.max(0, Math.floor(top / rowH) - overscan));
  const last = Math.min(total, Math.max(first, Math.ceil((top + height) / rowH) + overscan));
  return { first, last };
}
