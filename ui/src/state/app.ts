// The page's state and everything that changes it: configuration, log,
// presence, port status, navigation, the mod library with its download loop,
// and chat actions. Views read the state and call these methods; all engine
// traffic goes through the bridge.
import { errorText, type Bridge } from '../bridge';
import { translate, type Translate, type Vars } from '../i18n/dictionary';
import { buildChannels, historyEntries, type Channel } from '../logic/chat';
import {
  filterLibrary,
  localeCollator,
  markPartials,
  mergeLibrary,
  ownerLabel,
  ownerPeerId,
  remoteNames,
  toggleAll,
  toggleName,
  withPeerInventory,
  type Collator,
  type PeerInventories,
} from '../logic/library';
import {
  applyHeartbeat,
  markOnline,
  PRESENCE_SWEEP_MS,
  refreshLastSeen,
  sweepPresence,
  type HeartbeatPair,
} from '../logic/presence';
import { timeOfDay } from '../logic/clock';
import { normalizePeerId } from '../logic/peerId';
import { statusLine } from '../logic/status';
import { ProgressThrottle } from '../logic/throttle';
import { batchFigures, isActive, partialPercent } from '../logic/transfers';
import { isNewerVersion } from '../logic/version';
import {
  APP_VERSION,
  gameFolder,
  initialConfig,
  P2P_PORT,
  type ChatPayload,
  type Config,
  type Friend,
  type Game,
  type LibraryEntry,
  type LogEntry,
  type ModFile,
  type Notice,
  type PartialFile,
  type PortStatus,
  type Transfer,
  type View,
} from '../types';
import { memoize, Store } from './store';
import { TransferBook } from './transfers';

export interface AppState {
  config: Config;
  isNodeLoading: boolean;
  logs: LogEntry[];
  portStatus: PortStatus | null;
  networkStats: { bytes_sent: number; bytes_received: number };
  view: View;
  hasUnreadMessages: boolean;
  hasUpdate: boolean;
  deleteDialogOpen: boolean;
  // The mod library of the file list.
  activeGame: Game;
  scanTarget: Game | null;
  localFiles: ModFile[];
  peerInventories: PeerInventories;
  isLoading: boolean;
  isP2PSyncing: boolean;
  isRepairing: boolean;
  isSyncing: boolean;
  downloadProgress: Record<string, number>;
  search: string;
  selectedFiles: string[];
  /** The file being repaired in the background, while one is. */
  repairingName: string | null;
  /** Part files of unfinished downloads in the scan target's folder. */
  partialFiles: PartialFile[];
  // What the player sees of the engine and of downloads.
  /** False while the engine cannot be reached. */
  engineReachable: boolean;
  /** Every download of this run, oldest first. */
  transfers: Transfer[];
  /** The ids of the batch of downloads that runs now, with whether it is being cancelled. */
  batch: { ids: string[]; cancelling: boolean } | null;
  /** Results worth a toast; dismissed ones stay listed in the transfers panel. */
  notices: Notice[];
  /** Chat messages that arrived while the player was elsewhere. */
  unreadCount: number;
  /** Whether the window (or tab) has the focus. */
  focused: boolean;
}

export const initialState = (): AppState => ({
  config: initialConfig(),
  isNodeLoading: true,
  logs: [],
  portStatus: null,
  networkStats: { bytes_sent: 0, bytes_received: 0 },
  view: 'main',
  hasUnreadMessages: false,
  hasUpdate: false,
  deleteDialogOpen: false,
  activeGame: 'ATS',
  scanTarget: null,
  localFiles: [],
  peerInventories: [],
  isLoading: false,
  isP2PSyncing: false,
  isRepairing: false,
  isSyncing: false,
  downloadProgress: {},
  search: '',
  selectedFiles: [],
  repairingName: null,
  partialFiles: [],
  engineReachable: true,
  transfers: [],
  batch: null,
  notices: [],
  unreadCount: 0,
  focused: true,
});

type TimerId = ReturnType<typeof setTimeout>;

export interface UpdateResponse {
  ok: boolean;
  text(): Promise<string>;
}

/** What the controller needs from its surroundings; tests pass fakes. */
export interface Env {
  now(): number;
  /** The local time of day as the page shows it in log lines. */
  timeOfDay(): string;
  setTimeout(fn: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  setInterval(fn: () => void, ms: number): TimerId;
  clearInterval(id: TimerId): void;
  /** The project's web site, e.g. "https://example.org"; empty: no update check, no request at all. */
  siteUrl: string;
  fetchText(url: string, timeoutMs: number): Promise<UpdateResponse>;
  writeClipboard(text: string): Promise<void>;
  compare: Collator;
  /** The developer console, for failures the user is not shown. */
  console: Pick<Console, 'error'>;
  /** A system notification (shown only where the player allowed them). */
  notify(title: string, body: string): void;
  /** Asks once for leave to show notifications; call it from a click. */
  askToNotify(): void;
}

export function browserEnv(siteUrl: string): Env {
  const notifications = typeof Notification === 'undefined' ? null : Notification;
  return {
    now: () => Date.now(),
    timeOfDay: () => timeOfDay(new Date()),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (id) => clearInterval(id),
    siteUrl,
    async fetchText(url, timeoutMs) {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), timeoutMs);
      try {
        const res = await fetch(url, { signal: abort.signal, cache: 'no-store', referrerPolicy: 'no-referrer' });
        const body = await res.text();
        return { ok: res.ok, text: async () => body };
      } finally {
        clearTimeout(timer);
      }
    },
    writeClipboard: (text) => navigator.clipboard.writeText(text),
    compare: localeCollator,
    console,
    notify(title, body) {
      if (notifications?.permission !== 'granted') return;
      try {
        new notifications(title, { body, tag: `kalvreth-${title}` });
      } catch (e) {
        console.error('[UI] Notification failed:', e);
      }
    },
    askToNotify() {
      if (notifications?.permission === 'default') void notifications.requestPermission().catch(() => undefined);
    },
  };
}

