// The figures of the transfers panel: speed over a sliding window, time left,
// a batch's progress, how much of a part file is there.
import { describe, expect, it } from 'vitest';
import { batchFigures, formatDuration, partialPercent, secondsLeft, SpeedMeter } from '../src/logic/transfers';
import type { Transfer } from '../src/types';

const transfer = (over: Partial<Transfer>): Transfer => ({
  id: 't',
  name: 'x',
  game: 'ATS',
  friends: [],
  bytesDone: 0,
  bytesTotal: 100,
  speed: 0,
  state: 'running',
  ours: true,
  peerIds: [],
  hash: '',
  ...over,
});

describe('SpeedMeter', () => {
  it('averages over the last five seconds and slows down when nothing arrives', () => {
    const m = new SpeedMeter();
    expect(m.speed(0)).toBe(0);
    m.add(0, 0);
    for (let t = 1000; t <= 10000; t += 1000) m.add(t, t < 6000 ? t * 10 : 50000 + (t - 5000) * 2);
    // The last five seconds moved 2 bytes a millisecond: 2000 bytes/s.
    expect(m.speed(10000)).toBeCloseTo(2000, 0);
    // Ten quiet seconds later the window spans them too.
    expect(m.speed(20000)).toBeLessThan(1000);
  });
});

describe('time and batch figures', () => {
  it.each([
    [0, '0:00'],
    [9, '0:09'],
    [245, '4:05'],
    [3909, '1:05:09'],
  ])('%d s -> %s', (s, text) => expect(formatDuration(s)).toBe(text));

  it('time left only when there is a speed', () => {
    expect(secondsLeft(transfer({ bytesDone: 40, speed: 20 }))).toBe(3);
    expect(secondsLeft(transfer({ speed: 0 }))).toBeNull();
  });

  it('a batch counts done files whole and failed ones as far as they got', () => {
    const f = batchFigures([
      transfer({ state: 'done', bytesDone: 0, bytesTotal: 100 }),
      transfer({ state: 'failed', bytesDone: 30, bytesTotal: 100 }),
      transfer({ state: 'running', bytesDone: 20, bytesTotal: 200 }),
    ]);
    expect(f).toEqual({ count: 3, finished: 1, failed: 1, bytesDone: 150, bytesTotal: 400, percent: 37.5 });
  });
});

describe('partialPercent', () => {
  const part = { name: 'p', size: 1000, bytes_present: 250, good_blocks: null, total_blocks: null };
  it.each([
    ['counted blocks win', { ...part, good_blocks: 1, total_blocks: 4 }, undefined, 25],
    ['no blocks to count', { ...part, good_blocks: 0, total_blocks: 0 }, undefined, 100],
    ["against the friend's size", part, 2000, 12.5],
    ['against its own size', part, undefined, 25],
    ['space unknown', { ...part, bytes_present: null }, undefined, 0],
    ['never over 100', { ...part, bytes_present: 5000 }, undefined, 100],
  ])('%s', (_, p, full, percent) => expect(partialPercent(p, full)).toBe(percent));
});
