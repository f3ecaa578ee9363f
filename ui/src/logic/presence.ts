// Presence of friends: heartbeats and chat messages mark them online, and a
// sweep marks those not seen for a minute offline.
import type { Friend } from '../types';

/** How long a friend stays online without being seen again. */
export const PRESENCE_TIMEOUT_MS = 60_000;
export const PRESENCE_SWEEP_MS = 30_000;

export type HeartbeatPair = [string, boolean];

/** Every friend is online exactly when listed, direct when its pair says so. */
export function applyHeartbeat(friends: Friend[], pairs: HeartbeatPair[]): Friend[] {
  return friends.map((f) => {
    const pair = pairs.find((p) => p[0] === f.peer_id);
    return { ...f, isOnline: pair !== undefined, isDirect: pair ? Boolean(pair[1]) : false };
  });
}

/** A message proves the sender is online; the route (direct or relayed) is unknown, so isDirect stays. */
export function markOnline(friends: Friend[], peerId: string): Friend[] | null {
  if (!friends.some((f) => f.peer_id === peerId && !f.isOnline)) return null;
  return friends.map((f) => (f.peer_id === peerId && !f.isOnline ? { ...f, isOnline: true } : f));
}

/** Records "seen now" for every online friend; called whenever the friends list is replaced. */
export function refreshLastSeen(friends: Friend[], lastSeen: Map<string, number>, nowMs: number): void {
  for (const f of friends) if (f.isOnline) lastSeen.set(f.peer_id, nowMs);
}

/**
 * Friends online but unseen for longer than the timeout go offline (a friend
 * never seen counts as seen at time 0). Returns null when nobody changed, so
 * the list is only replaced when something happened.
 */
export function sweepPresence(friends: Friend[], lastSeen: Map<string, number>, nowMs: number): Friend[] | null {
  let changed = false;
  const next = friends.map((f) => {
    if (f.isOnline && nowMs - (lastSeen.get(f.peer_id) ?? 0) > PRESENCE_TIMEOUT_MS) {
      changed = true;
      return { ...f, isOnline: false };
    }
    return f;
  });
  return changed ? next : null;
}