export const CONFIG_RETRY_MS = 2000;
export const STATS_POLL_MS = 2000;
export const P2P_SEARCH_HOLD_MS = 5000;
export const FOLDER_SETTLE_MS = 300;
export const UPDATE_TIMEOUT_MS = 8000;
/** How long a success notice stays on screen (errors stay until dismissed). */
export const TOAST_MS = 10000;
/** Notices kept for the transfers panel. */
export const MAX_NOTICES = 200;
/** How often the speed figures of quiet downloads are brought up to date. */
export const SPEED_REFRESH_MS = 1000;
/** The ends of a download that the engine reports in these words. */
const CANCELLED_PREFIX = '[P2P] Download cancelled';

/** One file of a batch: what download_p2p and the hash check need. */
interface PlannedDownload {
  id: string;
  name: string;
  peerIds: string[];
  hash: string;
}

/** The nickname our own messages go out with. */
const OWN_CHAT_NICKNAME = 'MÍ';

export class AppController {
  readonly store = new Store<AppState>(initialState());
  private readonly lastSeen = new Map<string, number>();
  private readonly throttle = new ProgressThrottle(100);
  private folderTimer: TimerId | null = null;
  private lastScanDeps: readonly unknown[] | null = null;
  private disposers: Array<() => void> = [];
  private deleting = false;
  private nextTransfer = 0;
  private nextNotice = 0;
  private nextSend = 0;
  private speedTimer: TimerId | null = null;
  private readonly book: TransferBook;
  /**
   * The engine's name of each attempt at a transfer: the row's id for the
   * first, a new one for every retry, so that a cancel meant for an earlier
   * attempt can never stop a later one.
   */
  private readonly attemptOf = new Map<string, string>();
  private readonly attempts = new Map<string, number>();

  constructor(
    private readonly bridge: Bridge,
    private readonly env: Env,
  ) {
    this.book = new TransferBook(env, (transfers) => this.set({ transfers }));
  }

  get state(): AppState {
    return this.store.get();
  }

  private set(patch: Partial<AppState> | ((s: AppState) => Partial<AppState> | null)): void {
    this.store.update(patch);
  }

  // ---- translation --------------------------------------------------------

  /** The text of a key in the current language. */
  t: Translate = (key: string, vars?: Vars) => translate(this.state.config.language, key, vars);

  // ---- start and stop -----------------------------------------------------

  /** Starts everything the open page runs; the returned function stops it again. */
  start(): () => void {
    const on = (event: string, fn: (payload: unknown) => void) => this.disposers.push(this.bridge.listen(event, fn));
    on('engine-log', (p) => this.onEngineLog(p));
    on('chat-message-received', (p) => this.onChatMessage(p));
    on('p2p-heartbeat', (p) => this.onHeartbeat(p));
    on('p2p-node-ready', () => this.onNodeReady());
    on('mod-folder-changed', () => this.scheduleFolderScan());
    on('peer-inventory-ready', (p) => this.onPeerInventory(p));
    on('integrity-repair-start', (p) => this.set({ isRepairing: true, repairingName: typeof p === 'string' ? p : null }));
    on('integrity-repair-finished', (p) => this.onRepairFinished(p));
    on('integrity-repair-failed', (p) => this.onRepairFailed(p));
    on('download-progress', (p) => this.onProgress(p));
    this.disposers.push(this.bridge.onConnection((up) => this.onConnection(up)));

    this.disposers.push(this.store.subscribe(() => this.autoScan()));

    void this.loadConfig();
    void this.checkPort();
    const poll = this.env.setInterval(() => void this.pollNetworkStats(), STATS_POLL_MS);
    const sweep = this.env.setInterval(() => this.sweepPresence(), PRESENCE_SWEEP_MS);
    this.disposers.push(() => this.env.clearInterval(poll), () => this.env.clearInterval(sweep));
    void this.startupChain();

    return () => {
      for (const dispose of this.disposers.splice(0)) dispose();
      if (this.folderTimer !== null) this.env.clearTimeout(this.folderTimer);
      if (this.speedTimer !== null) this.env.clearInterval(this.speedTimer);
      this.speedTimer = null;
      this.book.dispose();
    };
  }

  /** Runs once per page: update check, welcome line, chat history, then tells the engine the page is ready. */
  async startupChain(): Promise<void> {
    await this.checkUpdates();
    this.addText('common.welcome', 'success', undefined, ` v${APP_VERSION}`);
    await this.loadChatHistory();
    try {
      await this.bridge.invoke('frontend_ready');
    } catch (e) {
      this.env.console.error('[SYS] Handshake failed:', e);
    }
  }

  // ---- log ----------------------------------------------------------------

  addLog(message: string, type = 'info', peerId?: string, timestamp?: string, outgoing = false): void {
    const entry: LogEntry = { timestamp: timestamp ?? this.env.timeOfDay(), message, type };
    if (peerId !== undefined) entry.peerId = peerId;
    if (outgoing) entry.outgoing = true;
    this.pushLog(entry);
  }

  /** A log line made from a page text: the console shows it in whatever language is chosen later. */
  addText(key: string, type = 'info', vars?: Record<string, string | number>, suffix = ''): void {
    const entry: LogEntry = { timestamp: this.env.timeOfDay(), message: this.t(key, vars) + suffix, type, key };
    if (vars) entry.vars = vars;
    if (suffix) entry.suffix = suffix;
    this.pushLog(entry);
  }

  private pushLog(entry: LogEntry): void {
    this.set((s) => ({ logs: [...s.logs, entry] }));
  }

  /** The text of a log line in the current language. */
  logText = (e: LogEntry): string => (e.key ? this.t(e.key, e.vars) + (e.suffix ?? '') : e.message);

