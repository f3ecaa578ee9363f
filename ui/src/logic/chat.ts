// Chat conversations derived from the log: channels, their order, bubbles.
import type { ChatPayload, Friend, LogEntry } from '../types';

export interface Channel {
  nickname: string;
  peer_id: string;
  isOnline: boolean;
  isDirect: boolean;
}

const OUTGOING_HISTORY_MARK = '[CHAT] To @';

/** Sent by this user: added by the send action, or loaded from the history as "[CHAT] To @...". */
export const isOutgoing = (e: LogEntry): boolean => e.outgoing === true || e.message.includes(OUTGOING_HISTORY_MARK);

/** Log entries for the stored history: our own messages are stored with the sender "YO|<nickname>[|...]". */
export function historyEntries(records: ChatPayload[] | null | undefined): LogEntry[] {
  if (!Array.isArray(records)) return [];
  return records.map((r) => {
    const sender = String(r.sender ?? '');
    const message = String(r.message ?? '');
    let text: string;
    let type: string;
    if (sender.startsWith('YO|')) {
      const pieces = sender.split('|');
      text = `${OUTGOING_HISTORY_MARK}${pieces[2] || pieces[1] || 'ALGUIEN'}: ${message}`;
      type = 'info';
    } else {
      text = `[@${sender}]: ${message}`;
      type = 'success';
    }
    return { timestamp: String(r.timestamp ?? ''), message: text, type, peerId: String(r.peer_id ?? ''), text: message };
  });
}

/**
 * Friends first (in list order), then every other peer that appears in the log
 * (in order of first appearance), then ordered by recency: a channel ranks by
 * how far its newest entry is from the end of the log; channels without
 * entries go last. The sort is stable, so ties keep the first order.
 */
export function buildChannels(friends: Friend[], logs: LogEntry[], unknownNickname: string): Channel[] {
  const friendIds = new Set(friends.map((f) => f.peer_id));
  const newest = new Map<string, number>();
  const unknownOrder: string[] = [];
  logs.forEach((e, i) => {
    if (e.peerId === undefined || e.peerId === null) return;
    if (!newest.has(e.peerId) && !friendIds.has(e.peerId)) unknownOrder.push(e.peerId);
    newest.set(e.peerId, i);
  });
  const channels: Channel[] = [
    ...friends.map((f) => ({ nickname: f.nickname, peer_id: f.peer_id, isOnline: Boolean(f.isOnline), isDirect: Boolean(f.isDirect) })),
    ...unknownOrder.map((id) => ({ nickname: unknownNickname, peer_id: id, isOnline: true, isDirect: false })),
  ];
  const rank = (c: Channel) => {
    const at = newest.get(c.peer_id);
    return at === undefined ? 999999 : logs.length - 1 - at;
  };
  return channels
    .map((c, i) => ({ c, r: rank(c), i }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.c);
}

/** The selected channel if it still exists, else the first channel, else none. */
export function resolveSelection(channels: Channel[], selected: string | null): string | null {
  if (selected !== null && channels.some((c) => c.peer_id === selected)) return selected;
  return channels.length > 0 ? channels[0].peer_id : null;
}

/**
 * The text inside a bubble: the message as written when the entry keeps it
 * (every chat entry this page makes does, so a message that itself holds
 * "]: " or ": " is shown whole); otherwise the log line without its
 * "[@sender]: " or "Sent to @abc: " prefix.
 */
export function bubbleOf(entry: LogEntry): string {
  return entry.text ?? bubbleText(entry.message);
}

/** The log line without its "[@sender]: " or "Sent to @abc: " prefix. */
export function bubbleText(message: string): string {
  const bracket = message.indexOf(']: ');
  if (bracket >= 0) return message.slice(bracket + 3);
  const colon = message.indexOf(': ');
  if (colon >= 0) return message.slice(colon + 2);
  return message;
}

export const chatEntriesOf = (logs: LogEntry[], peerId: string): LogEntry[] => logs.filter((e) => e.peerId === peerId);
