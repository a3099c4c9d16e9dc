import { describe, expect, it } from 'vitest';
import { TrendStore } from './trend';

describe('trend samples', () => {
  it('keeps the newest samples up to its capacity', () => {
    const st = new TrendStore(3);
    for (let i = 0; i < 5; i++) st.add(7, i, i * 10);
    expect(st.get(7)).toEqual({ t: [2, 3, 4], v: [20, 30, 40] });
  });

  it('breaks every series once at a failed poll', () => {
    const st = new TrendStore(10);
    st.add(1, 0, 5);
    st.add(2, 0, 6);
    st.gap(100);
    st.gap(200); // a second failure in a row adds nothing more
    st.add(1, 300, 7);
    expect(st.get(1)).toEqual({ t: [0, 100, 300], v: [5, NaN, 7] });
    expect(st.get(2)).toEqual({ t: [0, 100], v: [6, NaN] });
  });
});
