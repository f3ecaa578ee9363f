// The console: every log entry, oldest first. The log only grows, so it is
// drawn in fixed blocks of lines; a full block never changes and is skipped
// when the view redraws, and blocks off screen skip layout (content-visibility),
// which keeps tens of thousands of lines cheap.
import type { AppState } from '../state/app';
import type { LogEntry } from '../types';
import { APP_VERSION } from '../types';
import { useController } from './context';
import { memo } from './memo';

const BLOCK = 250;

const lineClass = (type: string) => (type === 'error' ? 'log-line error' : type === 'success' ? 'log-line success' : 'log-line');

interface BlockProps {
  logs: LogEntry[];
  start: number;
  end: number;
  /** Lines made from page texts follow the chosen language. */
  language: string;
}

const LogBlock = memo(
  function LogBlock({ logs, start, end }: BlockProps) {
    const { logText } = useController();
    const lines = [];
    for (let i = start; i < end; i++) {
      const e = logs[i];
      lines.push(
        <div class={lineClass(e.type)} key={i}>
          <span class="ts">[{e.timestamp}]</span>
          <span class="msg">{logText(e)}</span>
        </div>,
      );
    }
    return <div class="log-block">{lines}</div>;
  },
  // The log is append-only: a block with the same bounds and first entry shows the same lines.
  (a, b) => a.start === b.start && a.end === b.end && a.language === b.language && a.logs[a.start] === b.logs[b.start],
);

export function ConsoleView({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const blocks = [];
  for (let start = 0; start < s.logs.length; start += BLOCK) {
    blocks.push(
      <LogBlock key={start} logs={s.logs} start={start} end={Math.min(start + BLOCK, s.logs.length)} language={s.config.language} />,
    );
  }
  return (
    <div class="console">
      <div class="console-head">
        <span class="sq" />
        <span>
          {t('debug.title')} v{APP_VERSION}
        </span>
        <span class="right">
          {t('debug.status_label')} {!s.engineReachable || s.isNodeLoading ? t('common.offline') : t('common.ready')}
        </span>
      </div>
      {/* Focusable, so the log can be scrolled from the keyboard. */}
      <div class="console-body" data-testid="console" tabIndex={0} aria-label={t('debug.title')}>
        {s.logs.length === 0 ? <div class="centered">{t('debug.waiting_events')}</div> : blocks}
      </div>
      <div class={`console-foot${s.engineReachable ? '' : ' down'}`}>
        <em>{s.engineReachable ? t('debug.footer') : t('debug.footer_down')}</em>
        <span class="right">
          <span class="sq" />
          {s.engineReachable ? t('debug.bridge_active') : t('debug.bridge_down')}
        </span>
      </div>
    </div>
  );
}
