// The one-line status in the header: the first rule that applies wins.
import type { Friend, PortStatus } from '../types';

export interface StatusInputs {
  /** False while the engine cannot be reached: nothing it reported can be trusted then. */
  engineReachable?: boolean;
  isNodeLoading: boolean;
  portStatus: PortStatus | null;
  isSyncing: boolean;
  isLoading: boolean;
  isP2PSyncing: boolean;
  friends: Friend[];
}

export interface StatusLine {
  key: string;
  vars?: { count: number };
  /** Calm (green) states; the others are shown amber and pulsing. */
  ok: boolean;
}

export function statusLine(s: StatusInputs): StatusLine {
  if (s.engineReachable === false) return { key: 'common.status_engine_down', ok: false };
  if (s.isNodeLoading) return { key: 'common.initializing', ok: false };
  if (s.portStatus && !s.portStatus.is_available) return { key: 'common.status_port_blocked', ok: false };
  if (s.isSyncing) return { key: 'common.status_downloading', ok: false };
  if (s.isLoading) return { key: 'common.status_scanning', ok: false };
  if (s.isP2PSyncing) return { key: 'common.status_searching', ok: false };
  if (s.friends.length === 0) return { key: 'common.status_online', ok: true };
  const online = s.friends.filter((f) => f.isOnline).length;
  if (online === 1) return { key: 'common.status_connected_single', ok: true };
  if (online > 1) return { key: 'common.status_connected', vars: { count: online }, ok: true };
  return { key: 'common.status_waiting', ok: false };
}
