// The mod library: local files and friends' inventories merged into one list,
// its filter, and the counts the action bar works from.
import type { Friend, LibraryEntry, ModFile, PartialFile } from '../types';

/** A peer's announced inventory, kept in the order the peers first announced. */
export type PeerInventories = ReadonlyArray<readonly [peerId: string, files: ModFile[]]>;

/** Replaces one peer's inventory, keeping its place (or appending a new peer). */
export function withPeerInventory(inventories: PeerInventories, peerId: string, files: ModFile[]): PeerInventories {
  const at = inventories.findIndex(([id]) => id === peerId);
  if (at < 0) return [...inventories, [peerId, files]];
  const next = inventories.slice();
  next[at] = [peerId, files];
  return next;
}

/** "<peer id>|<nickname>": who offers a file, as shown and as used for downloads. */
export const ownerTag = (friend: Friend): string => `${friend.peer_id}|${friend.nickname}`;

/** The peer id of an owner tag: the part before the first "|". */
export function ownerPeerId(tag: string): string {
  const bar = tag.indexOf('|');
  return bar < 0 ? tag : tag.slice(0, bar);
}

/** What the list shows for an owner: the part after the first "|", or the whole tag. */
export function ownerLabel(tag: string): string {
  const bar = tag.indexOf('|');
  return bar < 0 ? tag : tag.slice(bar + 1);
}

export type Collator = (a: string, b: string) => number;
// The same order as String.prototype.localeCompare, without building a collator per call.
const pageCollator = new Intl.Collator();
export const localeCollator: Collator = (a, b) => pageCollator.compare(a, b);

/**
 * One entry per distinct file. A friend's file joins an entry with the same
 * non-empty hash (whatever its name) or the same name and size; otherwise it is
 * a new remote entry. Inventories of peers that are not friends are ignored.
 */
export function mergeLibrary(
  local: ModFile[],
  inventories: PeerInventories,
  friends: Friend[],
  compare: Collator = localeCollator,
): LibraryEntry[] {
  const list: LibraryEntry[] = local.map((f) => ({ ...f, state: 'local', owners: [] }));
  for (const [peerId, files] of inventories) {
    const friend = friends.find((f) => f.peer_id === peerId);
    if (!friend) continue;
    const tag = ownerTag(friend);
    for (const file of files) {
      const match = list.find((e) => (file.hash !== '' && e.hash === file.hash) || (e.name === file.name && e.size === file.size));
      if (match) {
        if (!match.owners.includes(tag)) match.owners.push(tag);
      } else {
        list.push({ ...file, state: 'remote', owners: [tag] });
      }
    }
  }
  // Array.prototype.sort is stable: entries of equal names keep their order.
  return list.sort((a, b) => compare(a.name, b.name));
}

/**
 * The entries the table shows. "@TEXT" keeps the entries offered by an owner
 * whose tag (peer id or nickname) contains TEXT; anything else matches names.
 * The search text is already upper case.
 */
export function filterLibrary(entries: LibraryEntry[], search: string): LibraryEntry[] {
  if (search === '') return entries;
  if (search.startsWith('@')) {
    const wanted = search.slice(1);
    return entries.filter((e) => e.owners.some((tag) => tag.toUpperCase().includes(wanted)));
  }
  return entries.filter((e) => e.name.toUpperCase().includes(search));
}

export interface SelectionSummary {
  selectedRemote: number;
  selectedLocal: number;
  remoteTotal: number;
  /** What syncing the selection would fetch, and what syncing everything would. */
  selectedRemoteBytes: number;
  remoteBytes: number;
}

/** A remote entry that can be fetched: not the lone part file of a download that no friend offers any more. */
const fetchable = (e: LibraryEntry): boolean => e.state === 'remote' && (e.owners.length > 0 || e.partial === undefined);

/** Counts over the whole library (not the filtered list); selection is by name. */
export function summarizeSelection(entries: LibraryEntry[], selected: readonly string[]): SelectionSummary {
  const names = new Set(selected);
  let selectedRemote = 0;
  let selectedLocal = 0;
  let remoteTotal = 0;
  let selectedRemoteBytes = 0;
  let remoteBytes = 0;
  for (const e of entries) {
    if (fetchable(e)) {
      remoteTotal++;
      remoteBytes += e.size;
      if (names.has(e.name)) {
        selectedRemote++;
        selectedRemoteBytes += e.size;
      }
    } else if (e.state === 'local' && names.has(e.name)) {
      selectedLocal++;
    }
  }
  return { selectedRemote, selectedLocal, remoteTotal, selectedRemoteBytes, remoteBytes };
}

export interface SelectionActions {
  verifyDelta: boolean;
  syncSelection: boolean;
  deleteLocal: boolean;
}

export function selectionActions(s: SelectionSummary): SelectionActions {
  return {
    verifyDelta: s.selectedRemote === 1 && s.selectedLocal === 1,
    syncSelection: s.selectedRemote >= 1,
    deleteLocal: s.selectedLocal >= 1,
  };
}

export type HeaderCheck = 'none' | 'some' | 'all';

/** The state of the table's header check box for the shown entries. */
export function headerCheckState(shown: LibraryEntry[], selected: readonly string[]): HeaderCheck {
  if (shown.length === 0) return 'none';
  const names = new Set(selected);
  const hits = shown.filter((e) => names.has(e.name)).length;
  if (hits === shown.length) return 'all';
  return hits > 0 ? 'some' : 'none';
}

/** Clicking the header box: clear everything when all shown were selected, else select exactly the shown names. */
export function toggleAll(shown: LibraryEntry[], selected: readonly string[]): string[] {
  if (headerCheckState(shown, selected) === 'all') return [];
  return [...new Set(shown.map((e) => e.name))];
}

export function toggleName(selected: readonly string[], name: string): string[] {
  return selected.includes(name) ? selected.filter((n) => n !== name) : [...selected, name];
}

/** Names of the remote entries, in list order; optionally only the selected ones. */
export function remoteNames(entries: LibraryEntry[], selected?: readonly string[]): string[] {
  const names = selected ? new Set(selected) : null;
  return entries.filter((e) => fetchable(e) && (!names || names.has(e.name))).map((e) => e.name);
}

/**
 * Unfinished downloads in the list: the friends' entries of a part file's
 * name carry it; a part file that no friend offers (and that is not on disk
 * complete) becomes an entry of its own, without owners.
 */
export function markPartials(entries: LibraryEntry[], partials: PartialFile[], compare: Collator = localeCollator): LibraryEntry[] {
  if (partials.length === 0) return entries;
  const byName = new Map(partials.map((p) => [p.name, p]));
  const named = new Set(entries.map((e) => e.name));
  const out = entries.map((e) => {
    const part = e.state === 'remote' ? byName.get(e.name) : undefined;
    return part ? { ...e, partial: part } : e;
  });
  let added = false;
  for (const part of partials) {
    if (named.has(part.name)) continue;
    out.push({ name: part.name, size: part.size, hash: '', state: 'remote', owners: [], blocks: null, partial: part });
    added = true;
  }
  return added ? out.sort((a, b) => compare(a.name, b.name)) : out;
}
