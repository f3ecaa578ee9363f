import { describe, expect, it, vi } from 'vitest';
import {
  createDesktopBridge,
  createWebBridge,
  STREAM_GRACE_MS,
  STREAM_REOPEN_MS,
  type DesktopWindow,
  type EventSourceLike,
  type FetchLike,
  type WebDeps,
} from '../src/bridge';

/** Stands in for the browser's EventSource: records listeners, lets the test deliver frames. */
class FakeEventSource implements EventSourceLike {
  listeners = new Map<string, Set<(e: { data?: unknown }) => void>>();
  closed = false;
  readyState = 0;
  constructor(public url: string) {}
  addEventListener(type: string, fn: (e: { data?: unknown }) => void) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(fn);
  }
  removeEventListener(type: string, fn: (e: { data?: unknown }) => void) {
    this.listeners.get(type)?.delete(fn);
  }
  close() {
    this.closed = true;
  }
  deliver(type: string, data: string) {
    for (const fn of this.listeners.get(type) ?? []) fn({ data });
  }
  count(type: string) {
    return this.listeners.get(type)?.size ?? 0;
  }
}

function web(reply: (url: string, body: string) => { status: number; body: string; statusText?: string } | Error) {
  const calls: Array<{ url: string; headers: Record<string, string>; body: string }> = [];
  const sources: FakeEventSource[] = [];
  const fetch: FetchLike = async (url, init) => {
    calls.push({ url, headers: init.headers, body: init.body });
    const r = reply(url, init.body);
    if (r instanceof Error) throw r;
    return { status: r.status, statusText: r.statusText, text: async () => r.body };
  };
  const deps: WebDeps = {
    token: 'tok/en+1',
    fetch,
    openEventSource: (url) => {
      const s = new FakeEventSource(url);
      sources.push(s);
      return s;
    },
    openWindow: vi.fn(),
    presentFolderBrowser: vi.fn(async () => '/picked'),
  };
  return { bridge: createWebBridge(deps), calls, sources, deps };
}

describe('web transport: invoke', () => {
  it('posts the arguments with the bearer token and returns the JSON result', async () => {
    const { bridge, calls } = web(() => ({ status: 200, body: '[{"name":"a.scs"}]' }));
    await expect(bridge.invoke('list_mod_files', { game: 'ATS' })).resolves.toEqual([{ name: 'a.scs' }]);
    expect(calls).toEqual([
      {
        url: '/api/invoke/list_mod_files',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok/en+1' },
        body: '{"game":"ATS"}',
      },
    ]);
  });

  it.each<[string, { status: number; body: string; statusText?: string } | Error, unknown, 'resolves' | 'rejects']>([
    ['null result', { status: 200, body: 'null' }, null, 'resolves'],
    ['empty body', { status: 200, body: '' }, null, 'resolves'],
    ['number result', { status: 200, body: '99.5' }, 99.5, 'resolves'],
    ['error text passes unchanged', { status: 400, body: '"[P2P] Node not initialized"' }, '[P2P] Node not initialized', 'rejects'],
    ['ACL refusal', { status: 400, body: '"Command get_network_stats not allowed by ACL"' }, 'Command get_network_stats not allowed by ACL', 'rejects'],
    ['400 that is not a JSON string', { status: 400, body: 'plain' }, 'plain', 'rejects'],
    ['server refusal with its text', { status: 401, body: '"[SYS] Access token missing or wrong"' }, '[UI] HTTP 401 from cmd: [SYS] Access token missing or wrong', 'rejects'],
    ['server failure without text', { status: 502, body: '<html>', statusText: 'Bad Gateway' }, '[UI] HTTP 502 from cmd: Bad Gateway', 'rejects'],
    ['unreadable success', { status: 200, body: '{oops' }, '[UI] Unreadable answer to cmd: {oops', 'rejects'],
    ['network failure', new TypeError('Failed to fetch'), '[UI] The engine cannot be reached: Failed to fetch', 'rejects'],
  ])('%s', async (_, reply, expected, outcome) => {
    const { bridge } = web(() => reply);
    if (outcome === 'resolves') await expect(bridge.invoke('cmd')).resolves.toEqual(expected);
    else await expect(bridge.invoke('cmd')).rejects.toBe(expected);
  });

  it('sends an empty object when a command has no arguments and escapes the name', async () => {
    const { bridge, calls } = web(() => ({ status: 200, body: 'null' }));
    await bridge.invoke('we ird/name');
    expect(calls[0].url).toBe('/api/invoke/we%20ird%2Fname');
    expect(calls[0].body).toBe('{}');
  });
});

