// Records exchanged with the engine, and the page's own log entry.

export type Game = 'ATS' | 'ETS2';
export const GAMES: readonly Game[] = ['ATS', 'ETS2'];

export interface Friend {
  nickname: string;
  peer_id: string;
  /** Presence flags kept by the page only; the engine drops them on save. */
  isOnline?: boolean;
  isDirect?: boolean;
}

export interface Config {
  local_peer_id: string;
  ats_path: string;
  ets2_path: string;
  friends: Friend[];
  blacklist: Friend[];
  ignored_files: string[];
  friends_only: boolean;
  language: string;
}

export interface ModFile {
  name: string;
  size: number;
  hash: string;
  state: string;
  owners?: string[] | null;
  blocks?: string[] | null;
}

/** A row of the file list: a local file or one offered by friends. */
export interface LibraryEntry extends ModFile {
  state: 'local' | 'remote';
  owners: string[];
  /** The part file of an unfinished download of this file, when there is one. */
  partial?: PartialFile;
}

export interface PortStatus {
  port: number;
  /** The port this instance's node runs on. */
  active_port: number;
  is_available: boolean;
  owner_pid: number | null;
  owner_name: string | null;
  /** The holder is another Kalvreth instance (absent from older engines). */
  owner_is_kalvreth?: boolean;
}

/** A part file of an unfinished download, as list_partial_files reports it. */
export interface PartialFile {
  name: string;
  size: number;
  bytes_present: number | null;
  good_blocks: number | null;
  total_blocks: number | null;
}

export interface ChatPayload {
  sender: string;
  message: string;
  timestamp: string;
  peer_id: string;
}

export type LogType = 'info' | 'success' | 'error' | string;

export interface LogEntry {
  timestamp: string;
  message: string;
  type: LogType;
  /** Set on chat entries: the peer whose conversation the entry belongs to. */
  peerId?: string;
  /** Set on the entries the send action adds. */
  outgoing?: boolean;
  /** Chat entries: the message exactly as written, shown whole in its bubble. */
  text?: string;
  /** Entries the send action adds: where the message is. */
  send?: { id: number; state: 'sending' | 'sent' | 'failed'; error?: string };
  /** Lines made from a page text: shown again in the current language. */
  key?: string;
  vars?: Record<string, string | number>;
  suffix?: string;
}

export type View = 'main' | 'config' | 'chat' | 'debug' | 'about' | 'firewall';

/** One download of this run, as the transfers panel shows it. */
export type TransferState = 'queued' | 'running' | 'verifying' | 'done' | 'failed' | 'cancelled';

export interface Transfer {
  id: string;
  name: string;
  game: Game;
  /** The friends asked, as nicknames (peer ids for strangers). */
  friends: string[];
  bytesDone: number;
  bytesTotal: number;
  /** Bytes per second over the last few seconds. */
  speed: number;
  state: TransferState;
  /** Why it failed, in words: the engine's text, or a page text's key. */
  error?: string;
  errorKey?: string;
  /** The friends asked (peer ids) and the file's hash: what a retry needs when no friend lists the file any more. */
  peerIds: string[];
  hash: string;
  /** Started by this page (and so can be retried from here). */
  ours: boolean;
}

/** A short notice shown as a toast and kept in the transfers panel. */
export interface Notice {
  id: number;
  kind: 'success' | 'error' | 'info';
  key: string;
  vars?: Record<string, string | number>;
  time: string;
  dismissed: boolean;
}

export const APP_VERSION = '0.3.1';
export const P2P_PORT = 58364;

export const initialConfig = (): Config => ({
  local_peer_id: '',
  ats_path: '',
  ets2_path: '',
  friends: [],
  blacklist: [],
  ignored_files: [],
  friends_only: false,
  language: 'es',
});

export const gameFolder = (config: Config, game: Game): string => (game === 'ATS' ? config.ats_path : config.ets2_path);
