// Loading and saving the configuration, including the slow-node case: the
// page must not stay stuck, and must never store its placeholder.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialConfig } from '../src/types';
import { messages, PEER, quietApp, settle, storedConfig } from './fakes';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('loadConfig', () => {
  it('takes the first answer that carries the node id, without a second call', async () => {
    const { app, bridge } = quietApp();
    await app.loadConfig();
    expect(app.state.isNodeLoading).toBe(false);
    expect(app.state.config.language).toBe('en');
    expect(bridge.argsOf('get_config')).toHaveLength(1);
  });

  it('asks once more after 2 seconds when the id is still empty', async () => {
    const { app, bridge } = quietApp();
    const answers = [storedConfig({ local_peer_id: "" }), storedConfig()];
    bridge.handlers.get_config = () => answers.shift();
    const done = app.loadConfig();
    await settle(1999);
    expect(app.state.isNodeLoading).toBe(true);
    expect(bridge.argsOf('get_config')).toHaveLength(1);
    await settle(1);
    await done;
    expect(bridge.argsOf('get_config')).toHaveLength(2);
    expect(app.state.isNodeLoading).toBe(false);
    expect(app.state.config.local_peer_id).toBe(PEER);
  });

  it('keeps the placeholder after two empty answers, then loads when the node reports ready', async () => {
    const { app, bridge } = quietApp();
    let nodeUp = false;
    bridge.handlers.get_config = () => storedConfig({ local_peer_id: nodeUp ? PEER : '' });
    const stop = app.start();
    await settle(2500);
    expect(bridge.argsOf('get_config')).toHaveLength(2);
    expect(app.state.isNodeLoading).toBe(true);
    expect(app.state.config).toEqual(initialConfig());
    // No scan and no save happen in this state.
    expect(bridge.names()).not.toContain('list_mod_files');

    nodeUp = true;
    bridge.emit('p2p-node-ready');
    await settle();
    expect(app.state.isNodeLoading).toBe(false);
    expect(app.state.config).toEqual(storedConfig());
    // The configuration's arrival starts the first scan of the file list.
    expect(bridge.argsOf('list_mod_files')).toEqual([{ game: 'ATS' }]);
    stop();
  });

  it('reports a failed first call, not a failed second one', async () => {
    const { app, bridge } = quietApp();
    bridge.handlers.get_config = () => {
      throw 'disk on fire';
    };
    const done = app.loadConfig();
    await settle(2000);
    await done;
    expect(messages(app)).toEqual(['[CONFIG] Load failed: disk on fire']);
    expect(app.state.logs[0].type).toBe('error');
    expect(bridge.argsOf('get_config')).toHaveLength(2);
  });

  it('ignores answers that arrive after a configuration was taken', async () => {
    const { app, bridge } = quietApp();
    await app.loadConfig();
    await app.saveConfig({ ...app.state.config, language: 'pt' });
    bridge.emit('p2p-node-ready');
    await settle();
    expect(bridge.argsOf('get_config')).toHaveLength(1);
    expect(app.state.config.language).toBe('pt');
  });
});

describe('saveConfig', () => {
  it('refuses to store anything before the stored configuration arrived', async () => {
    const { app, bridge } = quietApp();
    expect(await app.saveConfig({ ...initialConfig(), language: 'en' })).toBe(false);
    expect(bridge.names()).toEqual([]);
    expect(app.state.config.language).toBe('es');
    expect(messages(app)).toEqual(['[CONFIG] Save failed: [UI] The stored configuration has not been loaded yet']);
  });

  it('shows the new values at once, stores them with the presence flags, then points the watcher at both folders', async () => {
    const { app, bridge } = quietApp();
    await app.loadConfig();
    const next = storedConfig({ ets2_path: '', friends: [{ nickname: 'Bob', peer_id: 'b', isOnline: true, isDirect: false }] });
    const saving = app.saveConfig(next);
    expect(app.state.config).toBe(next);
    expect(await saving).toBe(true);
    expect(bridge.calls.slice(-2)).toEqual([
      ['save_config', { config: next }],
      ['update_watcher_paths', { paths: ['/mods/ats', ''] }],
    ]);
  });

  it.each([
    ['save_config', 'Permission denied', ['save_config']],
    ['update_watcher_paths', '[SYS] Watcher restart failed', ['save_config', 'update_watcher_paths']],
  ])('a failing %s is logged and the page keeps the new values', async (failing, text, called) => {
    const { app, bridge } = quietApp();
    await app.loadConfig();
    bridge.calls = [];
    bridge.handlers[failing] = () => {
      throw text;
    };
    expect(await app.saveConfig(storedConfig({ language: 'es' }))).toBe(false);
    expect(bridge.names()).toEqual(called);
    expect(messages(app)).toEqual([`[CONFIG] Save failed: ${text}`]);
    expect(app.state.config.language).toBe('es');
  });
});

describe('saving a new game folder', () => {
  it('scans the folder again once the engine has stored it, so a scan that raced the save does not stand', async () => {
    const { app, bridge } = quietApp(storedConfig({ ats_path: '' }));
    const stop = app.start();
    await settle();
    bridge.calls = [];
    // The engine stores the folder only after the page's first scan asked.
    let stored = '';
    bridge.handlers.list_mod_files = () => (stored ? [{ name: 'a.scs', size: 1, hash: 'h', state: 'x' }] : []);
    bridge.handlers.save_config = async (args) => {
      await new Promise((r) => setTimeout(r, 50));
      stored = (args.config as { ats_path: string }).ats_path;
      return null;
    };
    const saving = app.saveConfig({ ...app.state.config, ats_path: '/mods/new' });
    await settle(100);
    expect(await saving).toBe(true);
    expect(bridge.names().filter((n) => n === 'list_mod_files')).toHaveLength(2);
    expect(app.modFiles().map((e) => e.name)).toEqual(['a.scs']);
    // A save that changes no folder starts no scan of its own.
    bridge.calls = [];
    const again = app.saveConfig({ ...app.state.config, language: 'es' });
    await settle(100);
    await again;
    expect(bridge.names()).toEqual(['save_config', 'update_watcher_paths']);
    stop();
  });
});