describe('web transport: events', () => {
  it('opens one stream with the token in the query and hands parsed payloads to every listener', () => {
    const { bridge, sources } = web(() => ({ status: 200, body: 'null' }));
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const a: unknown[] = [];
    const b: unknown[] = [];
    bridge.listen('engine-log', (p) => a.push(p));
    bridge.listen('engine-log', (p) => b.push(p));
    bridge.listen('p2p-heartbeat', (p) => b.push(p));
    expect(sources).toHaveLength(1);
    expect(sources[0].url).toBe('/api/events?token=tok%2Fen%2B1');
    // One stream listener per event name, however many page listeners.
    expect(sources[0].count('engine-log')).toBe(1);
    sources[0].deliver('engine-log', '{"message":"m","log_type":"info","timestamp":"t"}');
    sources[0].deliver('p2p-heartbeat', '[["x",true]]');
    sources[0].deliver('engine-log', 'not json');
    expect(a).toEqual([{ message: 'm', log_type: 'info', timestamp: 't' }]);
    expect(b).toEqual([{ message: 'm', log_type: 'info', timestamp: 't' }, [['x', true]]]);
    expect(error).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });

  it('keeps the other listeners running when one throws, and closes the stream after the last unsubscribe', () => {
    const { bridge, sources } = web(() => ({ status: 200, body: 'null' }));
    const got: unknown[] = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const off1 = bridge.listen('integrity-repair-start', () => {
      throw new Error('boom');
    });
    const off2 = bridge.listen('integrity-repair-start', (p) => got.push(p));
    sources[0].deliver('integrity-repair-start', '"a.scs"');
    expect(got).toEqual(['a.scs']);
    off1();
    expect(sources[0].count('integrity-repair-start')).toBe(1);
    off2();
    expect(sources[0].count('integrity-repair-start')).toBe(0);
    expect(sources[0].closed).toBe(true);
    error.mockRestore();
  });

  it('picks folders through the in-page browser fed by list_directories, and opens links in a new window', async () => {
    const { bridge, calls, deps } = web(() => ({ status: 200, body: '{"path":"/h","parent":"/","folders":["a"]}' }));
    await expect(bridge.pickDirectory('TITLE', '/start')).resolves.toBe('/picked');
    const [title, list, start] = (deps.presentFolderBrowser as ReturnType<typeof vi.fn>).mock.calls[0];
    expect([title, start]).toEqual(['TITLE', '/start']);
    await expect(list('/h')).resolves.toEqual({ path: '/h', parent: '/', folders: ['a'] });
    expect(calls[0]).toMatchObject({ url: '/api/invoke/list_directories', body: '{"path":"/h"}' });
    bridge.openUrl('https://example.org/');
    expect(deps.openWindow).toHaveBeenCalledWith('https://example.org/');
  });
});

