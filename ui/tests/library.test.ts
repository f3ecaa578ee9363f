import { describe, expect, it } from 'vitest';
import {
  filterLibrary,
  headerCheckState,
  mergeLibrary,
  ownerLabel,
  ownerPeerId,
  remoteNames,
  selectionActions,
  summarizeSelection,
  toggleAll,
  withPeerInventory,
  type PeerInventories,
} from '../src/logic/library';
import type { Friend, LibraryEntry, ModFile } from '../src/types';

const file = (name: string, size: number, hash: string): ModFile => ({ name, size, hash, state: 'local', owners: null, blocks: null });
const BOB: Friend = { nickname: 'Bob', peer_id: 'b0b' };
const ANA: Friend = { nickname: 'Ana', peer_id: 'a2a' };
const byCode = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const rows = (entries: LibraryEntry[]) => entries.map((e) => `${e.state} ${e.name} [${e.owners.join(', ')}]`);

describe('mergeLibrary', () => {
  it.each<{ name: string; local: ModFile[]; peers: PeerInventories; friends: Friend[]; expected: string[] }>([
    {
      name: 'a friend file matching a local one by hash is listed once, under the local name',
      local: [file('truck.scs', 100, 'h1')],
      peers: [['b0b', [file('renamed.scs', 100, 'h1')]]],
      friends: [BOB],
      expected: ['local truck.scs [b0b|Bob]'],
    },
    {
      name: 'two friends holding the same file give one remote entry with both owners',
      local: [],
      peers: [
        ['b0b', [file('map.scs', 5, 'hm')]],
        ['a2a', [file('map.scs', 5, 'hm')]],
      ],
      friends: [ANA, BOB],
      expected: ['remote map.scs [b0b|Bob, a2a|Ana]'],
    },
    {
      name: 'inventories of peers that are not friends are ignored',
      local: [file('a.scs', 1, 'ha')],
      peers: [['stranger', [file('evil.scs', 9, 'hx'), file('a.scs', 1, 'ha')]]],
      friends: [BOB],
      expected: ['local a.scs []'],
    },
    {
      name: 'same name with other content gives two rows',
      local: [file('mod.scs', 100, 'hlocal')],
      peers: [['b0b', [file('mod.scs', 200, 'hremote')]]],
      friends: [BOB],
      expected: ['local mod.scs []', 'remote mod.scs [b0b|Bob]'],
    },
    {
      name: 'without hashes a file matches by name and size',
      local: [file('x.zip', 7, '')],
      peers: [['b0b', [file('x.zip', 7, ''), file('x.zip', 8, '')]]],
      friends: [BOB],
      expected: ['local x.zip [b0b|Bob]', 'remote x.zip [b0b|Bob]'],
    },
    {
      name: 'two empty hashes alone do not make a match',
      local: [file('one.scs', 1, '')],
      peers: [['b0b', [file('two.scs', 2, '')]]],
      friends: [BOB],
      expected: ['local one.scs []', 'remote two.scs [b0b|Bob]'],
    },
    {
      name: 'a friend listing a file twice is named once',
      local: [],
      peers: [['b0b', [file('d.scs', 3, 'hd'), file('d.scs', 3, 'hd')]]],
      friends: [BOB],
      expected: ['remote d.scs [b0b|Bob]'],
    },
    {
      name: 'the result is sorted by name',
      local: [file('c.scs', 1, 'hc'), file('a.scs', 1, 'ha')],
      peers: [['b0b', [file('b.scs', 1, 'hb')]]],
      friends: [BOB],
      expected: ['local a.scs []', 'remote b.scs [b0b|Bob]', 'local c.scs []'],
    },
  ])('$name', ({ local, peers, friends, expected }) => {
    expect(rows(mergeLibrary(local, peers, friends, byCode))).toEqual(expected);
  });

  it('uses the nickname the friend has now and leaves its inputs untouched', () => {
    const local = [file('a.scs', 1, 'ha')];
    const merged = mergeLibrary(local, [['b0b', [file('a.scs', 1, 'ha')]]], [{ ...BOB, nickname: 'Robert' }], byCode);
    expect(merged[0].owners).toEqual(['b0b|Robert']);
    expect(local[0].owners).toBeNull();
    expect(local[0].state).toBe('local');
  });

  it('keeps the order in which peers first announced when an inventory is replaced', () => {
    let inv: PeerInventories = [];
    inv = withPeerInventory(inv, 'b0b', [file('m.scs', 1, 'h')]);
    inv = withPeerInventory(inv, 'a2a', [file('m.scs', 1, 'h')]);
    inv = withPeerInventory(inv, 'b0b', [file('m.scs', 1, 'h'), file('n.scs', 1, 'hn')]);
    expect(inv.map(([id, files]) => `${id}:${files.length}`)).toEqual(['b0b:2', 'a2a:1']);
    expect(mergeLibrary([], inv, [ANA, BOB], byCode)[0].owners).toEqual(['b0b|Bob', 'a2a|Ana']);
  });
});

