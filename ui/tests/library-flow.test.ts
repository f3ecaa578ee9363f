// The file list's behaviour against a scripted engine: scans and late
// answers, friends' inventories, the download loop, delta check, deletion.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ModFile } from '../src/types';
import { messages, quietApp, settle, storedConfig } from './fakes';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const mod = (name: string, size: number, hash: string): ModFile => ({ name, size, hash, state: 'local', owners: null, blocks: null });
const BOB = { nickname: 'Bob', peer_id: 'b'.repeat(64) };
const ANA = { nickname: 'Ana', peer_id: 'c'.repeat(64) };

/** A loaded page showing the file list of ATS, with Bob and Ana as friends. */
async function loadedApp(local: ModFile[] = []) {
  const ctx = quietApp(storedConfig({ friends: [BOB, ANA] }));
  ctx.bridge.handlers.list_mod_files = () => local;
  const stop = ctx.app.start();
  await settle();
  return { ...ctx, stop };
}

describe('scanMods', () => {
  it('invokes nothing for a game without a folder and shows no entries', async () => {
    const { app, bridge, stop } = await loadedApp([mod('a.scs', 1, 'h')]);
    expect(app.modFiles()).toHaveLength(1);
    app.store.update({ config: { ...app.state.config, ets2_path: '' } });
    await settle();
    bridge.calls = [];
    app.setActiveGame('ETS2');
    await settle();
    expect(bridge.names()).toEqual([]);
    expect(app.modFiles()).toEqual([]);
    expect(app.state.isLoading).toBe(false);
    stop();
  });

  it('drops a list that arrives after the user switched games', async () => {
    const { app, bridge, stop } = await loadedApp();
    let releaseAts!: (files: ModFile[]) => void;
    bridge.handlers.list_mod_files = (args) =>
      args.game === 'ATS' ? new Promise<ModFile[]>((r) => (releaseAts = r)) : [mod('euro.scs', 2, 'he')];
    app.restartSystem();
    app.setActiveGame('ETS2');
    await settle();
    releaseAts([mod('late-ats.scs', 1, 'ha')]);
    await settle();
    expect(app.modFiles().map((e) => e.name)).toEqual(['euro.scs']);
    expect(app.state.isLoading).toBe(false);
    expect(messages(app)).not.toContain('[FS] Scan failed: x');
    stop();
  });

  it('logs a failed list and still asks friends; the search flag ends 5 s after the request', async () => {
    const { app, bridge, stop } = await loadedApp();
    bridge.handlers.list_mod_files = () => {
      throw 'cache gone';
    };
    bridge.handlers.trigger_swarm_sync = () => {
      throw 'no node';
    };
    bridge.calls = [];
    app.restartSystem();
    await settle();
    // The part files of unfinished downloads are listed with the local files.
    expect(bridge.names()).toEqual(['list_mod_files', 'list_partial_files', 'trigger_swarm_sync']);
    expect(messages(app).slice(-3)).toEqual([
      'MANUAL RESTART: Scanning disk and searching P2P network...',
      '[FS] Scan failed: cache gone',
      '[P2P] Sync failed: no node',
    ]);
    expect(app.state.isP2PSyncing).toBe(true);
    await settle(4999);
    expect(app.state.isP2PSyncing).toBe(true);
    await settle(1);
    expect(app.state.isP2PSyncing).toBe(false);
    stop();
  });

  it('merges inventories of friends for the scanned game only', async () => {
    const { app, bridge, stop } = await loadedApp([mod('local.scs', 10, 'hl')]);
    bridge.emit('peer-inventory-ready', { game: 'ETS2', peer_id: BOB.peer_id, files: [mod('wrong-game.scs', 1, 'x')] });
    bridge.emit('peer-inventory-ready', { game: 'ATS', peer_id: 'stranger', files: [mod('evil.scs', 1, 'y')] });
    bridge.emit('peer-inventory-ready', { game: 'ATS', peer_id: BOB.peer_id, files: [mod('remote.scs', 3, 'hr'), mod('copy.scs', 10, 'hl')] });
    expect(app.modFiles().map((e) => [e.name, e.state, e.owners])).toEqual([
      ['local.scs', 'local', [`${BOB.peer_id}|Bob`]],
      ['remote.scs', 'remote', [`${BOB.peer_id}|Bob`]],
    ]);
    stop();
  });

  it('collapses a burst of folder changes into one scan 300 ms after the last', async () => {
    const { app, bridge, stop } = await loadedApp();
    bridge.calls = [];
    for (let i = 0; i < 5; i++) {
      bridge.emit('mod-folder-changed');
      await settle(100);
    }
    expect(bridge.names()).toEqual([]);
    await settle(300);
    expect(bridge.argsOf('list_mod_files')).toEqual([{ game: 'ATS' }]);
    expect(app.state.scanTarget).toBe('ATS');
    stop();
  });

  it('rescans when the view comes back to the file list, not while elsewhere', async () => {
    const { app, bridge, stop } = await loadedApp();
    bridge.calls = [];
    app.navigate('config');
    app.setActiveGame('ETS2');
    await settle();
    expect(bridge.names()).toEqual([]);
    app.navigate('main');
    await settle();
    expect(bridge.argsOf('list_mod_files')).toEqual([{ game: 'ETS2' }]);
    stop();
  });
});

