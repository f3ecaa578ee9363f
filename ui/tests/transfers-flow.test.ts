// What the player sees of downloads and of the engine against a scripted
// engine: transfer rows with bytes, speed and state, cancel and retry, the
// toasts, progress that never sticks, unfinished files, the engine going
// away, notifications and the window title, and the friend's list asked for
// when the heartbeat first sees the friend.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Env } from '../src/state/app';
import type { ModFile, PartialFile } from '../src/types';
import { quietApp, settle, storedConfig } from './fakes';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const MiB = 1048576;
const mod = (name: string, size: number, hash: string): ModFile => ({ name, size, hash, state: 'local', owners: null, blocks: null });
const BOB = { nickname: 'Bob', peer_id: 'b'.repeat(64) };
const OFFERS = [mod('a.scs', 4 * MiB, 'ha'), mod('b.scs', 2 * MiB, 'hb')];
/** Bob's list, as it arrives after every scan. */
const announce = (bridge: ReturnType<typeof quietApp>['bridge']) =>
  bridge.emit('peer-inventory-ready', { game: 'ATS', peer_id: BOB.peer_id, files: OFFERS });

/** A loaded page on the file list, with Bob offering two files. */
async function withOffers(local: ModFile[] = [], env: Partial<Env> = {}) {
  const ctx = quietApp(storedConfig({ friends: [BOB] }), env);
  ctx.bridge.handlers.list_mod_files = () => local;
  const stop = ctx.app.start();
  await settle();
  announce(ctx.bridge);
  ctx.bridge.handlers.verify_file_hash = () => true;
  await settle(5000);
  return { ...ctx, stop };
}

/** A download_p2p that waits until the test ends it, reporting the id it was given. */
function heldDownloads(bridge: ReturnType<typeof quietApp>['bridge']) {
  const running: Array<{ args: Record<string, unknown>; finish: (error?: string) => void }> = [];
  bridge.handlers.download_p2p = (args) =>
    new Promise((resolve, reject) => running.push({ args, finish: (error) => (error ? reject(error) : resolve(null)) }));
  return running;
}

