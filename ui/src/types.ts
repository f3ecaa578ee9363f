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
}

export interface PortStatus {
  port: number;
  active_port: number;
  is_available: boolean;
  owner_pid: number | null;
  owner_name: string | null;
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
}

export type View = 'main' | 'config' | 'chat' | 'debug' | 'about' | 'firewall';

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
