import { describe, expect, it } from 'vitest';
import { ProgressThrottle } from '../src/logic/throttle';

describe('ProgressThrottle', () => {
  it.each([
    {
      name: 'first event passes, then one per 100 ms',
      events: [[0, 1], [50, 2], [100, 3], [101, 4], [150, 5], [202, 6]],
      applied: [true, false, false, true, false, true],
    },
    {
      name: 'a finished file always passes and restarts the interval',
      events: [[0, 10], [10, 100], [20, 50], [111, 60], [115, 100], [116, 101]],
      applied: [true, true, false, true, true, true],
    },
    {
      name: 'the interval is shared by all files',
      events: [[0, 5], [30, 7], [150, 9], [160, 11]],
      applied: [true, false, true, false],
    },
  ])('$name', ({ events, applied }) => {
    const throttle = new ProgressThrottle(100);
    expect(events.map(([now, progress]) => throttle.accept(progress, now))).toEqual(applied);
  });

  it('lets through about ten of fifty events per second', () => {
    const throttle = new ProgressThrottle(100);
    let applied = 0;
    for (let i = 0; i < 50; i++) if (throttle.accept(i, i * 20)) applied++;
    expect(applied).toBeGreaterThanOrEqual(8);
    expect(applied).toBeLessThanOrEqual(10);
  });
});
