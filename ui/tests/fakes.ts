// Test doubles for the controller: a scripted bridge and an environment on
// Vitest's fake clock.
import { vi } from 'vitest';
import type { Args, Bridge, EventHandler } from '../src/bridge';
import { AppController, type Env } from '../src/state/app';
import type { Config } from '../src/types';

export type Handler = (args: Args) => unknown;

/** Answers commands from a table; an unknown command is refused the way the engine refuses it. */
export class FakeBridge implements Bridge {
  readonly kind = 'web' as const;
  calls: Array<[string, Args]> = [];
  handlers: Record<string, Handler> = {};
  private listeners = new Map<string, Set<EventHandler>>();
  pickDirectory = vi.fn(async (_title: string, _start?: string): Promise<string | null> => null);
  openUrl = vi.fn();

  async invoke<T>(command: string, args: Args = {}): Promise<T> {
    this.calls.push([command, args]);
    const handler = this.handlers[command];
    if (!handler) throw `Command ${command} not allowed by ACL`;
    return (await handler(args)) as T;
  }

  listen(event: string, handler: EventHandler) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(handler);
    return () => void this.listeners.get(event)!.delete(handler);
  }

  emit(event: string, payload: unknown = null) {
    for (const h of this.listeners.get(event) ?? []) h(payload);
  }

  private connectionWatchers = new Set<(up: boolean) => void>();
  onConnection(handler: (up: boolean) => void) {
    this.connectionWatchers.add(handler);
    return () => void this.connectionWatchers.delete(handler);
  }

  /** The engine going away (false) or coming back (true). */
  setReachable(up: boolean) {
    for (const h of this.connectionWatchers) h(up);
  }

  listenerCount(): number {
    return [...this.listeners.values()].reduce((n, s) => n + s.size, 0) + this.connectionWatchers.size;
  }

  /** The names of the commands called, in order. */
  names(): string[] {
    return this.calls.map(([c]) => c);
  }

  argsOf(command: string): Args[] {
    return this.calls.filter(([c]) => c === command).map(([, a]) => a);
  }
}

export function fakeEnv(overrides: Partial<Env> = {}): Env {
  return {
    now: () => Date.now(),
    timeOfDay: () => '12:00:00',
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (id) => clearInterval(id),
    siteUrl: '',
    fetchText: vi.fn(async () => ({ ok: false, text: async () => '' })),
    writeClipboard: vi.fn(async () => undefined),
    compare: (a, b) => (a < b ? -1 : a > b ? 1 : 0),
    console: { error: vi.fn() },
    notify: vi.fn(),
    askToNotify: vi.fn(),
    ...overrides,
  };
}

export const PEER = 'a'.repeat(64);

export const storedConfig = (over: Partial<Config> = {}): Config => ({
  local_peer_id: PEER,
  ats_path: '/mods/ats',
  ets2_path: '/mods/ets2',
  friends: [],
  blacklist: [],
  ignored_files: ['keep.txt'],
  friends_only: true,
  language: 'en',
  ...over,
});

/** A controller over a bridge that answers the start-up commands like a quiet engine. */
export function quietApp(config: Config = storedConfig(), env: Partial<Env> = {}) {
  const bridge = new FakeBridge();
  bridge.handlers = {
    get_config: () => config,
    save_config: () => null,
    update_watcher_paths: () => null,
    check_port_status: () => ({ port: 58364, active_port: 58364, is_available: true, owner_pid: null, owner_name: null }),
    get_chat_history: () => [],
    frontend_ready: () => null,
    list_mod_files: () => [],
    trigger_swarm_sync: () => null,
  };
  const app = new AppController(bridge, fakeEnv(env));
  return { app, bridge };
}

/** Lets pending promises and timers up to `ms` run. */
export const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

export const messages = (app: AppController) => app.state.logs.map((e) => e.message);