describe('transfers', () => {
  it('list the whole batch first, then move bytes, speed and state through completion', async () => {
    const { app, bridge, stop } = await withOffers();
    const running = heldDownloads(bridge);
    const batch = app.syncAll()!;
    await settle();
    expect(app.state.transfers.map((t) => [t.name, t.state, t.bytesTotal, t.friends])).toEqual([
      ['a.scs', 'running', 4 * MiB, ['Bob']],
      ['b.scs', 'queued', 2 * MiB, ['Bob']],
    ]);
    expect(running[0].args).toEqual({ peerIds: [BOB.peer_id], game: 'ATS', filename: 'a.scs', downloadId: 't1' });
    // A second batch cannot start over this one.
    expect(app.syncBlockedReason()).toBe('A sync is already running');
    app.syncAll();
    await settle();
    expect(running).toHaveLength(1);

    // One MiB a second for three seconds.
    for (let i = 1; i <= 3; i++) {
      bridge.emit('download-progress', { filename: 'a.scs', progress: i * 25, download_id: 't1', game: 'ATS', bytes_done: i * MiB, bytes_total: 4 * MiB });
      await settle(1000);
    }
    const a = app.state.transfers[0];
    expect(a.bytesDone).toBe(3 * MiB);
    expect(a.speed).toBeGreaterThan(0.9 * MiB);
    expect(a.speed).toBeLessThan(1.1 * MiB);
    expect(app.batchFigures()).toMatchObject({ count: 2, finished: 0, bytesTotal: 6 * MiB, bytesDone: 3 * MiB, current: 'a.scs' });
    expect(app.windowTitle()).toBe('50% · Kalvreth');

    running[0].finish();
    await settle();
    running[1].finish();
    await batch;
    expect(app.state.transfers.map((t) => [t.name, t.state, t.speed])).toEqual([
      ['a.scs', 'done', 0],
      ['b.scs', 'done', 0],
    ]);
    expect(app.state.batch).toBeNull();
    expect(app.toasts().map((n) => app.t(n.key, n.vars))).toEqual(['SYNC FINISHED: 2 DOWNLOADED']);
    expect(app.windowTitle()).toBe('Kalvreth');
    stop();
  });

  it('give the reason of a failure in the row and a toast, and Retry runs the file again', async () => {
    const { app, bridge, stop } = await withOffers();
    bridge.handlers.download_p2p = (args) => {
      if (args.filename === 'a.scs') throw '[P2P] File not available from Bob: a.scs';
      return null;
    };
    await app.syncAll();
    const failed = app.state.transfers.find((t) => t.name === 'a.scs')!;
    expect(failed).toMatchObject({ state: 'failed', error: '[P2P] File not available from Bob: a.scs', ours: true });
    expect(app.toasts().map((n) => app.t(n.key, n.vars))).toEqual([
      'a.scs COULD NOT BE DOWNLOADED: [P2P] File not available from Bob: a.scs',
      'SYNC FINISHED: 1 DOWNLOADED, 1 FAILED — SEE DETAILS',
    ]);
    // Errors stay until dismissed; a dismissed one is still a notice.
    await settle(60000);
    expect(app.toasts()).toHaveLength(2);
    app.dismissNotice(app.toasts()[0].id);
    expect(app.toasts()).toHaveLength(1);
    expect(app.state.notices).toHaveLength(2);

    bridge.handlers.download_p2p = () => null;
    announce(bridge);
    bridge.calls = [];
    await app.retryTransfer(failed.id);
    // A new name for the new attempt: a cancel meant for the last one cannot stop it.
    expect(bridge.argsOf('download_p2p')).toEqual([{ peerIds: [BOB.peer_id], game: 'ATS', filename: 'a.scs', downloadId: `${failed.id}.2` }]);
    expect(app.state.transfers.find((t) => t.id === failed.id)).toMatchObject({ state: 'done', error: undefined });
    // Its events (late ones too) belong to the same row.
    bridge.emit('download-progress', { filename: 'a.scs', progress: 100, download_id: `${failed.id}.2`, game: 'ATS', bytes_done: 4 * MiB, bytes_total: 4 * MiB });
    await settle(200);
    expect(app.state.transfers).toHaveLength(2);
    stop();
  });

  it('Retry asks the same friends again when no list names the file any more, and a page reason follows the language', async () => {
    const { app, bridge, stop } = await withOffers();
    bridge.handlers.download_p2p = () => {
      throw '[P2P] File not available from Bob: a.scs';
    };
    app.toggleSelected('a.scs');
    await app.syncSelection();
    const failed = app.state.transfers[0];
    // The rescan after the batch brought no list from Bob.
    expect(app.modFiles().some((e) => e.name === 'a.scs')).toBe(false);
    bridge.handlers.download_p2p = () => null;
    bridge.calls = [];
    await app.retryTransfer(failed.id);
    expect(bridge.argsOf('download_p2p')).toEqual([{ peerIds: [BOB.peer_id], game: 'ATS', filename: 'a.scs', downloadId: `${failed.id}.2` }]);
    expect(bridge.argsOf('verify_file_hash')).toEqual([{ path: '/mods/ats/a.scs', expectedHash: 'ha' }]);
    expect(app.state.transfers[0].state).toBe('done');

    // A file no friend offers fails with the page's own reason, by key.
    bridge.emit('peer-inventory-ready', { game: 'ATS', peer_id: BOB.peer_id, files: [mod('b.scs', 1, 'hb')] });
    const orphan = { ...app.state.transfers[0], id: 'tx', state: 'failed' as const, peerIds: [], name: 'z.scs' };
    (app as unknown as { book: { put: (t: unknown) => void } }).book.put(orphan);
    await app.retryTransfer('tx');
    const row = app.state.transfers.find((t) => t.id === 'tx')!;
    expect(row).toMatchObject({ state: 'failed', errorKey: 'transfers.no_source' });
    expect(app.t(row.errorKey!)).toBe('No friend offers this file now');
    stop();
  });

  it('Cancel asks the engine to stop the running file and skips the rest; the engine says when it stopped', async () => {
    const { app, bridge, stop } = await withOffers();
    const running = heldDownloads(bridge);
    bridge.handlers.cancel_download = () => true;
    const batch = app.syncAll()!;
    await settle();
    app.cancelBatch();
    await settle();
    // Only the running file is the engine's to stop; the queued one never starts.
    expect(bridge.argsOf('cancel_download')).toEqual([{ downloadId: 't1' }]);
    expect(app.state.batch?.cancelling).toBe(true);
    running[0].finish('[P2P] Download cancelled: a.scs');
    await batch;
    expect(running).toHaveLength(1);
    expect(app.state.transfers.map((t) => t.state)).toEqual(['cancelled', 'cancelled']);
    expect(app.toasts().map((n) => app.t(n.key, n.vars))).toEqual(['SYNC CANCELLED: 0 DOWNLOADED, 2 NOT DOWNLOADED']);
    stop();
  });

  it("show a download the page did not start (another window's) and finish it at its last block", async () => {
    const { app, bridge, stop } = await withOffers();
    bridge.emit('download-progress', { filename: 'x.scs', progress: 50, download_id: 'dl-3', game: 'ATS', bytes_done: 5, bytes_total: 10 });
    await settle(200);
    expect(app.state.transfers).toEqual([expect.objectContaining({ id: 'dl-3', name: 'x.scs', state: 'running', bytesDone: 5, ours: false })]);
    bridge.emit('download-progress', { filename: 'x.scs', progress: 100, download_id: 'dl-3', game: 'ATS', bytes_done: 10, bytes_total: 10 });
    await settle(200);
    expect(app.state.transfers[0].state).toBe('done');
    app.clearFinishedTransfers();
    expect(app.state.transfers).toEqual([]);
    stop();
  });
});

