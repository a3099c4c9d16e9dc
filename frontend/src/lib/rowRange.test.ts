import { describe, expect, it } from 'vitest';
import { rowRange } from './rowRange';

describe('rows in view', () => {
  const cases: [string, number, number, number, { first: number; last: number }][] = [
    ['top of a long list', 0, 100, 125, { first: 0, last: 6 }],
    ['scrolled into the middle', 500, 100, 125, { first: 18, last: 26 }],
    ['scrolled to the very end', 125 * 25 - 100, 100, 125, { first: 119, last: 125 }],
    ['list shorter than the view', 0, 400, 3, { first: 0, last: 3 }],
    ['scroll position past the end (list just shrank)', 3000, 100, 10, { first: 10, last: 10 }],
    ['empty list', 0, 100, 0, { first: 0, last: 0 }],
  ];
  for (const [name, top, height, total, want] of cases) {
    it(name, () => expect(rowRange(top, height, total, 25, 2)).toEqual(want));
  }
});
