// The page shell against a scripted engine: start-up order, update check,
// presence, chat, port diagnostics, folder picking.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { messages, PEER, quietApp, settle, storedConfig } from './fakes';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const BOB = { nickname: 'Bob', peer_id: 'b'.repeat(64) };
const ANA = { nickname: 'Ana', peer_id: 'c'.repeat(64) };

describe('start-up', () => {
  it('greets, loads the history and only then tells the engine it is ready', async () => {
    const { app, bridge } = quietApp(storedConfig({ language: 'es' }));
    let releaseHistory!: (v: unknown) => void;
    bridge.handlers.get_chat_history = () => new Promise((r) => (releaseHistory = r));
    const stop = app.start();
    await settle();
    expect(bridge.names()).not.toContain('frontend_ready');
    releaseHistory([{ sender: 'x', message: 'old', timestamp: '09:00:00', peer_id: 'x' }]);
    await settle();
    expect(bridge.names().filter((n) => n === 'frontend_ready')).toHaveLength(1);
    // The welcome line precedes the history; the first page start shows Spanish.
    expect(messages(app).slice(0, 2)).toEqual(['BIENVENIDO A Kalvreth v0.3.1', '[@x]: old']);
    stop();
    expect(bridge.listenerCount()).toBe(0);
  });

  it('writes a failed handshake and history only to the developer console', async () => {
    const error = vi.fn();
    const { app, bridge } = quietApp(storedConfig(), { console: { error } });
    bridge.handlers.frontend_ready = () => {
      throw 'nope';
    };
    bridge.handlers.get_chat_history = () => {
      throw 'unreadable';
    };
    await app.startupChain();
    expect(error.mock.calls).toEqual([
      ['[CHAT] History load failed:', 'unreadable'],
      ['[SYS] Handshake failed:', 'nope'],
    ]);
    // The configuration was never loaded here, so the page still speaks Spanish.
    expect(messages(app)).toEqual(['BIENVENIDO A Kalvreth v0.3.1']);
  });

  it('polls traffic every 2 s and ignores the refusal silently', async () => {
    const { app, bridge } = quietApp();
    const stop = app.start();
    await settle(6000);
    expect(bridge.argsOf('get_network_stats')).toHaveLength(3);
    expect(app.state.logs.filter((e) => e.type === 'error')).toEqual([]);
    stop();
  });
});

describe('update check', () => {
  it('makes no request at all without a site address', async () => {
    const fetchText = vi.fn();
    const { app } = quietApp(storedConfig(), { siteUrl: '', fetchText });
    await app.checkUpdates();
    expect(fetchText).not.toHaveBeenCalled();
    expect(app.state.hasUpdate).toBe(false);
  });

  it.each([
    [true, '0.3.10\n', true],
    [true, '0.3.1', false],
    [true, '0.3.1.0', false],
    [true, 'v1.0', false],
    [false, '9.9.9', false],
  ])('ok=%s body=%j -> update %s', async (ok, body, update) => {
    const fetchText = vi.fn(async () => ({ ok, text: async () => body }));
    const { app } = quietApp(storedConfig(), { siteUrl: 'https://example.org/', fetchText });
    await app.checkUpdates();
    expect(fetchText).toHaveBeenCalledWith('https://example.org/kalvreth/version', expect.any(Number));
    expect(app.state.hasUpdate).toBe(update);
    expect(messages(app)).toEqual(update ? [`[SYS] New version available: ${body.trim()}`] : []);
  });

  it('holds back frontend_ready until the check ends, and a failed check goes to the console', async () => {
    let fail!: (e: unknown) => void;
    const error = vi.fn();
    const fetchText = vi.fn(() => new Promise<never>((_, reject) => (fail = reject)));
    const { app, bridge } = quietApp(storedConfig(), { siteUrl: 'https://example.org', fetchText, console: { error } });
    const chain = app.startupChain();
    await settle();
    expect(bridge.names()).toEqual([]);
    fail(new Error('offline'));
    await chain;
    expect(bridge.names()).toEqual(['get_chat_history', 'frontend_ready']);
    expect(error).toHaveBeenCalledWith('[SYS] Update check failed:', expect.any(Error));
  });
});

describe('presence', () => {
  it('a friend whose heartbeats stop goes offline between 60 and 90 s later', async () => {
    const { app, bridge } = quietApp(storedConfig({ friends: [BOB, ANA] }));
    const stop = app.start();
    await settle();
    bridge.emit('p2p-heartbeat', [[BOB.peer_id, true]]);
    expect(app.state.config.friends.map((f) => [f.isOnline, f.isDirect])).toEqual([
      [true, true],
      [false, false],
    ]);
    await settle(60_000);
    expect(app.state.config.friends[0].isOnline).toBe(true);
    expect(app.statusLine().key).toBe('common.status_connected_single');
    await settle(30_000);
    expect(app.state.config.friends[0]).toMatchObject({ isOnline: false, isDirect: true });
    expect(app.statusLine().key).toBe('common.status_waiting');
    stop();
  });

  it('a chat message shows its sender online at once, marks unread outside the chat view', async () => {
    const { app, bridge } = quietApp(storedConfig({ friends: [BOB] }));
    const stop = app.start();
    await settle();
    bridge.emit('chat-message-received', { sender: BOB.peer_id, message: 'a]: b', timestamp: 'x', peer_id: BOB.peer_id });
    expect(app.state.config.friends[0].isOnline).toBe(true);
    expect(app.state.hasUnreadMessages).toBe(true);
    expect(app.state.logs.at(-1)).toEqual({ timestamp: '12:00:00', message: `[@${BOB.peer_id}]: a]: b`, type: 'success', peerId: BOB.peer_id, text: 'a]: b' });
    app.navigate('chat');
    expect(app.state.hasUnreadMessages).toBe(false);
    bridge.emit('chat-message-received', { sender: 'someone', message: 'hi' });
    expect(app.state.hasUnreadMessages).toBe(false);
    stop();
  });
});

