import { describe, expect, it } from 'vitest';
import { loadOnce } from './loadOnce';

describe('loadOnce', () => {
  it('shares one fetch between callers and keeps its result', async () => {
    let calls = 0;
    const panel = loadOnce(async () => `panel ${++calls}`);
    expect(panel.current()).toBeUndefined();
    const [a, b] = await Promise.all([panel.get(), panel.get()]);
    expect([a, b, await panel.get(), panel.current()]).toEqual(['panel 1', 'panel 1', 'panel 1', 'panel 1']);
    expect(calls).toBe(1);
  });

  it('tries again after a failed fetch instead of remembering the failure', async () => {
    let calls = 0;
    const panel = loadOnce(async () => {
      if (++calls === 1) throw new Error('server gone');
      return 'panel';
    });
    await expect(panel.get()).rejects.toThrow('server gone');
    expect(panel.current()).toBeUndefined();
    expect(await panel.get()).toBe('panel');
    expect(calls).toBe(2);
  });
});
