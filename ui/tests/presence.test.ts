import { describe, expect, it } from 'vitest';
import { applyHeartbeat, markOnline, refreshLastSeen, sweepPresence } from '../src/logic/presence';
import type { Friend } from '../src/types';

const f = (peer_id: string, isOnline?: boolean, isDirect?: boolean): Friend => ({ nickname: peer_id.toUpperCase(), peer_id, isOnline, isDirect });

describe('applyHeartbeat', () => {
  it('sets both flags of every friend from the list', () => {
    const friends = [f('a', false, false), f('b', true, true), f('c', true, true)];
    const next = applyHeartbeat(friends, [
      ['a', true],
      ['c', false],
      ['stranger', true],
    ]);
    expect(next.map((x) => [x.peer_id, x.isOnline, x.isDirect])).toEqual([
      ['a', true, true],
      ['b', false, false],
      ['c', true, false],
    ]);
    expect(friends[1].isOnline).toBe(true);
  });
});

describe('markOnline', () => {
  it.each([
    ['an offline friend goes online and keeps its route flag', [f('a', false, true)], 'a', [[true, true]]],
    ['an unknown sender changes nothing', [f('a', false)], 'zz', null],
    ['an online friend changes nothing', [f('a', true, false)], 'a', null],
  ])('%s', (_, friends, sender, expected) => {
    const next = markOnline(friends, sender);
    expect(next === null ? null : next.map((x) => [x.isOnline, x.isDirect])).toEqual(expected);
  });
});

describe('sweepPresence', () => {
  it.each<{ name: string; friends: Friend[]; seen: Record<string, number>; now: number; online: boolean[] | null }>([
    { name: 'seen 60 s ago stays online', friends: [f('a', true)], seen: { a: 40_000 }, now: 100_000, online: null },
    { name: 'seen 60.001 s ago goes offline', friends: [f('a', true)], seen: { a: 39_999 }, now: 100_000, online: [false] },
    { name: 'never seen counts as seen at time 0', friends: [f('a', true), f('b', true)], seen: { b: 90_000 }, now: 60_001, online: [false, true] },
    { name: 'offline friends are left alone', friends: [f('a', false)], seen: {}, now: 1e9, online: null },
  ])('$name', ({ friends, seen, now, online }) => {
    const next = sweepPresence(friends, new Map(Object.entries(seen)), now);
    expect(next === null ? null : next.map((x) => x.isOnline)).toEqual(online);
  });

  it('keeps isDirect when a friend times out', () => {
    const next = sweepPresence([f('a', true, true)], new Map(), 70_000)!;
    expect(next[0]).toMatchObject({ isOnline: false, isDirect: true });
  });

  it('refreshLastSeen records only online friends', () => {
    const seen = new Map<string, number>([['b', 5]]);
    refreshLastSeen([f('a', true), f('b', false)], seen, 1234);
    expect([...seen.entries()].sort()).toEqual([
      ['a', 1234],
      ['b', 5],
    ]);
  });
});