describe('progress never sticks', () => {
  it('a file found complete by a rescan, or finished by a repair, shows no percentage', async () => {
    const { app, bridge, stop } = await withOffers();
    bridge.emit('download-progress', { filename: 'a.scs', progress: 39 });
    bridge.emit('download-progress', { filename: 'b.scs', progress: 12 });
    expect(app.state.downloadProgress).toEqual({ 'a.scs': 39 });
    await settle(200);
    bridge.emit('download-progress', { filename: 'b.scs', progress: 12 });
    // a.scs turns up complete on disk; b.scs is repaired in the background.
    bridge.handlers.list_mod_files = () => [mod('a.scs', 4 * MiB, 'ha')];
    app.restartSystem();
    await settle();
    expect(app.state.downloadProgress['a.scs']).toBe(100);
    bridge.emit('integrity-repair-start', 'b.scs');
    expect(app.state.repairingName).toBe('b.scs');
    bridge.emit('integrity-repair-finished', 'b.scs');
    expect(app.state.downloadProgress['b.scs']).toBe(100);
    expect(app.toasts().map((n) => app.t(n.key, n.vars))).toEqual(['REPAIR FINISHED: b.scs']);
    stop();
  });

  it('a repair that fails ends the repairing state and says why', async () => {
    const { app, bridge, stop } = await withOffers();
    bridge.emit('integrity-repair-start', 'b.scs');
    expect(app.syncBlockedReason()).toBe('Waits for the repair of b.scs');
    bridge.emit('integrity-repair-failed', { name: 'b.scs', error: '[FS] Final hash mismatch.' });
    expect(app.state.isRepairing).toBe(false);
    expect(app.toasts().map((n) => app.t(n.key, n.vars))).toEqual(['REPAIR OF b.scs FAILED: [FS] Final hash mismatch.']);
    stop();
  });
});

describe('unfinished files', () => {
  const part = (name: string, over: Partial<PartialFile> = {}): PartialFile => ({
    name,
    size: 4 * MiB,
    bytes_present: MiB,
    good_blocks: null,
    total_blocks: null,
    ...over,
  });

  it('mark the offered entry, or stand alone when no friend offers the file, and are not synced', async () => {
    const { app, bridge, stop } = await withOffers();
    bridge.handlers.list_partial_files = () => [part('a.scs', { good_blocks: 3, total_blocks: 4 }), part('lone.scs')];
    app.restartSystem();
    await settle();
    announce(bridge);
    const a = app.modFiles().find((e) => e.name === 'a.scs')!;
    expect(a.partial?.good_blocks).toBe(3);
    expect(app.partialPercent('a.scs')).toBe(75);
    // Size-based: a quarter of the friend's file is on disk.
    expect(app.partialPercent('lone.scs')).toBe(25);
    const lone = app.modFiles().find((e) => e.name === 'lone.scs')!;
    expect(lone).toMatchObject({ state: 'remote', owners: [] });
    // Sync all fetches what friends offer, not the lone part file.
    bridge.handlers.download_p2p = () => null;
    await app.syncAll();
    expect(bridge.argsOf('download_p2p').map((a) => a.filename)).toEqual(['a.scs', 'b.scs']);
    stop();
  });
});

