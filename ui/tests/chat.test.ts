import { describe, expect, it } from 'vitest';
import { bubbleOf, bubbleText, buildChannels, historyEntries, isOutgoing, resolveSelection } from '../src/logic/chat';
import type { Friend, LogEntry } from '../src/types';

const log = (message: string, peerId?: string): LogEntry => ({ timestamp: '12:00:00', message, type: 'info', peerId });
const friend = (nickname: string, peer_id: string, isOnline = false, isDirect = false): Friend => ({ nickname, peer_id, isOnline, isDirect });

describe('buildChannels', () => {
  const names = (friends: Friend[], logs: LogEntry[]) => buildChannels(friends, logs, '[UNKNOWN]').map((c) => `${c.nickname}:${c.peer_id}`);

  it.each<{ name: string; friends: Friend[]; logs: LogEntry[]; expected: string[] }>([
    {
      name: 'friends without messages keep list order',
      friends: [friend('Ana', 'a'), friend('Bob', 'b')],
      logs: [log('engine line')],
      expected: ['Ana:a', 'Bob:b'],
    },
    {
      name: 'the channel with the newest message comes first; silent friends last',
      friends: [friend('Ana', 'a'), friend('Bob', 'b'), friend('Cy', 'c')],
      logs: [log('hi', 'a'), log('yo', 'c'), log('engine'), log('again', 'a')],
      expected: ['Ana:a', 'Cy:c', 'Bob:b'],
    },
    {
      name: 'an unknown peer that wrote last is at the top',
      friends: [friend('Ana', 'a')],
      logs: [log('hi', 'a'), log('[@zz]: hello', 'zz')],
      expected: ['[UNKNOWN]:zz', 'Ana:a'],
    },
    {
      name: 'unknown peers appear once each, in order of first appearance when silent ranks tie',
      friends: [],
      logs: [log('1', 'x'), log('2', 'y'), log('3', 'x')],
      expected: ['[UNKNOWN]:x', '[UNKNOWN]:y'],
    },
    {
      name: 'a blacklisted peer is just another unknown channel',
      friends: [friend('Ana', 'a')],
      logs: [log('spam', 'blocked')],
      expected: ['[UNKNOWN]:blocked', 'Ana:a'],
    },
    { name: 'nothing at all', friends: [], logs: [log('engine')], expected: [] },
  ])('$name', ({ friends, logs, expected }) => {
    expect(names(friends, logs)).toEqual(expected);
  });

  it('unknown channels count as online relayed; friends carry their flags', () => {
    const channels = buildChannels([friend('Ana', 'a', true, true)], [log('x', 'q')], '?');
    expect(channels.map((c) => [c.peer_id, c.isOnline, c.isDirect])).toEqual([
      ['q', true, false],
      ['a', true, true],
    ]);
  });
});

describe('resolveSelection', () => {
  const ch = (id: string) => ({ nickname: id, peer_id: id, isOnline: true, isDirect: false });
  it.each([
    [[ch('a'), ch('b')], null, 'a'],
    [[ch('a'), ch('b')], 'b', 'b'],
    [[ch('a'), ch('b')], 'removed', 'a'],
    [[], 'removed', null],
    [[], null, null],
  ])('%j with %j -> %j', (channels, selected, expected) => {
    expect(resolveSelection(channels, selected)).toBe(expected);
  });
});

describe('bubbleText', () => {
  it.each([
    ['[@abcdef]: hello', 'hello'],
    ['[@abcdef]: a]: b', 'a]: b'],
    ['[CHAT] To @MÍ: see you', 'see you'],
    ['Sent to @abcdef: hi: there', 'hi: there'],
    ['Enviado para @abcdef:  spaced ', ' spaced '],
    ['no separator', 'no separator'],
    ['x]:y', 'x]:y'],
  ])('%j -> %j', (message, text) => {
    expect(bubbleText(message)).toBe(text);
  });
});

describe('bubbleOf', () => {
  // The cut at the first "]: " would show only "test" of "¡Hola! ]: test".
  it.each([
    ['own message', { message: 'Sent to @abcdef: ¡Hola! ]: test', text: '¡Hola! ]: test' }, '¡Hola! ]: test'],
    ['own message from the history', { message: '[CHAT] To @MÍ: ¡Hola! ]: test', text: '¡Hola! ]: test' }, '¡Hola! ]: test'],
    ["a friend's message", { message: '[@abcdef]: a]: b', text: 'a]: b' }, 'a]: b'],
    ['an entry without its text', { message: '[@abcdef]: hello' }, 'hello'],
  ])('%s', (_, entry, shown) => {
    expect(bubbleOf({ timestamp: '', type: 'info', peerId: 'abcdef', ...entry })).toBe(shown);
  });

  it('history records keep their message whole, whatever it holds', () => {
    const [own] = historyEntries([{ sender: 'YO|MÍ', message: '¡Hola! ]: test', timestamp: '10:00:00', peer_id: 'p' }]);
    expect(bubbleOf(own)).toBe('¡Hola! ]: test');
  });
});

describe('historyEntries', () => {
  it('turns stored records into chat log entries', () => {
    const entries = historyEntries([
      { sender: 'peer1', message: 'hola', timestamp: '10:00:00', peer_id: 'peer1' },
      { sender: 'YO|MÍ', message: 'hi', timestamp: '10:00:01', peer_id: 'peer1' },
      { sender: 'YO|MÍ|Lena', message: 'third piece wins', timestamp: '10:00:02', peer_id: 'peer2' },
      { sender: 'YO|', message: 'nobody', timestamp: '10:00:03', peer_id: 'peer2' },
      { sender: 'yo|lower', message: 'not ours', timestamp: '10:00:04', peer_id: 'peer3' },
    ]);
    expect(entries.map((e) => [e.message, e.type, e.peerId, e.timestamp])).toEqual([
      ['[@peer1]: hola', 'success', 'peer1', '10:00:00'],
      ['[CHAT] To @MÍ: hi', 'info', 'peer1', '10:00:01'],
      ['[CHAT] To @Lena: third piece wins', 'info', 'peer2', '10:00:02'],
      ['[CHAT] To @ALGUIEN: nobody', 'info', 'peer2', '10:00:03'],
      ['[@yo|lower]: not ours', 'success', 'peer3', '10:00:04'],
    ]);
    expect(entries.map(isOutgoing)).toEqual([false, true, true, true, false]);
  });

  it.each([[null], [undefined], [[]]])('adds nothing for %j', (records) => {
    expect(historyEntries(records as never)).toEqual([]);
  });

  it('marks entries of the send action as outgoing', () => {
    expect(isOutgoing({ ...log('Sent to @abc: hi', 'abc'), outgoing: true })).toBe(true);
    expect(isOutgoing(log('[@abc]: Sent to @x: hi', 'abc'))).toBe(false);
  });
});