  private onEngineLog(payload: unknown): void {
    const p = (payload ?? {}) as { timestamp?: unknown; message?: unknown; log_type?: unknown };
    this.addLog(String(p.message ?? ''), String(p.log_type ?? 'info'), undefined, String(p.timestamp ?? ''));
  }

  // ---- configuration ------------------------------------------------------

  /** Replaces the configuration; online friends count as seen now. */
  private setConfig(config: Config): void {
    refreshLastSeen(config.friends, this.lastSeen, this.env.now());
    this.set({ config });
  }

  private setFriends(friends: Friend[]): void {
    this.setConfig({ ...this.state.config, friends });
  }

  /**
   * Takes a configuration from get_config if it is the real one, which is known
   * by the node id in it. Once taken, later answers are ignored: they may have
   * been read before a save of the user's.
   */
  private adoptConfig(result: unknown): boolean {
    if (!this.state.isNodeLoading) return true;
    const config = result as Config | null;
    if (!config || typeof config !== 'object' || !config.local_peer_id) return false;
    this.setConfig(config);
    this.set({ isNodeLoading: false });
    return true;
  }

  async loadConfig(): Promise<void> {
    try {
      if (this.adoptConfig(await this.bridge.invoke('get_config'))) return;
    } catch (e) {
      this.addLog(`[CONFIG] Load failed: ${errorText(e)}`, 'error');
    }
    await this.sleep(CONFIG_RETRY_MS);
    try {
      this.adoptConfig(await this.bridge.invoke('get_config'));
    } catch {
      // Not reported: the first failure already was, and "p2p-node-ready" loads again.
    }
  }

  /** The node writes its id into the stored configuration before it says it is ready. */
  private onNodeReady(): void {
    if (!this.state.isNodeLoading) return;
    this.bridge.invoke('get_config').then(
      (c) => void this.adoptConfig(c),
      () => undefined,
    );
  }

  /** Whether saving is allowed: never before the stored configuration has been loaded, or the page's placeholder would overwrite it. */
  get canSave(): boolean {
    return !this.state.isNodeLoading;
  }

  async saveConfig(config: Config): Promise<boolean> {
    if (!this.canSave) {
      this.addLog('[CONFIG] Save failed: [UI] The stored configuration has not been loaded yet', 'error');
      return false;
    }
    // Ids in the form every node uses, so that they match when peers compare them.
    const differs = (list: Friend[]) => list.some((f) => normalizePeerId(f.peer_id) !== f.peer_id);
    const normalise = (list: Friend[]) => list.map((f) => ({ ...f, peer_id: normalizePeerId(f.peer_id) }));
    if (differs(config.friends) || differs(config.blacklist)) {
      config = { ...config, friends: normalise(config.friends), blacklist: normalise(config.blacklist) };
    }
    const before = this.state.config;
    this.setConfig(config);
    try {
      await this.bridge.invoke('save_config', { config });
      await this.bridge.invoke('update_watcher_paths', { paths: [config.ats_path, config.ets2_path] });
      // The scan that the new folder started may have reached the engine
      // before the folder was stored: ask again now that it is.
      const target = this.state.scanTarget;
      if (target && gameFolder(before, target) !== gameFolder(config, target) && !this.state.isNodeLoading) {
        void this.scanMods(target);
      }
      return true;
    } catch (e) {
      this.addLog(`[CONFIG] Save failed: ${errorText(e)}`, 'error');
      return false;
    }
  }

  openConfigFolder(): void {
    this.bridge.invoke('open_config_folder').catch(() => undefined);
  }

  /** Copies the node id; true when the clipboard took it (the view then says "Copied"). */
  async copyPeerId(): Promise<boolean> {
    try {
      await this.env.writeClipboard(this.state.config.local_peer_id);
      this.addText('common.id_copied', 'success');
      return true;
    } catch {
      // A clipboard that refuses is not worth a line in the log.
      return false;
    }
  }

  /** The first-run guide's quick add: one friend with a checked id, saved at once. */
  async addFriend(nickname: string, peerId: string): Promise<boolean> {
    const c = this.state.config;
    const friend = { nickname: nickname.trim() || this.t('config.add'), peer_id: normalizePeerId(peerId) };
    return this.saveConfig({ ...c, friends: [...c.friends, friend] });
  }

  /** The first-run guide's folder button: picks the game's folder and saves it. */
  async chooseGameFolder(game: Game): Promise<void> {
    const path = await this.pickDirectory(game);
    if (!path) return;
    const c = this.state.config;
    await this.saveConfig(game === 'ATS' ? { ...c, ats_path: path } : { ...c, ets2_path: path });
  }

  // ---- port and traffic ---------------------------------------------------

  async checkPort(): Promise<void> {
    try {
      const status = await this.bridge.invoke<PortStatus>('check_port_status', { port: P2P_PORT });
      this.set({ portStatus: status });
    } catch (e) {
      this.addLog(`[NET] Check failed: ${errorText(e)}`, 'error');
    }
  }

  async killProcess(pid: number): Promise<void> {
    try {
      await this.bridge.invoke('kill_port_process', { pid });
    } catch (e) {
      this.addLog(`[NET] Kill failed: ${errorText(e)}`, 'error');
      return;
    }
    await this.checkPort();
  }

  /** The engine went away or came back. Coming back, everything it owns is asked again. */
  private onConnection(up: boolean): void {
    if (up === this.state.engineReachable) return;
    this.set({ engineReachable: up });
    if (!up) return;
    void this.checkPort();
    const target = this.state.scanTarget;
    if (target) void this.scanMods(target);
  }

  private async pollNetworkStats(): Promise<void> {
    try {
      const stats = await this.bridge.invoke<{ bytes_sent: number; bytes_received: number }>('get_network_stats');
      if (stats && typeof stats === 'object') this.set({ networkStats: stats });
    } catch {
      // The engine has no such command yet; nothing shows these numbers.
    }
  }

  // ---- folder picker and links --------------------------------------------

