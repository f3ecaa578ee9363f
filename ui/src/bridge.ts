// The page's only way to the engine: invoke a command, listen to events, pick
// a folder, open a link. Two transports, chosen once at start-up: the desktop
// window's WebKit message channel, or kalvreth-node's HTTP + Server-Sent
// Events API. Views never know which one runs.

export type EventHandler = (payload: unknown) => void;
export type Unsubscribe = () => void;
export type Args = Record<string, unknown>;
/** Told whether the engine can be reached, each time that changes. */
export type ConnectionHandler = (reachable: boolean) => void;

export interface Bridge {
  readonly kind: 'desktop' | 'web';
  /** Resolves with the command's result; rejects with the engine's error text, unchanged. */
  invoke<T = unknown>(command: string, args?: Args): Promise<T>;
  listen(event: string, handler: EventHandler): Unsubscribe;
  /** Reports the engine going away and coming back (the desktop window's engine never goes). */
  onConnection(handler: ConnectionHandler): Unsubscribe;
  /** A folder chosen by the user (the picker opens at `start` when given), or null when cancelled; rejects with an error text. */
  pickDirectory(title: string, start?: string): Promise<string | null>;
  openUrl(url: string): void;
}

/** The answer of the node-only command list_directories. */
export interface FolderListing {
  path: string;
  parent: string | null;
  folders: string[];
}

/** Shows an in-page folder browser (browsers have no native picker that yields a path). */
export type FolderBrowserPresenter = (
  title: string,
  list: (path: string) => Promise<FolderListing>,
  start?: string,
) => Promise<string | null>;

/** Turns any rejection into the text the page logs. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** Calls each handler of an event; one failing handler does not keep the others from running. */
class HandlerTable {
  private readonly handlers = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): { first: boolean; remove: () => boolean } {
    let set = this.handlers.get(event);
    const first = !set;
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return {
      first,
      remove: () => {
        set!.delete(handler);
        if (set!.size > 0) return false;
        this.handlers.delete(event);
        return true;
      },
    };
  }

  emit(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`[UI] Handler of ${event} failed:`, e);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Desktop window (WebKitGTK): postMessage({id, cmd, args}) answers {ok, value};
// the host delivers events by calling window.__kalvrethEmit(name, payload).

export interface WebkitHandler {
  postMessage(message: { id: number; cmd: string; args: Args }): Promise<unknown>;
}

export interface DesktopWindow {
  webkit?: { messageHandlers?: { kalvreth?: WebkitHandler } };
  __kalvrethEmit?: (name: string, payload: unknown) => void;
}

interface Reply {
  ok: boolean;
  value: unknown;
}

function readReply(raw: unknown, cmd: string): Reply {
  // The host may hand the reply over as an object or as its JSON text.
  let reply = raw;
  if (typeof reply === 'string') {
    try {
      reply = JSON.parse(reply);
    } catch {
      throw `[UI] Unreadable reply to ${cmd}: ${raw}`;
    }
  }
  if (typeof reply !== 'object' || reply === null || typeof (reply as Reply).ok !== 'boolean') {
    throw `[UI] Unreadable reply to ${cmd}: ${JSON.stringify(raw)}`;
  }
  return reply as Reply;
}

export function createDesktopBridge(win: DesktopWindow): Bridge {
  const handler = win.webkit?.messageHandlers?.kalvreth;
  if (!handler) throw new Error('[UI] The window has no kalvreth message handler');
  const table = new HandlerTable();
  let nextId = 1;
  win.__kalvrethEmit = (name, payload) => table.emit(name, payload);

  async function send(cmd: string, args: Args): Promise<unknown> {
    let raw: unknown;
    try {
      raw = await handler!.postMessage({ id: nextId++, cmd, args });
    } catch (e) {
      throw `[UI] ${cmd} could not reach the engine: ${errorText(e)}`;
    }
    const reply = readReply(raw, cmd);
    if (!reply.ok) throw typeof reply.value === 'string' ? reply.value : errorText(reply.value);
    return reply.value;
  }

  return {
    kind: 'desktop',
    invoke: <T>(command: string, args: Args = {}) => send(command, args) as Promise<T>,
    // The engine runs in the window's own process: while the page runs, so does it.
    onConnection: () => () => undefined,
    listen(event, fn) {
      const entry = table.add(event, fn);
      return () => void entry.remove();
    },
    async pickDirectory(title, start = '') {
      const value = await send('__pick_directory', { title, start });
      return typeof value === 'string' && value !== '' ? value : null;
    },
    openUrl(url) {
      send('__open_url', { url }).catch((e) => console.error('[UI] Open link failed:', e));
    },
  };
}

// ---------------------------------------------------------------------------
// kalvreth-node: POST /api/invoke/<command> with a bearer token; events from
// one EventSource on /api/events (which cannot send headers, so the token
// travels in the query).

export type FetchLike = (url: string, init: { method: string; headers: Record<string, string>; body: string }) => Promise<{
  status: number;
  statusText?: string;
  text(): Promise<string>;
}>;

export interface EventSourceLike {
  addEventListener(type: string, listener: (e: { data?: unknown }) => void): void;
  removeEventListener(type: string, listener: (e: { data?: unknown }) => void): void;
  close(): void;
  /** 0 connecting, 1 open, 2 closed for good (EventSource.readyState). */
  readonly readyState?: number;
}

export interface WebDeps {
  token: string;
  fetch: FetchLike;
  openEventSource: (url: string) => EventSourceLike;
  openWindow: (url: string) => void;
  presentFolderBrowser: FolderBrowserPresenter;
  /** Timers, so tests can run the reconnection on a fake clock. */
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (id: unknown) => void;
}

