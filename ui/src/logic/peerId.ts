// Friend ids as the player types them: a node id is 64 hexadecimal characters;
// surrounding blanks are dropped and letters stored in lower case, the form
// every node uses, so the id matches when peers compare it.
import type { Friend } from '../types';

export type IdProblem = 'empty' | 'invalid' | null;

const NODE_ID = /^[0-9a-fA-F]{64}$/;

export const normalizePeerId = (text: string): string => text.trim().toLowerCase();

export function peerIdProblem(text: string): IdProblem {
  const id = text.trim();
  if (id === '') return 'empty';
  return NODE_ID.test(id) ? null : 'invalid';
}

export const isValidPeerId = (text: string): boolean => peerIdProblem(text) === null;

/** The ids (normalised) that are in both lists. */
export function idsInBothLists(friends: readonly Friend[], blacklist: readonly Friend[]): Set<string> {
  const blocked = new Set(blacklist.filter((b) => isValidPeerId(b.peer_id)).map((b) => normalizePeerId(b.peer_id)));
  return new Set(
    friends.filter((f) => isValidPeerId(f.peer_id) && blocked.has(normalizePeerId(f.peer_id))).map((f) => normalizePeerId(f.peer_id)),
  );
}

/** The entries worth storing: valid ids only, normalised. */
export const storableEntries = (list: readonly Friend[]): Friend[] =>
  list.filter((f) => isValidPeerId(f.peer_id)).map((f) => ({ ...f, peer_id: normalizePeerId(f.peer_id) }));