describe('download loop', () => {
  async function withRemoteFiles() {
    const ctx = await loadedApp([mod('have.scs', 1, 'h0')]);
    ctx.bridge.emit('peer-inventory-ready', {
      game: 'ATS',
      peer_id: BOB.peer_id,
      files: [mod('a.scs', 1, 'ha'), mod('b.scs', 2, 'hb'), mod('c.scs', 3, 'hc')],
    });
    ctx.bridge.emit('peer-inventory-ready', { game: 'ATS', peer_id: ANA.peer_id, files: [mod('a.scs', 1, 'ha')] });
    ctx.bridge.handlers.download_p2p = () => null;
    ctx.bridge.handlers.verify_file_hash = (args) => args.expectedHash !== 'hb';
    ctx.bridge.calls = [];
    return ctx;
  }

  it('downloads every remote file in turn, verifies each and rescans', async () => {
    const { app, bridge, stop } = await withRemoteFiles();
    app.toggleSelected('have.scs');
    const run = app.syncAll()!;
    expect(app.state.isSyncing).toBe(true);
    await run;
    expect(bridge.argsOf('download_p2p')).toEqual([
      { peerIds: [BOB.peer_id, ANA.peer_id], game: 'ATS', filename: 'a.scs', downloadId: 't1' },
      { peerIds: [BOB.peer_id], game: 'ATS', filename: 'b.scs', downloadId: 't2' },
      { peerIds: [BOB.peer_id], game: 'ATS', filename: 'c.scs', downloadId: 't3' },
    ]);
    expect(bridge.argsOf('verify_file_hash')[1]).toEqual({ path: '/mods/ats/b.scs', expectedHash: 'hb' });
    const log = messages(app);
    expect(log.slice(log.indexOf('STARTING SYNC: 3 FILES'))).toEqual([
      'STARTING SYNC: 3 FILES',
      '[P2P] Sync: a.scs (2 sources)',
      'Verifying integrity: a.scs...',
      'INTEGRITY OK: a.scs',
      '[P2P] Sync: b.scs (1 sources)',
      'Verifying integrity: b.scs...',
      'ERR: b.scs CORRUPT AFTER DOWNLOAD. Re-sync recommended.',
      '[P2P] Sync: c.scs (1 sources)',
      'Verifying integrity: c.scs...',
      'INTEGRITY OK: c.scs',
      '[SYNC] DONE: 2 OK, 1 ERR',
    ]);
    expect(app.state.logs.at(-1)!.type).toBe('success');
    expect(app.state.isSyncing).toBe(false);
    expect(app.state.selectedFiles).toEqual([]);
    expect(bridge.names().slice(-3)).toEqual(['list_mod_files', 'list_partial_files', 'trigger_swarm_sync']);
    stop();
  });

  it('never runs two downloads at once and goes on after a failed one', async () => {
    const { app, bridge, stop } = await withRemoteFiles();
    let running = 0;
    let most = 0;
    bridge.handlers.download_p2p = async (args) => {
      most = Math.max(most, ++running);
      await new Promise((r) => setTimeout(r, 10));
      running--;
      if (args.filename === 'a.scs') throw '[P2P] No active sources.';
      return null;
    };
    app.toggleSelected('a.scs');
    app.toggleSelected('c.scs');
    const run = app.syncSelection()!;
    await settle(100);
    await run;
    expect(most).toBe(1);
    const log = messages(app);
    expect(log).toContain('[P2P] ERR a.scs: [P2P] No active sources.');
    expect(log.at(-1)).toBe('[SYNC] DONE: 1 OK, 1 ERR');
    expect(bridge.argsOf('verify_file_hash').map((a) => a.path)).toEqual(['/mods/ats/c.scs']);
    stop();
  });

  it('counts a download without sources as an error and reports "info" when nothing succeeded', async () => {
    const { app, stop } = await loadedApp();
    app.store.update({ peerInventories: [[BOB.peer_id, [mod('x.scs', 1, 'hx')]]] });
    // Merged remote entries always carry an owner; strip it to reach the loop's guard.
    const entries = app.modFiles();
    entries[0].owners = [];
    await app.runDownloads(['x.scs', 'not-listed.scs']);
    expect(messages(app).slice(-3)).toEqual(['STARTING SYNC: 2 FILES', '[P2P] ERR: x.scs', '[SYNC] DONE: 0 OK, 1 ERR']);
    expect(app.state.logs.at(-1)!.type).toBe('info');
    stop();
  });

  it('starts nothing for an empty list', async () => {
    const { app, bridge, stop } = await loadedApp([mod('only-local.scs', 1, 'h')]);
    bridge.calls = [];
    expect(app.syncAll()).toBeUndefined();
    app.toggleSelected('only-local.scs');
    expect(app.syncSelection()).toBeUndefined();
    expect(bridge.names()).toEqual([]);
    stop();
  });
});

