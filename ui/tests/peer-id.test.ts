// Friend ids as typed: 64 hexadecimal characters after trimming, stored in
// lower case; which rows are in both lists; which rows can be stored.
import { describe, expect, it } from 'vitest';
import { idsInBothLists, normalizePeerId, peerIdProblem, storableEntries } from '../src/logic/peerId';

const ID = '0123456789abcdef'.repeat(4);

describe('peerIdProblem', () => {
  it.each([
    [ID, null],
    [`  ${ID}\t`, null],
    [ID.toUpperCase(), null],
    ['', 'empty'],
    ['   ', 'empty'],
    [ID.slice(1), 'invalid'],
    [`${ID}0`, 'invalid'],
    [`${ID.slice(1)}g`, 'invalid'],
    [`${ID.slice(0, 32)} ${ID.slice(33)}`, 'invalid'],
  ])('%j -> %s', (text, problem) => {
    expect(peerIdProblem(text)).toBe(problem);
  });

  it('normalises to the form every node uses', () => {
    expect(normalizePeerId(` ${ID.toUpperCase()} `)).toBe(ID);
  });
});

describe('the lists', () => {
  const other = 'f'.repeat(64);
  it('find ids in both lists whatever their spelling, and store only good rows', () => {
    const friends = [{ nickname: 'A', peer_id: ID }, { nickname: 'B', peer_id: other }, { nickname: 'C', peer_id: 'x' }];
    const blacklist = [{ nickname: 'Z', peer_id: ` ${ID.toUpperCase()}` }, { nickname: 'Y', peer_id: '' }];
    expect([...idsInBothLists(friends, blacklist)]).toEqual([ID]);
    expect(storableEntries(friends)).toEqual([friends[0], friends[1]]);
    expect(storableEntries(blacklist)).toEqual([{ nickname: 'Z', peer_id: ID }]);
  });
});