  async pickDirectory(game: Game): Promise<string | null> {
    try {
      const title = this.t('common.select_folder_title', { game });
      const path = await this.bridge.pickDirectory(title, gameFolder(this.state.config, game));
      if (!path) return null;
      this.addLog(`[CONFIG] ${game} Path: ${path}`, 'info');
      return path;
    } catch (e) {
      this.addLog(`[CONFIG] Open failed: ${errorText(e)}`, 'error');
      return null;
    }
  }

  openUrl(url: string): void {
    this.bridge.openUrl(url);
  }

  // ---- navigation, update check -------------------------------------------

  navigate(view: View): void {
    this.set(view === 'chat' ? { view, hasUnreadMessages: false, unreadCount: 0 } : { view });
  }

  /** The window or tab gained or lost the focus; back in the chat, its messages count as read. */
  setFocused(focused: boolean): void {
    if (focused === this.state.focused) return;
    this.set(focused && this.state.view === 'chat' ? { focused, unreadCount: 0 } : { focused });
  }

  /** The window's title: unread messages and the running batch's progress, then the product. */
  windowTitle(): string {
    const s = this.state;
    const parts: string[] = [];
    if (s.unreadCount > 0) parts.push(`(${s.unreadCount})`);
    if (s.batch) {
      const figures = batchFigures(s.transfers.filter((t) => s.batch!.ids.includes(t.id)));
      parts.push(`${Math.floor(figures.percent)}% ·`);
    }
    parts.push('Kalvreth');
    return parts.join(' ');
  }

  /** Shows a system notification when the player is looking elsewhere. */
  private notifyAway(title: string, body: string): void {
    if (!this.state.focused) this.env.notify(title, body);
  }

  // ---- notices (toasts) -----------------------------------------------------

  private notice(kind: Notice['kind'], key: string, vars?: Record<string, string | number>): void {
    const item: Notice = { id: ++this.nextNotice, kind, key, time: this.env.timeOfDay(), dismissed: false };
    if (vars) item.vars = vars;
    this.set((s) => ({ notices: [...s.notices, item].slice(-MAX_NOTICES) }));
    if (kind !== 'error') this.env.setTimeout(() => this.dismissNotice(item.id), TOAST_MS);
  }

  dismissNotice(id: number): void {
    this.set((s) =>
      s.notices.some((n) => n.id === id && !n.dismissed)
        ? { notices: s.notices.map((n) => (n.id === id ? { ...n, dismissed: true } : n)) }
        : null,
    );
  }

  /** The notices still on screen, newest last. */
  toasts(): Notice[] {
    return this.state.notices.filter((n) => !n.dismissed).slice(-4);
  }

  async checkUpdates(): Promise<void> {
    if (!this.env.siteUrl) return;
    try {
      const res = await this.env.fetchText(`${this.env.siteUrl.replace(/\/+$/, '')}/kalvreth/version`, UPDATE_TIMEOUT_MS);
      if (!res.ok) return;
      const latest = (await res.text()).trim();
      if (isNewerVersion(latest, APP_VERSION)) {
        this.set({ hasUpdate: true });
        this.addLog(`[SYS] New version available: ${latest}`, 'success');
      }
    } catch (e) {
      this.env.console.error('[SYS] Update check failed:', e);
    }
  }

  statusLine() {
    const s = this.state;
    return statusLine({ ...s, friends: s.config.friends });
  }

  // ---- presence -----------------------------------------------------------

  private onHeartbeat(payload: unknown): void {
    const pairs = Array.isArray(payload) ? (payload.filter(Array.isArray) as HeartbeatPair[]) : [];
    const before = this.state.config.friends;
    const after = applyHeartbeat(before, pairs);
    this.setFriends(after);
    // A friend who just came online is asked for its list at once.
    const wasOnline = new Set(before.filter((f) => f.isOnline).map((f) => f.peer_id));
    for (const f of after) if (f.isOnline && !wasOnline.has(f.peer_id)) void this.askFriendForList(f.peer_id);
  }

  private async askFriendForList(peerId: string): Promise<void> {
    const game = this.state.scanTarget;
    if (!game || !gameFolder(this.state.config, game)) return;
    try {
      const files = await this.bridge.invoke<ModFile[]>('sync_with_friend', { peerId, game });
      if (this.state.scanTarget === game && Array.isArray(files)) {
        this.set((s) => ({ peerInventories: withPeerInventory(s.peerInventories, peerId, files) }));
      }
    } catch {
      // Its list comes with the next scan; the heartbeat only saw it reachable.
    }
  }

  sweepPresence(): void {
    const next = sweepPresence(this.state.config.friends, this.lastSeen, this.env.now());
    if (next) this.setFriends(next);
  }

  // ---- chat ---------------------------------------------------------------

  private onChatMessage(payload: unknown): void {
    const p = (payload ?? {}) as Partial<ChatPayload>;
    const sender = String(p.sender ?? '');
    const text = String(p.message ?? '');
    this.pushLog({ timestamp: this.env.timeOfDay(), message: `[@${sender}]: ${text}`, type: 'success', peerId: sender, text });
    const friends = markOnline(this.state.config.friends, sender);
    if (friends) this.setFriends(friends);
    const s = this.state;
    if (s.view !== 'chat') this.set({ hasUnreadMessages: true });
    if (s.view !== 'chat' || !s.focused) this.set((st) => ({ unreadCount: st.unreadCount + 1 }));
    const who = s.config.friends.find((f) => f.peer_id === sender)?.nickname ?? `${sender.slice(0, 8)}…`;
    this.notifyAway(this.t('notify.chat_title', { name: who }), text);
  }

  async loadChatHistory(): Promise<void> {
    try {
      const records = await this.bridge.invoke<ChatPayload[]>('get_chat_history');
      const entries = historyEntries(records);
      if (entries.length > 0) this.set((s) => ({ logs: [...s.logs, ...entries] }));
    } catch (e) {
      this.env.console.error('[CHAT] History load failed:', e);
    }
  }