describe('owner tags', () => {
  it.each([
    ['b0b|Bob', 'b0b', 'Bob'],
    ['b0b|A|B', 'b0b', 'A|B'],
    ['b0b|', 'b0b', ''],
    ['plain', 'plain', 'plain'],
  ])('%s -> id %s, label %s', (tag, id, label) => {
    expect(ownerPeerId(tag)).toBe(id);
    expect(ownerLabel(tag)).toBe(label);
  });
});

describe('filterLibrary', () => {
  const entries: LibraryEntry[] = [
    { ...file('bobcat_trailer.scs', 1, 'h1'), state: 'local', owners: [] },
    { ...file('map.scs', 1, 'h2'), state: 'local', owners: ['b0b123|Bob'] },
    { ...file('skin.zip', 1, 'h3'), state: 'remote', owners: ['a2a|Ana'] },
    { ...file('paint.zip', 1, 'h4'), state: 'remote', owners: ['ffBOBff|Zed'] },
  ];
  it.each([
    ['', ['bobcat_trailer.scs', 'map.scs', 'skin.zip', 'paint.zip']],
    ['BOB', ['bobcat_trailer.scs']],
    ['.ZIP', ['skin.zip', 'paint.zip']],
    ['@BOB', ['map.scs', 'paint.zip']],
    ['@ANA', ['skin.zip']],
    ['@B0B1', ['map.scs']],
    ['@', ['map.scs', 'skin.zip', 'paint.zip']],
    ['@NOBODY', []],
    ['MAP@', []],
  ])('%j', (search, names) => {
    expect(filterLibrary(entries, search).map((e) => e.name)).toEqual(names);
  });
});

describe('selection', () => {
  const entries: LibraryEntry[] = [
    { ...file('both.scs', 1, 'l'), state: 'local', owners: [] },
    { ...file('both.scs', 2, 'r'), state: 'remote', owners: ['b0b|Bob'] },
    { ...file('local.scs', 1, 'l2'), state: 'local', owners: [] },
    { ...file('remote.scs', 1, 'r2'), state: 'remote', owners: ['b0b|Bob'] },
  ];

  it.each([
    [[], { selectedRemote: 0, selectedLocal: 0, remoteTotal: 2, selectedRemoteBytes: 0, remoteBytes: 3 }, { verifyDelta: false, syncSelection: false, deleteLocal: false }],
    [['both.scs'], { selectedRemote: 1, selectedLocal: 1, remoteTotal: 2, selectedRemoteBytes: 2, remoteBytes: 3 }, { verifyDelta: true, syncSelection: true, deleteLocal: true }],
    [['both.scs', 'remote.scs'], { selectedRemote: 2, selectedLocal: 1, remoteTotal: 2, selectedRemoteBytes: 3, remoteBytes: 3 }, { verifyDelta: false, syncSelection: true, deleteLocal: true }],
    [['local.scs'], { selectedRemote: 0, selectedLocal: 1, remoteTotal: 2, selectedRemoteBytes: 0, remoteBytes: 3 }, { verifyDelta: false, syncSelection: false, deleteLocal: true }],
    [['remote.scs', 'local.scs'], { selectedRemote: 1, selectedLocal: 1, remoteTotal: 2, selectedRemoteBytes: 1, remoteBytes: 3 }, { verifyDelta: true, syncSelection: true, deleteLocal: true }],
    [['gone.scs'], { selectedRemote: 0, selectedLocal: 0, remoteTotal: 2, selectedRemoteBytes: 0, remoteBytes: 3 }, { verifyDelta: false, syncSelection: false, deleteLocal: false }],
  ])('%j', (selected, summary, actions) => {
    const s = summarizeSelection(entries, selected);
    expect(s).toEqual(summary);
    expect(selectionActions(s)).toEqual(actions);
  });

  it('header box: all, some, none, and what a click does', () => {
    const shown = entries.slice(0, 3);
    expect(headerCheckState(shown, ['both.scs', 'local.scs'])).toBe('all');
    expect(headerCheckState(shown, ['both.scs'])).toBe('some');
    expect(headerCheckState(shown, ['remote.scs'])).toBe('none');
    expect(headerCheckState([], ['both.scs'])).toBe('none');
    expect(toggleAll(shown, ['both.scs', 'local.scs', 'remote.scs'])).toEqual([]);
    // Not all shown were selected: the selection becomes exactly the shown names (once each).
    expect(toggleAll(shown, ['remote.scs'])).toEqual(['both.scs', 'local.scs']);
  });

  it('remote names keep list order', () => {
    expect(remoteNames(entries)).toEqual(['both.scs', 'remote.scs']);
    expect(remoteNames(entries, ['remote.scs', 'local.scs'])).toEqual(['remote.scs']);
  });
});