/**
 * How long the event stream may be broken before the engine counts as gone:
 * the server drops a client that falls behind, and the browser reconnects
 * within a few seconds, which is no reason to alarm the player. A command
 * that cannot reach the engine tells at once.
 */
export const STREAM_GRACE_MS = 6000;
/** A stream the browser gave up on (an error status while the engine restarted) is opened again after this. */
export const STREAM_REOPEN_MS = 3000;

/** The JSON string in a body, or null when the body is something else. */
function jsonString(body: string): string | null {
  try {
    const value = JSON.parse(body);
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

export function createWebBridge(deps: WebDeps): Bridge {
  const table = new HandlerTable();
  let source: EventSourceLike | null = null;
  const sourceListeners = new Map<string, (e: { data?: unknown }) => void>();
  const later = deps.setTimeout ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
  const cancel = deps.clearTimeout ?? ((id: unknown) => clearTimeout(id as ReturnType<typeof setTimeout>));

  // Whether the engine answers: a command that reaches it, or the event
  // stream opening, says yes; a command that cannot reach it, or a stream
  // broken for longer than the grace, says no.
  const watchers = new Set<ConnectionHandler>();
  let reachable = true;
  let graceTimer: unknown = null;
  let reopenTimer: unknown = null;
  const setReachable = (up: boolean) => {
    if (up && graceTimer !== null) {
      cancel(graceTimer);
      graceTimer = null;
    }
    if (up === reachable) return;
    reachable = up;
    for (const watcher of [...watchers]) watcher(up);
  };
  const onStreamOpen = () => setReachable(true);
  const onStreamError = () => {
    if (graceTimer === null) {
      graceTimer = later(() => {
        graceTimer = null;
        setReachable(false);
      }, STREAM_GRACE_MS);
    }
    // A stream closed for good is opened again, with every listener.
    if (source && source.readyState === 2 && reopenTimer === null) {
      reopenTimer = later(() => {
        reopenTimer = null;
        if (!source || source.readyState !== 2) return;
        detachSource();
        if (sourceListeners.size > 0) ensureSource();
      }, STREAM_REOPEN_MS);
    }
  };

  function detachSource(): void {
    if (!source) return;
    source.removeEventListener('open', onStreamOpen);
    source.removeEventListener('error', onStreamError);
    for (const [event, listener] of sourceListeners) source.removeEventListener(event, listener);
    source.close();
    source = null;
  }

  async function invoke<T>(command: string, args: Args = {}): Promise<T> {
    let response: Awaited<ReturnType<FetchLike>>;
    let body: string;
    try {
      response = await deps.fetch(`/api/invoke/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${deps.token}` },
        body: JSON.stringify(args),
      });
      body = await response.text();
    } catch (e) {
      setReachable(false);
      throw `[UI] The engine cannot be reached: ${errorText(e)}`;
    }
    setReachable(true);
    if (response.status === 200) {
      try {
        return (body === '' ? null : JSON.parse(body)) as T;
      } catch {
        throw `[UI] Unreadable answer to ${command}: ${body.slice(0, 200)}`;
      }
    }
    // 400 carries the command's error text as a JSON string; the server's own
    // refusals (401, 403, 413, 503) use the same form.
    const text = jsonString(body);
    if (response.status === 400) throw text ?? body;
    const reason = text ?? (response.statusText || 'no reason given');
    throw `[UI] HTTP ${response.status} from ${command}: ${reason}`;
  }

  function ensureSource(): EventSourceLike {
    if (!source) {
      source = deps.openEventSource(`/api/events?token=${encodeURIComponent(deps.token)}`);
      source.addEventListener('open', onStreamOpen);
      source.addEventListener('error', onStreamError);
      for (const [event, listener] of sourceListeners) source.addEventListener(event, listener);
    }
    return source;
  }

  return {
    kind: 'web',
    invoke,
    listen(event, fn) {
      const entry = table.add(event, fn);
      if (entry.first) {
        const listener = (e: { data?: unknown }) => {
          let payload: unknown;
          try {
            payload = JSON.parse(String(e.data));
          } catch {
            console.error(`[UI] Event ${event} with unreadable data:`, e.data);
            return;
          }
          table.emit(event, payload);
        };
        const opened = source !== null;
        sourceListeners.set(event, listener);
        // A new stream picks up every listener itself.
        if (opened) source!.addEventListener(event, listener);
        else ensureSource();
      }
      return () => {
        if (!entry.remove()) return;
        const listener = sourceListeners.get(event);
        sourceListeners.delete(event);
        if (source && listener) source.removeEventListener(event, listener);
        // The last listener gone (the page is going away): end the stream.
        if (source && sourceListeners.size === 0) {
          detachSource();
          if (graceTimer !== null) cancel(graceTimer);
          if (reopenTimer !== null) cancel(reopenTimer);
          graceTimer = reopenTimer = null;
        }
      };
    },
    onConnection(handler) {
      watchers.add(handler);
      return () => void watchers.delete(handler);
    },
    pickDirectory(title, start) {
      return deps.presentFolderBrowser(title, (path) => invoke<FolderListing>('list_directories', { path }), start);
    },
    openUrl(url) {
      deps.openWindow(url);
    },
  };
}

/** The transport for this page: the desktop window's channel when it exists, else the web API. */
export function detectBridge(win: Window & DesktopWindow, presentFolderBrowser: FolderBrowserPresenter): Bridge {
  if (win.webkit?.messageHandlers?.kalvreth) return createDesktopBridge(win);
  const token = new URLSearchParams(win.location.search).get('token') ?? '';
  return createWebBridge({
    token,
    fetch: (url, init) => fetch(url, init),
    openEventSource: (url) => new EventSource(url) as unknown as EventSourceLike,
    openWindow: (url) => void win.open(url, '_blank', 'noopener'),
    presentFolderBrowser,
  });
}