  private readonly channelsOf = memoize((friends: Friend[], logs: LogEntry[], unknown: string) =>
    buildChannels(friends, logs, unknown),
  );

  channels(): Channel[] {
    return this.channelsOf(this.state.config.friends, this.state.logs, this.t('chat.unknown'));
  }

  /** Shows the message at once, marked as sending, and marks it sent or failed when the engine answers. */
  sendChat(peerId: string, text: string): boolean {
    if (text.trim() === '') return false;
    this.env.askToNotify();
    const id = ++this.nextSend;
    const suffix = ` @${peerId.slice(0, 6)}: ${text}`;
    this.pushLog({
      timestamp: this.env.timeOfDay(),
      message: `${this.t('chat.sent_to')}${suffix}`,
      key: 'chat.sent_to',
      suffix,
      type: 'info',
      peerId,
      outgoing: true,
      text,
      send: { id, state: 'sending' },
    });
    void this.deliver(id, peerId, text);
    return true;
  }

  /** Sends a failed message again, in its place. */
  retryChat(id: number): void {
    const entry = this.state.logs.find((e) => e.send?.id === id);
    if (!entry || entry.send?.state !== 'failed' || entry.peerId === undefined) return;
    this.setSendState(id, { id, state: 'sending' });
    void this.deliver(id, entry.peerId, entry.text ?? '');
  }

  private async deliver(id: number, peerId: string, text: string): Promise<void> {
    try {
      await this.bridge.invoke('send_chat', { peerId, nickname: OWN_CHAT_NICKNAME, message: text });
      this.setSendState(id, { id, state: 'sent' });
    } catch (e) {
      this.setSendState(id, { id, state: 'failed', error: errorText(e) });
    }
  }

  private setSendState(id: number, send: NonNullable<LogEntry['send']>): void {
    this.set((s) => {
      const at = s.logs.findIndex((e) => e.send?.id === id);
      if (at < 0) return null;
      const logs = s.logs.slice();
      logs[at] = { ...logs[at], send };
      return { logs };
    });
  }

  async addFriendFromChat(peerId: string): Promise<void> {
    const c = this.state.config;
    await this.saveConfig({
      ...c,
      friends: [...c.friends, { nickname: this.t('config.add'), peer_id: peerId }],
      blacklist: c.blacklist.filter((b) => b.peer_id !== peerId),
    });
    this.addLog(`[CONFIG] User added: ${peerId.slice(0, 8)}`, 'success');
  }

  async blockFromChat(peerId: string): Promise<void> {
    const c = this.state.config;
    await this.saveConfig({
      ...c,
      blacklist: [...c.blacklist, { nickname: this.t('config.block'), peer_id: peerId }],
      friends: c.friends.filter((f) => f.peer_id !== peerId),
    });
    this.addLog(`[CONFIG] User blocked: ${peerId.slice(0, 8)}`, 'error');
  }

  // ---- mod library --------------------------------------------------------

  private readonly merged = memoize((local: ModFile[], inventories: PeerInventories, friends: Friend[]) =>
    mergeLibrary(local, inventories, friends, this.env.compare),
  );
  private readonly filtered = memoize((entries: LibraryEntry[], search: string) => filterLibrary(entries, search));

  private readonly withParts = memoize((entries: LibraryEntry[], partials: PartialFile[]) =>
    markPartials(entries, partials, this.env.compare),
  );

  /** Local files and friends' files merged, unfinished downloads marked; recomputed only when an input changes. */
  modFiles(): LibraryEntry[] {
    const s = this.state;
    return this.withParts(this.merged(s.localFiles, s.peerInventories, s.config.friends), s.partialFiles);
  }

  shownFiles(): LibraryEntry[] {
    return this.filtered(this.modFiles(), this.state.search);
  }

  get isBusy(): boolean {
    const s = this.state;
    return s.isLoading || s.isP2PSyncing || s.isSyncing || s.isRepairing;
  }

  setActiveGame(game: Game): void {
    this.set({ activeGame: game, selectedFiles: [] });
  }

  setSearch(text: string): void {
    this.set({ search: text.toUpperCase() });
  }

  toggleSelected(name: string): void {
    this.set((s) => ({ selectedFiles: toggleName(s.selectedFiles, name) }));
  }

  toggleAllShown(): void {
    this.set((s) => ({ selectedFiles: toggleAll(this.shownFiles(), s.selectedFiles) }));
  }

  clearSelection(): void {
    this.set({ selectedFiles: [] });
  }

  /** Scans whenever the file list is shown with a loaded configuration and its game, the view or a folder changed. */
  private autoScan(): void {
    const s = this.state;
    const deps = [s.activeGame, s.view, s.isNodeLoading, s.config.ats_path, s.config.ets2_path] as const;
    const last = this.lastScanDeps;
    if (last && deps.every((d, i) => d === last[i])) return;
    this.lastScanDeps = deps;
    if (s.view === 'main' && !s.isNodeLoading) void this.scanMods(s.activeGame);
  }

  /** Refreshes the local list of a game and asks friends for theirs. Late answers for another game are dropped. */
  async scanMods(game: Game): Promise<void> {
    this.set({ scanTarget: game });
    if (!gameFolder(this.state.config, game)) {
      this.set({ localFiles: [], peerInventories: [], isLoading: false });
      return;
    }
    this.set({ isLoading: true });
    const current = () => this.state.scanTarget === game;
    try {
      const files = await this.bridge.invoke<ModFile[]>('list_mod_files', { game });
      if (current()) this.set({ localFiles: (Array.isArray(files) ? files : []).map((f) => ({ ...f, state: 'local' })) });
    } catch (e) {
      if (current()) this.addLog(`[FS] Scan failed: ${errorText(e)}`, 'error');
    }
    await this.loadPartialFiles(game);
    if (current()) {
      this.set({ isLoading: false });
      this.settleFinishedProgress();
    }

    this.set({ peerInventories: [], isP2PSyncing: true });
    try {
      await this.bridge.invoke('trigger_swarm_sync', { game });
    } catch (e) {
      this.addLog(`[P2P] Sync failed: ${errorText(e)}`, 'error');
    }
    // Friends' answers keep arriving as events for a while after the request returns.
    this.env.setTimeout(() => {
      if (current()) this.set({ isP2PSyncing: false });
    }, P2P_SEARCH_HOLD_MS);
  }

