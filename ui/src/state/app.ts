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
  mergeLibrary,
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
import { statusLine } from '../logic/status';
import { ProgressThrottle } from '../logic/throttle';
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
  type PortStatus,
  type View,
} from '../types';
import { memoize, Store } from './store';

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
}

export function browserEnv(siteUrl: string): Env {
  // One formatter for all lines: toLocaleTimeString builds a new one per call.
  const clock = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit', second: '2-digit' });
  return {
    now: () => Date.now(),
    timeOfDay: () => clock.format(new Date()),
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
  };
}

export const CONFIG_RETRY_MS = 2000;
export const STATS_POLL_MS = 2000;
export const P2P_SEARCH_HOLD_MS = 5000;
export const FOLDER_SETTLE_MS = 300;
export const UPDATE_TIMEOUT_MS = 8000;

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

  constructor(
    private readonly bridge: Bridge,
    private readonly env: Env,
  ) {}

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
    on('integrity-repair-start', () => this.set({ isRepairing: true }));
    on('integrity-repair-finished', () => {
      this.set({ isRepairing: false });
      this.scheduleFolderScan();
    });
    on('download-progress', (p) => this.onProgress(p));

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
    };
  }

  /** Runs once per page: update check, welcome line, chat history, then tells the engine the page is ready. */
  async startupChain(): Promise<void> {
    await this.checkUpdates();
    this.addLog(`${this.t('common.welcome')} v${APP_VERSION}`, 'success');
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
    this.set((s) => ({ logs: [...s.logs, entry] }));
  }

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
    this.setConfig(config);
    try {
      await this.bridge.invoke('save_config', { config });
      await this.bridge.invoke('update_watcher_paths', { paths: [config.ats_path, config.ets2_path] });
      return true;
    } catch (e) {
      this.addLog(`[CONFIG] Save failed: ${errorText(e)}`, 'error');
      return false;
    }
  }

  openConfigFolder(): void {
    this.bridge.invoke('open_config_folder').catch(() => undefined);
  }

  async copyPeerId(): Promise<void> {
    try {
      await this.env.writeClipboard(this.state.config.local_peer_id);
      this.addLog(this.t('common.id_copied'), 'success');
    } catch {
      // A clipboard that refuses is not worth a line in the log.
    }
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
    this.set(view === 'chat' ? { view, hasUnreadMessages: false } : { view });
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
    this.setFriends(applyHeartbeat(this.state.config.friends, pairs));
  }

  sweepPresence(): void {
    const next = sweepPresence(this.state.config.friends, this.lastSeen, this.env.now());
    if (next) this.setFriends(next);
  }

  // ---- chat ---------------------------------------------------------------

  private onChatMessage(payload: unknown): void {
    const p = (payload ?? {}) as Partial<ChatPayload>;
    const sender = String(p.sender ?? '');
    this.addLog(`[@${sender}]: ${String(p.message ?? '')}`, 'success', sender, this.env.timeOfDay());
    const friends = markOnline(this.state.config.friends, sender);
    if (friends) this.setFriends(friends);
    if (this.state.view !== 'chat') this.set({ hasUnreadMessages: true });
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

  /** Shows the message at once and sends it without waiting; a failed send is not reported. */
  sendChat(peerId: string, text: string): boolean {
    if (text.trim() === '') return false;
    this.addLog(`${this.t('chat.sent_to')} @${peerId.slice(0, 6)}: ${text}`, 'info', peerId, undefined, true);
    this.bridge.invoke('send_chat', { peerId, nickname: OWN_CHAT_NICKNAME, message: text }).catch(() => undefined);
    return true;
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

  /** Local files and friends' files merged; recomputed only when an input changes. */
  modFiles(): LibraryEntry[] {
    const s = this.state;
    return this.merged(s.localFiles, s.peerInventories, s.config.friends);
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
    if (current()) this.set({ isLoading: false });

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
    const p = (payload ?? {}) as { filename?: unknown; progress?: unknown };
    const progress = Number(p.progress);
    if (typeof p.filename !== 'string' || Number.isNaN(progress)) return;
    if (!this.throttle.accept(progress, this.env.now())) return;
    this.set((s) => ({ downloadProgress: { ...s.downloadProgress, [p.filename as string]: progress } }));
  }

  /** Downloads the named remote files one after another, verifying each, then rescans. */
  async runDownloads(names: string[]): Promise<void> {
    const game = this.state.activeGame;
    const folder = gameFolder(this.state.config, game);
    const entries = this.modFiles();
    this.set({ isSyncing: true });
    this.addLog(this.t('common.sync_start_log', { count: names.length }), 'info');
    let ok = 0;
    let failed = 0;
    for (const name of names) {
      const entry = entries.find((e) => e.state === 'remote' && e.name === name);
      if (!entry) continue;
      const sources = entry.owners.map(ownerPeerId);
      if (sources.length === 0) {
        this.addLog(`[P2P] ERR: ${name}`, 'error');
        failed++;
        continue;
      }
      this.addLog(`[P2P] Sync: ${name} (${sources.length} sources)`, 'info');
      try {
        await this.bridge.invoke('download_p2p', { peerIds: sources, game, filename: name });
        this.addLog(this.t('common.verifying_log', { name }), 'info');
        const good = await this.bridge.invoke<boolean>('verify_file_hash', { path: `${folder}/${name}`, expectedHash: entry.hash });
        if (good === true) {
          this.addLog(this.t('common.integrity_ok_log', { name }), 'success');
          ok++;
        } else {
          this.addLog(this.t('common.integrity_fail_log', { name }), 'error');
          failed++;
        }
      } catch (e) {
        this.addLog(`[P2P] ERR ${name}: ${errorText(e)}`, 'error');
        failed++;
      }
    }
    this.addLog(`[SYNC] DONE: ${ok} OK, ${failed} ERR`, ok > 0 ? 'success' : 'info');
    this.set({ isSyncing: false, selectedFiles: [] });
    await this.scanMods(this.state.activeGame);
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

