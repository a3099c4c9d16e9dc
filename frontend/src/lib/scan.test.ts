import { describe, expect, it } from 'vitest';
import { runSteps, settingLabel, sweepSettings, unitChunks } from './scan';

describe('unit scan', () => {
  it('splits a range into chunks the server accepts', () => {
    expect(unitChunks(1, 247)).toHaveLength(8);
    expect(unitChunks(1, 247).at(-1)).toEqual([225, 247]);
    expect(unitChunks(1, 32)).toEqual([[1, 32]]);
    expect(unitChunks(5, 5)).toEqual([[5, 5]]);
    expect(unitChunks(10, 80, 32)).toEqual([[10, 41], [42, 73], [74, 80]]);
  });

  it('tries every speed with every frame setting', () => {
    const all = sweepSettings([9600, 19200]);
    expect(all.map(settingLabel)).toEqual(['9600 8E1', '9600 8N1', '9600 8N2', '9600 8O1', '19200 8E1', '19200 8N1', '19200 8N2', '19200 8O1']);
  });

  it('runs steps in turn, stops between steps when asked and ends on a failed step', async () => {
    const seen: number[] = [];
    let stop = false;
    const r1 = await runSteps([1, 2, 3, 4], async (x) => {
      seen.push(x);
      if (x === 2) stop = true;
      return true;
    }, () => stop);
    expect([r1, seen]).toEqual(['stopped', [1, 2]]);
    const r2 = await runSteps([1, 2, 3], async (x) => x < 2, () => false);
    expect(r2).toBe('failed');
    expect(await runSteps([1, 2], async () => true, () => false)).toBe('done');
  });
});