  private async loadPartialFiles(game: Game): Promise<void> {
    let partialFiles: PartialFile[] = [];
    try {
      const listed = await this.bridge.invoke<PartialFile[]>('list_partial_files', { game });
      if (Array.isArray(listed)) partialFiles = listed;
    } catch {
      // Shown as plain entries then; the scan itself went fine.
    }
    if (this.state.scanTarget === game) this.set({ partialFiles });
  }

  /**
   * A file that is on disk complete, and not being downloaded, shows no
   * progress any more, however it got there (download, repair, or a friend's
   * copy found by a rescan): a percentage never sticks.
   */
  private settleFinishedProgress(): void {
    const s = this.state;
    const running = new Set(s.transfers.filter(isActive).map((t) => t.name));
    const partial = new Set(s.partialFiles.map((p) => p.name));
    const complete = new Set(s.localFiles.map((f) => f.name));
    const stuck = Object.entries(s.downloadProgress).filter(
      ([name, value]) => value < 100 && complete.has(name) && !partial.has(name) && !running.has(name),
    );
    if (stuck.length === 0) return;
    const downloadProgress = { ...s.downloadProgress };
    for (const [name] of stuck) downloadProgress[name] = 100;
    this.set({ downloadProgress });
  }

  /** Collapses a burst of folder changes into one scan. */
  private scheduleFolderScan(): void {
    if (this.folderTimer !== null) this.env.clearTimeout(this.folderTimer);
    this.folderTimer = this.env.setTimeout(() => {
      this.folderTimer = null;
      const target = this.state.scanTarget;
      if (target) void this.scanMods(target);
    }, FOLDER_SETTLE_MS);
  }

  private onPeerInventory(payload: unknown): void {
    const p = (payload ?? {}) as { game?: unknown; peer_id?: unknown; files?: unknown };
    if (p.game !== this.state.scanTarget || typeof p.peer_id !== 'string') return;
    const files = Array.isArray(p.files) ? (p.files as ModFile[]) : [];
    this.set((s) => ({ peerInventories: withPeerInventory(s.peerInventories, p.peer_id as string, files) }));
  }

  private onProgress(payload: unknown): void {
    const p = (payload ?? {}) as {
      filename?: unknown;
      progress?: unknown;
      download_id?: unknown;
      game?: unknown;
      bytes_done?: unknown;
      bytes_total?: unknown;
    };
    const progress = Number(p.progress);
    if (typeof p.filename !== 'string' || Number.isNaN(progress)) return;
    if (typeof p.download_id === 'string') {
      const row = this.attemptOf.get(p.download_id) ?? p.download_id;
      this.trackTransfer(row, p.filename, p.game, Number(p.bytes_done), Number(p.bytes_total), progress);
    }
    if (!this.throttle.accept(progress, this.env.now())) return;
    this.set((s) => ({ downloadProgress: { ...s.downloadProgress, [p.filename as string]: progress } }));
  }

  /** Moves a transfer's bytes; a download this page did not start (another window's) gets a row of its own. */
  private trackTransfer(id: string, name: string, game: unknown, done: number, total: number, progress: number): void {
    const bytesDone = Number.isFinite(done) ? done : 0;
    const bytesTotal = Number.isFinite(total) ? total : 0;
    if (!this.book.get(id)) {
      this.book.put({
        id,
        name,
        game: game === 'ETS2' ? 'ETS2' : 'ATS',
        friends: [],
        bytesDone,
        bytesTotal,
        speed: 0,
        state: 'running',
        ours: false,
        peerIds: [],
        hash: '',
      });
    }
    this.book.progress(id, bytesDone, bytesTotal);
    const t = this.book.get(id)!;
    // One we only watch has no reply to wait for: all its blocks in is the end.
    if (!t.ours && progress >= 100 && t.state === 'running') this.book.change(id, { state: 'done' });
    this.startSpeedRefresh();
  }

  private startSpeedRefresh(): void {
    if (this.speedTimer !== null) return;
    this.speedTimer = this.env.setInterval(() => {
      this.book.refreshSpeeds();
      if (this.book.list().some((t) => t.state === 'running')) return;
      this.env.clearInterval(this.speedTimer!);
      this.speedTimer = null;
    }, SPEED_REFRESH_MS);
  }

  private onRepairFinished(payload: unknown): void {
    const name = typeof payload === 'string' ? payload : this.state.repairingName;
    this.set({ isRepairing: false, repairingName: null });
    if (name) {
      this.set((s) => ({ downloadProgress: { ...s.downloadProgress, [name]: 100 } }));
      this.notice('success', 'notice.repair_done', { name });
    }
    this.scheduleFolderScan();
  }

  private onRepairFailed(payload: unknown): void {
    const p = (payload ?? {}) as { name?: unknown; error?: unknown };
    const name = typeof p.name === 'string' ? p.name : (this.state.repairingName ?? '');
    this.set({ isRepairing: false, repairingName: null });
    this.notice('error', 'notice.repair_failed', { name, reason: String(p.error ?? '') });
    this.scheduleFolderScan();
  }

  /** The nicknames of an entry's owners, as the transfer row names them. */
  private friendsOf(entry: LibraryEntry): string[] {
    return entry.owners.map(ownerLabel);
  }