describe('chat actions', () => {
  it.each([['   '], [''], ['\t\n']])('sending %j does nothing', async (text) => {
    const { app, bridge } = quietApp();
    await app.loadConfig();
    expect(app.sendChat(BOB.peer_id, text)).toBe(false);
    expect(bridge.names()).not.toContain('send_chat');
    expect(app.state.logs).toEqual([]);
  });

  it('shows the message at once, unchanged, and sends it without waiting', async () => {
    const { app, bridge } = quietApp();
    await app.loadConfig();
    bridge.handlers.send_chat = () => new Promise(() => undefined);
    expect(app.sendChat('abcdef123456', ' hi ')).toBe(true);
    expect(app.state.logs.at(-1)).toMatchObject({ message: 'Sent to @abcdef:  hi ', type: 'info', peerId: 'abcdef123456', outgoing: true });
    expect(bridge.argsOf('send_chat')).toEqual([{ peerId: 'abcdef123456', nickname: 'MÍ', message: ' hi ' }]);
  });

  it('adding an unknown peer makes it a friend named "+ ADD" and takes it off the blacklist', async () => {
    const stranger = '1234567890abcdef';
    const { app, bridge } = quietApp(storedConfig({ blacklist: [{ nickname: 'X', peer_id: stranger }, BOB] }));
    await app.loadConfig();
    await app.addFriendFromChat(stranger);
    const saved = bridge.argsOf('save_config')[0].config as ReturnType<typeof storedConfig>;
    expect(saved.friends).toEqual([{ nickname: '+ ADD', peer_id: stranger }]);
    expect(saved.blacklist).toEqual([BOB]);
    expect(saved.ignored_files).toEqual(['keep.txt']);
    expect(app.state.logs.at(-1)).toMatchObject({ message: '[CONFIG] User added: 12345678', type: 'success' });
    expect(app.channels().map((c) => c.nickname)).toEqual(['+ ADD']);
  });

  it('blocking moves the peer to the blacklist and logs even when the save fails', async () => {
    const { app, bridge } = quietApp(storedConfig({ friends: [BOB, ANA] }));
    await app.loadConfig();
    bridge.handlers.save_config = () => {
      throw 'read-only';
    };
    await app.blockFromChat(BOB.peer_id);
    expect(app.state.config.friends).toEqual([ANA]);
    expect(app.state.config.blacklist).toEqual([{ nickname: '+ BLOCK', peer_id: BOB.peer_id }]);
    expect(messages(app)).toEqual(['[CONFIG] Save failed: read-only', `[CONFIG] User blocked: ${BOB.peer_id.slice(0, 8)}`]);
  });
});

describe('port and folders', () => {
  it('frees the port and checks again; failures keep the last status', async () => {
    const { app, bridge } = quietApp();
    await app.checkPort();
    const first = app.state.portStatus;
    bridge.handlers.kill_port_process = () => null;
    await app.killProcess(42);
    expect(bridge.calls.slice(-2)).toEqual([
      ['kill_port_process', { pid: 42 }],
      ['check_port_status', { port: 58364 }],
    ]);
    bridge.handlers.kill_port_process = () => {
      throw '[NET] Security block: PID mismatch.';
    };
    bridge.handlers.check_port_status = () => {
      throw 'boom';
    };
    await app.killProcess(43);
    await app.checkPort();
    expect(messages(app)).toEqual(['[NET] Kill failed: [NET] Security block: PID mismatch.', '[NET] Check failed: boom']);
    expect(app.state.portStatus).toEqual(first);
  });

  it.each([
    ['a chosen folder is logged and returned', async () => '/home/u/ats', '/home/u/ats', ['[CONFIG] ATS Path: /home/u/ats']],
    ['a cancelled picker returns nothing', async () => null, null, []],
    ['a failing picker is logged', async () => Promise.reject('no dialog'), null, ['[CONFIG] Open failed: no dialog']],
  ])('%s', async (_, pick, result, lines) => {
    const { app, bridge } = quietApp();
    await app.loadConfig();
    bridge.pickDirectory.mockImplementation(pick as never);
    expect(await app.pickDirectory('ATS')).toBe(result);
    expect(bridge.pickDirectory).toHaveBeenCalledWith('SELECT ATS MOD FOLDER', '/mods/ats');
    expect(messages(app)).toEqual(lines);
  });

  it('copies the peer id and says so', async () => {
    const writeClipboard = vi.fn(async () => undefined);
    const { app } = quietApp(storedConfig(), { writeClipboard });
    await app.loadConfig();
    await app.copyPeerId();
    expect(writeClipboard).toHaveBeenCalledWith(PEER);
    expect(messages(app)).toEqual(['ID COPIED TO CLIPBOARD']);
  });
});
