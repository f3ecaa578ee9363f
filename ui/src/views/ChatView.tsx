// Chat: one channel per friend and per unknown peer that wrote, the selected
// conversation as bubbles, and the message field.
import { useEffect, useRef, useState } from 'preact/hooks';
import { bubbleOf, chatEntriesOf, isOutgoing, resolveSelection, type Channel } from '../logic/chat';
import type { AppState } from '../state/app';
import type { LogEntry } from '../types';
import { useController } from './context';
import { useLatestState } from './latest';

function ChannelItem({ c, selected, onSelect }: { c: Channel; selected: boolean; onSelect: () => void }) {
  const dot = c.isOnline ? (c.isDirect ? 'direct' : 'relay') : '';
  return (
    <button class={`channel${selected ? ' selected' : ''}`} aria-pressed={selected} onClick={onSelect} data-testid="channel">
      <span class="chan-dot">
        <i class={dot} />
        {c.isOnline && <small>{c.isDirect ? 'DIR' : 'REL'}</small>}
      </span>
      <span class="who">
        <div class="nick">{c.nickname}</div>
        <div class="pid">{c.peer_id}</div>
      </span>
    </button>
  );
}

/** Where a sent message is: sending, sent, or not delivered (with why and a retry). */
function SendState({ entry, who }: { entry: LogEntry; who: string }) {
  const app = useController();
  const t = app.t;
  const send = entry.send;
  if (!send) return null;
  if (send.state !== 'failed') {
    return (
      <span class={`send-state ${send.state}`} data-testid="send-state">
        {send.state === 'sending' ? t('chat.sending') : t('chat.sent')}
      </span>
    );
  }
  return (
    <span class="send-state failed" data-testid="send-state">
      <strong>{t('chat.failed')}</strong> {t('chat.failed_offline', { name: who })}{' '}
      <span class="send-error" data-testid="send-error">
        ({send.error})
      </span>{' '}
      <button class="linklike" onClick={() => app.retryChat(send.id)}>
        {t('chat.retry')}
      </button>
    </span>
  );
}

export function ChatView({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const channels = app.channels();
  const [chosen, setChosen] = useState<string | null>(null);
  const [text, setText, latestText] = useLatestState('');
  // Opening the view selects the first channel; a channel that disappears
  // (a removed friend) hands the selection to the first one.
  const selected = resolveSelection(channels, chosen);
  const channel = channels.find((c) => c.peer_id === selected) ?? null;
  // Keep the resolved choice, so new messages reordering the list do not move it.
  useEffect(() => {
    if (selected !== chosen) setChosen(selected);
  }, [selected, chosen]);
  const messages = selected === null ? [] : chatEntriesOf(s.logs, selected);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [messages.length, selected]);

  const send = () => {
    if (channel && app.sendChat(channel.peer_id, latestText())) setText('');
  };
  const unknown = channel !== null && channel.nickname === t('chat.unknown');

  return (
    <div class="chat">
      <aside class="channels">
        <h3>{t('chat.channels')}</h3>
        {channels.length === 0 ? (
          <div class="centered">{t('chat.no_activity')}</div>
        ) : (
          channels.map((c, i) => (
            <ChannelItem key={`${c.peer_id}:${i}`} c={c} selected={c.peer_id === selected} onSelect={() => setChosen(c.peer_id)} />
          ))
        )}
      </aside>
      {channel ? (
        <section class="conversation">
          <div class="conv-head">
            <span class={`dot${channel.isOnline ? ' on' : ' pulse'}`} />
            {unknown ? (
              <span>
                {t('chat.request_from')} <span class="mono">{channel.peer_id.slice(0, 12)}...</span>
              </span>
            ) : (
              <span>
                {t('chat.conversation_with')} {channel.nickname}
                {!channel.isOnline && <span class="amber"> ({t('chat.disconnected')})</span>}
              </span>
            )}
            {unknown && (
              <span class="row" style={{ marginLeft: 'auto' }}>
                <span class="label">{t('chat.add_user_ask')} --&gt;</span>
                <button class="btn green" onClick={() => void app.addFriendFromChat(channel.peer_id)}>
                  {t('chat.add_btn')}
                </button>
                <button class="btn red" onClick={() => void app.blockFromChat(channel.peer_id)}>
                  {t('chat.block_btn')}
                </button>
              </span>
            )}
          </div>
          <div class="messages" ref={list}>
            {messages.length === 0 ? (
              <div class="centered">{t('chat.history_start')}</div>
            ) : (
              messages.map((m, i) => (
                <div key={i} class={`bubble ${isOutgoing(m) ? 'out' : 'in'}`} data-testid="bubble">
                  <span class="bubble-text">{bubbleOf(m)}</span>
                  <time>{m.timestamp}</time>
                  <SendState entry={m} who={unknown ? channel.peer_id.slice(0, 12) : channel.nickname} />
                </div>
              ))
            )}
          </div>
          {!unknown && !channel.isOnline && (
            <div class="offline-note" role="note" data-testid="offline-note">
              {t('chat.offline_note', { name: channel.nickname })}
            </div>
          )}
          <div class="composer">
            <input
              type="text"
              value={text}
              aria-label={t('chat.message_label')}
              placeholder={t('chat.input_placeholder')}
              onInput={(e) => setText((e.target as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') send();
              }}
            />
            <button class="btn green" onClick={send}>
              {t('chat.send_btn')}
            </button>
          </div>
        </section>
      ) : (
        <section class="conversation">
          <div class="centered">{t('chat.select_channel')}</div>
        </section>
      )}
    </div>
  );
}