  /**
   * Downloads the named remote files one after another, verifying each, then
   * rescans. Each file is a row of the transfers panel; the batch can be
   * cancelled, and only one batch runs at a time.
   */
  async runDownloads(names: string[]): Promise<void> {
    if (this.state.batch || this.state.isSyncing) return;
    const game = this.state.activeGame;
    const entries = this.modFiles();
    this.env.askToNotify();
    // Rows first, so the whole batch shows (size and count) before it starts.
    const planned: PlannedDownload[] = [];
    for (const name of names) {
      const entry = entries.find((e) => e.state === 'remote' && e.name === name);
      if (!entry) continue;
      const id = `t${++this.nextTransfer}`;
      const peerIds = entry.owners.map(ownerPeerId);
      planned.push({ id, name, peerIds, hash: entry.hash });
      this.book.put({
        id,
        name,
        game,
        friends: this.friendsOf(entry),
        bytesDone: 0,
        bytesTotal: entry.size,
        speed: 0,
        state: 'queued',
        ours: true,
        peerIds,
        hash: entry.hash,
      });
    }
    this.set({ isSyncing: true, batch: { ids: planned.map((p) => p.id), cancelling: false } });
    this.addText('common.sync_start_log', 'info', { count: names.length });
    const tally = await this.runBatch(game, planned);
    this.addLog(`[SYNC] DONE: ${tally.ok} OK, ${tally.failed} ERR`, tally.ok > 0 ? 'success' : 'info');
    this.finishBatch(tally);
    this.set({ isSyncing: false, batch: null, selectedFiles: [] });
    await this.scanMods(this.state.activeGame);
  }

  /** Runs a failed or cancelled download of this page again, as a batch of one. */
  async retryTransfer(id: string): Promise<void> {
    const old = this.book.get(id);
    if (!old || !old.ours || (old.state !== 'failed' && old.state !== 'cancelled')) return;
    if (this.state.batch || this.state.isSyncing) return;
    const game = old.game;
    // Who offers the file now (friends may have come or gone since); when
    // nobody lists it, the friends asked the last time are asked again.
    const entry =
      game === this.state.scanTarget
        ? this.modFiles().find((e) => e.state === 'remote' && e.name === old.name && e.owners.length > 0)
        : undefined;
    const retry: PlannedDownload = entry
      ? { id, name: old.name, peerIds: entry.owners.map(ownerPeerId), hash: entry.hash }
      : { id, name: old.name, peerIds: old.peerIds, hash: old.hash };
    this.book.put({
      ...old,
      state: 'queued',
      error: undefined,
      errorKey: undefined,
      bytesDone: 0,
      speed: 0,
      friends: entry ? this.friendsOf(entry) : old.friends,
      peerIds: retry.peerIds,
      hash: retry.hash,
    });
    this.set({ isSyncing: true, batch: { ids: [id], cancelling: false } });
    this.addText('common.sync_start_log', 'info', { count: 1 });
    const tally = await this.runBatch(game, [retry]);
    this.addLog(`[SYNC] DONE: ${tally.ok} OK, ${tally.failed} ERR`, tally.ok > 0 ? 'success' : 'info');
    this.finishBatch(tally);
    this.set({ isSyncing: false, batch: null });
    await this.scanMods(this.state.activeGame);
  }

  private async runBatch(game: Game, planned: PlannedDownload[]): Promise<{ ok: number; failed: number; cancelled: number }> {
    const folder = gameFolder(this.state.config, game);
    const tally = { ok: 0, failed: 0, cancelled: 0 };
    // A download that stopped short leaves its part file, which the list
    // shows as "partial" from the next scan on, not a frozen percentage.
    const forgetProgress = (name: string) =>
      this.set((s) => {
        if (!(name in s.downloadProgress)) return null;
        const downloadProgress = { ...s.downloadProgress };
        delete downloadProgress[name];
        return { downloadProgress };
      });
    // A reason is the engine's text, or one of the page's own (by key, so it follows the language).
    const fail = (id: string, name: string, reason: { error: string } | { errorKey: string }) => {
      this.book.change(id, { state: 'failed', ...reason });
      tally.failed++;
      forgetProgress(name);
      if ('error' in reason) this.notice('error', 'notice.download_failed', { name, reason: reason.error });
      else this.notice('error', reason.errorKey === 'transfers.no_source' ? 'notice.download_no_source' : 'notice.download_corrupt', { name });
    };
    for (const { id, name, peerIds: sources, hash } of planned) {
      if (this.state.batch?.cancelling) {
        this.book.change(id, { state: 'cancelled' });
        tally.cancelled++;
        continue;
      }
      if (sources.length === 0) {
        this.addLog(`[P2P] ERR: ${name}`, 'error');
        fail(id, name, { errorKey: 'transfers.no_source' });
        continue;
      }
      this.addLog(`[P2P] Sync: ${name} (${sources.length} sources)`, 'info');
      const attempt = (this.attempts.get(id) ?? 0) + 1;
      this.attempts.set(id, attempt);
      const downloadId = attempt === 1 ? id : `${id}.${attempt}`;
      this.attemptOf.set(downloadId, id);
      this.book.change(id, { state: 'running' });
      try {
        await this.bridge.invoke('download_p2p', { peerIds: sources, game, filename: name, downloadId });
        this.book.change(id, { state: 'verifying', bytesDone: this.book.get(id)!.bytesTotal });
        this.addText('common.verifying_log', 'info', { name });
        const good = await this.bridge.invoke<boolean>('verify_file_hash', { path: `${folder}/${name}`, expectedHash: hash });
        // However it ended, the file is whole on disk or not there at all: no half percentage stays.
        this.set((s) => ({ downloadProgress: { ...s.downloadProgress, [name]: 100 } }));
        if (good === true) {
          this.addText('common.integrity_ok_log', 'success', { name });
          this.book.change(id, { state: 'done' });
          tally.ok++;
        } else {
          this.addText('common.integrity_fail_log', 'error', { name });
          fail(id, name, { errorKey: 'transfers.corrupt' });
        }
      } catch (e) {
        const error = errorText(e);
        this.addLog(`[P2P] ERR ${name}: ${error}`, 'error');
        if (error.startsWith(CANCELLED_PREFIX)) {
          this.book.change(id, { state: 'cancelled' });
          tally.cancelled++;
          forgetProgress(name);
        } else {
          fail(id, name, { error });
        }
      }
    }
    return tally;
  }