describe('delta check and deletion', () => {
  it.each([
    [100, '[FS] both.scs: 100.0%', 'success'],
    [87.5, '[FS] both.scs: 87.5%', 'info'],
    [99.99, '[FS] both.scs: 100.0%', 'info'],
  ])('a delta of %d is logged as %j (%s)', async (result, line, type) => {
    const { app, bridge, stop } = await loadedApp([mod('both.scs', 1, 'hl')]);
    bridge.emit('peer-inventory-ready', { game: 'ATS', peer_id: ANA.peer_id, files: [mod('both.scs', 2, 'hr')] });
    bridge.handlers.get_file_delta = () => result;
    app.toggleSelected('both.scs');
    await app.verifyDelta();
    expect(bridge.argsOf('get_file_delta')).toEqual([{ peerId: ANA.peer_id, game: 'ATS', filename: 'both.scs' }]);
    expect(app.state.logs.at(-1)).toMatchObject({ message: line, type });
    expect(app.state.selectedFiles).toEqual([]);
    expect(app.state.isSyncing).toBe(false);
    stop();
  });

  it('deletes only the selected local files and reports their number', async () => {
    const { app, bridge, stop } = await loadedApp([mod('one.scs', 1, 'h1'), mod('two.scs', 1, 'h2'), mod('keep.scs', 1, 'h3')]);
    bridge.emit('peer-inventory-ready', { game: 'ATS', peer_id: BOB.peer_id, files: [mod('remote.scs', 5, 'hr')] });
    bridge.handlers.delete_files_bulk = () => null;
    for (const n of ['one.scs', 'remote.scs', 'two.scs']) app.toggleSelected(n);
    app.openDeleteDialog();
    bridge.calls = [];
    await app.confirmDelete();
    expect(bridge.calls[0]).toEqual(['delete_files_bulk', { paths: ['/mods/ats/one.scs', '/mods/ats/two.scs'] }]);
    expect(messages(app).at(-1)).toBe('OPERATION COMPLETED: 2 FILES DELETED');
    expect(app.state.deleteDialogOpen).toBe(false);
    expect(app.state.selectedFiles).toEqual([]);
    await settle();
    expect(bridge.names()).toContain('list_mod_files');
    stop();
  });

  it('reports a refused deletion and neither rescans nor claims success', async () => {
    const { app, bridge, stop } = await loadedApp([mod('one.scs', 1, 'h1')]);
    bridge.handlers.delete_files_bulk = () => {
      throw '[FS] Game is running. Blocked deletion.';
    };
    app.toggleSelected('one.scs');
    app.openDeleteDialog();
    bridge.calls = [];
    await app.confirmDelete();
    await settle();
    expect(bridge.names()).toEqual(['delete_files_bulk']);
    expect(messages(app).at(-1)).toBe('[FS] Delete failed: [FS] Game is running. Blocked deletion.');
    expect(app.state.deleteDialogOpen).toBe(false);
    stop();
  });
});

describe('progress events', () => {
  it('applies at most one per 100 ms, but always a finished file', async () => {
    const { app, bridge, stop } = await loadedApp();
    bridge.emit('download-progress', { filename: 'a', progress: 10 });
    await settle(50);
    bridge.emit('download-progress', { filename: 'b', progress: 20 });
    bridge.emit('download-progress', { filename: 'a', progress: 100 });
    await settle(60);
    bridge.emit('download-progress', { filename: 'b', progress: 30 });
    await settle(101);
    bridge.emit('download-progress', { filename: 'b', progress: 40 });
    expect(app.state.downloadProgress).toEqual({ a: 100, b: 40 });
    stop();
  });

  it('tracks repairs and rescans after one finished', async () => {
    const { app, bridge, stop } = await loadedApp();
    bridge.emit('integrity-repair-start', 'x.scs');
    expect(app.state.isRepairing).toBe(true);
    expect(app.isBusy).toBe(true);
    bridge.calls = [];
    bridge.emit('integrity-repair-finished', 'x.scs');
    expect(app.state.isRepairing).toBe(false);
    await settle(300);
    expect(bridge.names()).toContain('list_mod_files');
    stop();
  });
});