describe('the engine going away', () => {
  it('shows an unknown state until it answers again, then asks again for what it owns', async () => {
    const { app, bridge, stop } = await withOffers();
    bridge.setReachable(false);
    expect(app.state.engineReachable).toBe(false);
    expect(app.statusLine()).toEqual({ key: 'common.status_engine_down', ok: false });
    expect(app.syncBlockedReason()).toBe('Waits for the engine, which does not answer');
    bridge.calls = [];
    bridge.setReachable(true);
    await settle();
    expect(app.state.engineReachable).toBe(true);
    expect(bridge.names()).toEqual(expect.arrayContaining(['check_port_status', 'list_mod_files', 'trigger_swarm_sync']));
    stop();
  });
});

describe('notifications and the window title', () => {
  it('notify of a finished batch and of a message only while the window is not in front', async () => {
    const notify = vi.fn();
    const { app, bridge, stop } = await withOffers([], { notify });
    bridge.handlers.download_p2p = () => null;

    await app.syncAll();
    expect(notify).not.toHaveBeenCalled();

    app.setFocused(false);
    bridge.emit('chat-message-received', { sender: BOB.peer_id, message: 'hi', timestamp: '', peer_id: BOB.peer_id });
    expect(notify).toHaveBeenLastCalledWith('Message from Bob', 'hi');
    expect(app.windowTitle()).toBe('(1) Kalvreth');
    bridge.emit('peer-inventory-ready', { game: 'ATS', peer_id: BOB.peer_id, files: [mod('c.scs', 1, 'hc')] });
    await app.syncAll();
    expect(notify).toHaveBeenLastCalledWith('Kalvreth', 'SYNC FINISHED: 1 DOWNLOADED');

    // In the chat, with the window in front: read.
    app.navigate('chat');
    app.setFocused(true);
    expect(app.windowTitle()).toBe('Kalvreth');
    bridge.emit('chat-message-received', { sender: BOB.peer_id, message: 'again', timestamp: '', peer_id: BOB.peer_id });
    expect(app.windowTitle()).toBe('Kalvreth');
    expect(notify).toHaveBeenCalledTimes(2);
    stop();
  });
});

describe('heartbeat', () => {
  it('asks a friend for its list the moment it comes online, once', async () => {
    const { app, bridge, stop } = await withOffers();
    bridge.handlers.sync_with_friend = () => [mod('fresh.scs', 7, 'hf')];
    bridge.calls = [];
    bridge.emit('p2p-heartbeat', [[BOB.peer_id, true]]);
    await settle();
    expect(bridge.calls).toEqual([['sync_with_friend', { peerId: BOB.peer_id, game: 'ATS' }]]);
    expect(app.modFiles().map((e) => e.name)).toContain('fresh.scs');
    // Still online at the next heartbeat: nothing more to ask.
    bridge.emit('p2p-heartbeat', [[BOB.peer_id, true]]);
    await settle();
    expect(bridge.names()).toEqual(['sync_with_friend']);
    stop();
  });
});

describe('chat sending', () => {
  it('marks a message sent or failed with the reason, keeps the text whole, and retries in place', async () => {
    const { app, bridge, stop } = await withOffers();
    let answer: () => unknown = () => null;
    bridge.handlers.send_chat = () => answer();
    app.sendChat(BOB.peer_id, '¡Hola! ]: test');
    const own = () => app.state.logs.filter((e) => e.outgoing);
    expect(own()[0]).toMatchObject({ text: '¡Hola! ]: test', send: { state: 'sending' } });
    await settle();
    expect(own()[0].send).toEqual({ id: 1, state: 'sent' });

    answer = () => {
      throw 'timed out';
    };
    app.sendChat(BOB.peer_id, 'later');
    await settle();
    expect(own()[1].send).toEqual({ id: 2, state: 'failed', error: 'timed out' });
    answer = () => null;
    app.retryChat(2);
    await settle();
    expect(own()).toHaveLength(2);
    expect(own()[1].send).toEqual({ id: 2, state: 'sent' });
    expect(bridge.argsOf('send_chat').map((a) => a.message)).toEqual(['¡Hola! ]: test', 'later', 'later']);
    stop();
  });
});

describe('page texts in the log', () => {
  it('follow the chosen language, with one time format', async () => {
    const { app, stop } = await withOffers();
    app.addText('common.sync_start_log', 'info', { count: 2 });
    const entry = app.state.logs.at(-1)!;
    expect(app.logText(entry)).toBe('STARTING SYNC: 2 FILES');
    app.store.update({ config: { ...app.state.config, language: 'pt' } });
    expect(app.logText(entry)).toBe('INICIANDO SINCRONIZAÇÃO: 2 ARQUIVOS');
    stop();
  });
});