describe('web transport: whether the engine can be reached', () => {
  it('tells at once when a command cannot reach the engine, and when one does again', async () => {
    let down = true;
    const { bridge } = web(() => (down ? new TypeError('Failed to fetch') : { status: 200, body: 'null' }));
    const seen: boolean[] = [];
    bridge.onConnection((up) => seen.push(up));
    await expect(bridge.invoke('cmd')).rejects.toBe('[UI] The engine cannot be reached: Failed to fetch');
    await expect(bridge.invoke('cmd')).rejects.toMatch(/cannot be reached/);
    down = false;
    await bridge.invoke('cmd');
    // Only the changes are told.
    expect(seen).toEqual([false, true]);
  });

  it('counts a broken event stream only after the grace, and opens a stream that gave up again', () => {
    vi.useFakeTimers();
    try {
      const { bridge, sources } = web(() => ({ status: 200, body: 'null' }));
      const seen: boolean[] = [];
      bridge.onConnection((up) => seen.push(up));
      const got: unknown[] = [];
      bridge.listen('engine-log', (p) => got.push(p));
      const first = sources[0];
      // Dropped and back within the grace: nothing to tell.
      first.deliver('error', '');
      vi.advanceTimersByTime(STREAM_GRACE_MS - 1);
      first.deliver('open', '');
      vi.advanceTimersByTime(STREAM_GRACE_MS);
      expect(seen).toEqual([]);
      // Broken for longer: the engine is gone.
      first.readyState = 2;
      first.deliver('error', '');
      vi.advanceTimersByTime(STREAM_REOPEN_MS);
      // A stream the browser gave up on is replaced, with every listener.
      expect(first.closed).toBe(true);
      expect(sources).toHaveLength(2);
      expect(sources[1].count('engine-log')).toBe(1);
      vi.advanceTimersByTime(STREAM_GRACE_MS);
      expect(seen).toEqual([false]);
      sources[1].deliver('open', '');
      sources[1].deliver('engine-log', '{"message":"back"}');
      expect(seen).toEqual([false, true]);
      expect(got).toEqual([{ message: 'back' }]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('desktop transport', () => {
  function desktop(answer: (msg: { id: number; cmd: string; args: unknown }) => unknown) {
    const sent: Array<{ id: number; cmd: string; args: unknown }> = [];
    const win: DesktopWindow = {
      webkit: {
        messageHandlers: {
          kalvreth: {
            postMessage: async (msg) => {
              sent.push(msg);
              return answer(msg);
            },
          },
        },
      },
    };
    return { bridge: createDesktopBridge(win), sent, win };
  }

  it('sends {id, cmd, args} with fresh ids and unwraps {ok, value}', async () => {
    const { bridge, sent } = desktop((m) => ({ ok: true, value: m.cmd === 'get_config' ? { language: 'en' } : null }));
    await expect(bridge.invoke('get_config')).resolves.toEqual({ language: 'en' });
    await expect(bridge.invoke('save_config', { config: {} })).resolves.toBeNull();
    expect(sent).toEqual([
      { id: 1, cmd: 'get_config', args: {} },
      { id: 2, cmd: 'save_config', args: { config: {} } },
    ]);
  });

  it.each<[string, unknown, string]>([
    ['error text unchanged', { ok: false, value: '[FS] Game is running. Blocked deletion.' }, '[FS] Game is running. Blocked deletion.'],
    ['reply given as JSON text', '{"ok":false,"value":"[P2P] No active sources."}', '[P2P] No active sources.'],
    ['reply without ok', { value: 1 }, '[UI] Unreadable reply to cmd: {"value":1}'],
    ['no reply', undefined, '[UI] Unreadable reply to cmd: undefined'],
  ])('rejects: %s', async (_, reply, text) => {
    const { bridge } = desktop(() => reply);
    await expect(bridge.invoke('cmd')).rejects.toBe(text);
  });

  it('delivers events the host emits through window.__kalvrethEmit', () => {
    const { bridge, win } = desktop(() => ({ ok: true, value: null }));
    const got: unknown[] = [];
    const off = bridge.listen('download-progress', (p) => got.push(p));
    win.__kalvrethEmit!('download-progress', { filename: 'a', progress: 5 });
    win.__kalvrethEmit!('other-event', 1);
    off();
    win.__kalvrethEmit!('download-progress', { filename: 'a', progress: 6 });
    expect(got).toEqual([{ filename: 'a', progress: 5 }]);
  });

  it('uses the host for the folder picker and links', async () => {
    const { bridge, sent } = desktop((m) =>
      m.cmd === '__pick_directory' ? { ok: true, value: (m.args as { start: string }).start === '' ? null : '/chosen' } : { ok: true, value: null },
    );
    await expect(bridge.pickDirectory('T', '/old')).resolves.toBe('/chosen');
    await expect(bridge.pickDirectory('T')).resolves.toBeNull();
    bridge.openUrl('https://example.org/x');
    await Promise.resolve();
    expect(sent.map((m) => [m.cmd, m.args])).toEqual([
      ['__pick_directory', { title: 'T', start: '/old' }],
      ['__pick_directory', { title: 'T', start: '' }],
      ['__open_url', { url: 'https://example.org/x' }],
    ]);
  });

  it('reports a picker failure as its text', async () => {
    const { bridge } = desktop(() => ({ ok: false, value: 'GTK said no' }));
    await expect(bridge.pickDirectory('T')).rejects.toBe('GTK said no');
  });
});