  /** The batch's result as a toast (and a notification when the player looks elsewhere). */
  private finishBatch(tally: { ok: number; failed: number; cancelled: number }): void {
    const vars = { ok: tally.ok, failed: tally.failed + tally.cancelled };
    const key =
      tally.cancelled > 0 ? 'notice.batch_cancelled' : tally.failed > 0 ? 'notice.batch_failed' : 'notice.batch_done';
    this.notice(tally.failed + tally.cancelled > 0 ? 'error' : 'success', key, vars);
    this.notifyAway('Kalvreth', this.t(key, vars));
  }

  /**
   * Stops the running batch: the file in progress ends after its blocks in
   * flight (its part file stays); the queued ones are not started.
   */
  cancelBatch(): void {
    const batch = this.state.batch;
    if (!batch || batch.cancelling) return;
    this.set({ batch: { ...batch, cancelling: true } });
    for (const id of batch.ids) {
      if (this.book.get(id)?.state !== 'running') continue;
      const attempt = this.attempts.get(id) ?? 1;
      this.bridge.invoke('cancel_download', { downloadId: attempt === 1 ? id : `${id}.${attempt}` }).catch(() => undefined);
    }
  }

  /** Removes the rows of downloads that have ended. */
  clearFinishedTransfers(): void {
    this.book.removeWhere((t) => !isActive(t));
  }

  /** The progress of the running batch, for the action bar. */
  batchFigures() {
    const s = this.state;
    if (!s.batch) return null;
    const ids = new Set(s.batch.ids);
    const rows = s.transfers.filter((t) => ids.has(t.id));
    const running = rows.find((t) => t.state === 'running');
    return { ...batchFigures(rows), speed: running?.speed ?? 0, current: running?.name ?? null };
  }

  /** Why the sync buttons are disabled right now, or null when they are not. */
  syncBlockedReason(): string | null {
    const s = this.state;
    if (!s.engineReachable) return this.t('files.why_engine_down');
    if (s.batch || s.isSyncing) return this.t('files.why_batch_running');
    if (s.isRepairing) return this.t('files.why_repairing', { name: s.repairingName ?? '' });
    if (s.isLoading) return this.t('files.why_scanning');
    if (s.isP2PSyncing) return this.t('files.why_searching');
    return null;
  }

  /** How much of an unfinished file is there, in percent. */
  partialPercent(name: string): number | null {
    const part = this.state.partialFiles.find((p) => p.name === name);
    if (!part) return null;
    const offered = this.modFiles().find((e) => e.name === name && e.state === 'remote');
    return partialPercent(part, offered?.size);
  }

  syncSelection(): Promise<void> | undefined {
    const names = remoteNames(this.modFiles(), this.state.selectedFiles);
    return names.length > 0 ? this.runDownloads(names) : undefined;
  }

  syncAll(): Promise<void> | undefined {
    const names = remoteNames(this.modFiles());
    return names.length > 0 ? this.runDownloads(names) : undefined;
  }

  /** How much of the first selected file a friend's copy shares with ours, in percent. */
  async verifyDelta(): Promise<void> {
    const name = this.state.selectedFiles[0];
    if (name === undefined) return;
    const entry = this.modFiles().find((e) => e.state === 'remote' && e.name === name);
    if (!entry || entry.owners.length === 0) return;
    this.set({ isSyncing: true });
    try {
      const result = Number(
        await this.bridge.invoke('get_file_delta', { peerId: ownerPeerId(entry.owners[0]), game: this.state.activeGame, filename: name }),
      );
      this.addLog(`[FS] ${name}: ${result.toFixed(1)}%`, result === 100 ? 'success' : 'info');
    } catch (e) {
      this.addLog(`[FS] ERR: ${errorText(e)}`, 'error');
    }
    this.set({ isSyncing: false, selectedFiles: [] });
  }

  openDeleteDialog(): void {
    this.set({ deleteDialogOpen: true });
  }

  cancelDelete(): void {
    this.set({ deleteDialogOpen: false });
  }

  async confirmDelete(): Promise<void> {
    // A second click while the first deletion runs must not delete again.
    if (this.deleting) return;
    this.deleting = true;
    const deleted = await this.deleteFiles(this.state.activeGame, this.state.selectedFiles);
    this.set({ selectedFiles: [], deleteDialogOpen: false });
    this.deleting = false;
    if (deleted > 0) this.addLog(this.t('common.delete_complete_log', { count: deleted }), 'info');
  }

  /** Deletes the local files of these names (never remote entries); the number deleted, 0 when nothing was. */
  async deleteFiles(game: Game, names: readonly string[]): Promise<number> {
    const folder = gameFolder(this.state.config, game);
    const wanted = new Set(names);
    const paths = this.state.localFiles.filter((f) => wanted.has(f.name)).map((f) => `${folder}/${f.name}`);
    if (paths.length === 0) return 0;
    try {
      await this.bridge.invoke('delete_files_bulk', { paths });
    } catch (e) {
      this.addLog(`[FS] Delete failed: ${errorText(e)}`, 'error');
      return 0;
    }
    // Not awaited: asking friends can take a while and the dialog closes now.
    void this.scanMods(game);
    return paths.length;
  }

  restartSystem(): void {
    this.clearSelection();
    void this.scanMods(this.state.activeGame);
    this.addLog(this.t('common.manual_restart_log'), 'info');
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.env.setTimeout(resolve, ms));
  }
}

