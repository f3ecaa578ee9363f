import { describe, expect, it } from 'vitest';
import { statusLine, type StatusInputs } from '../src/logic/status';
import type { Friend, PortStatus } from '../src/types';

const blocked: PortStatus = { port: 58364, active_port: 58364, is_available: false, owner_pid: 9, owner_name: 'x' };
const free: PortStatus = { ...blocked, is_available: true, owner_pid: null, owner_name: null };
const friend = (online: boolean): Friend => ({ nickname: 'f', peer_id: Math.random().toString(), isOnline: online });
const base: StatusInputs = { isNodeLoading: false, portStatus: null, isSyncing: false, isLoading: false, isP2PSyncing: false, friends: [] };

describe('statusLine', () => {
  it.each<[string, Partial<StatusInputs>, string, number | undefined, boolean]>([
    ['initializing beats everything', { isNodeLoading: true, portStatus: blocked, isSyncing: true }, 'common.initializing', undefined, false],
    ['a blocked port beats work in progress', { portStatus: blocked, isSyncing: true, isLoading: true }, 'common.status_port_blocked', undefined, false],
    ['downloading beats scanning', { portStatus: free, isSyncing: true, isLoading: true }, 'common.status_downloading', undefined, false],
    ['scanning beats searching', { isLoading: true, isP2PSyncing: true }, 'common.status_scanning', undefined, false],
    ['searching', { isP2PSyncing: true, friends: [friend(true)] }, 'common.status_searching', undefined, false],
    ['one friend online', { friends: [friend(true), friend(false)] }, 'common.status_connected_single', undefined, true],
    ['several online', { friends: [friend(true), friend(true), friend(true)] }, 'common.status_connected', 3, true],
    ['friends, none online', { friends: [friend(false)] }, 'common.status_waiting', undefined, false],
    ['no friends', { portStatus: free }, 'common.status_online', undefined, true],
  ])('%s', (_, inputs, key, count, ok) => {
    const line = statusLine({ ...base, ...inputs });
    expect(line.key).toBe(key);
    expect(line.vars?.count).toBe(count);
    expect(line.ok).toBe(ok);
  });
});
