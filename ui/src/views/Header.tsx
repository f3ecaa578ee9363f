// The dark header: product name, navigation, repair badge, status line, version.
import type { AppState } from '../state/app';
import { APP_VERSION } from '../types';
import { useController } from './context';

export function Header({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const status = app.statusLine();
  const navButton = (view: 'config' | 'chat' | 'debug', key: string, extra = '') => (
    <button
      class={`${s.view === view ? 'active' : ''}${extra}`}
      aria-current={s.view === view ? 'page' : undefined}
      onClick={() => app.navigate(view)}
    >
      {t(key)}
      {view === 'chat' && s.hasUnreadMessages ? ' (!)' : ''}
    </button>
  );
  return (
    <header class="header">
      <button class="brand" onClick={() => app.navigate('main')}>
        Kalvreth
      </button>
      <nav class="nav">
        {navButton('config', 'nav.config')}
        {navButton('chat', 'nav.chat', s.hasUnreadMessages ? ' unread' : '')}
        {navButton('debug', 'nav.debug')}
      </nav>
      <div class="header-right">
        {s.isRepairing && (
          <span class="repair-badge" title={s.repairingName ?? undefined}>
            {t('common.repair_active')}
          </span>
        )}
        <span class={`status ${status.ok ? 'ok' : 'busy'}`} data-testid="status-line" role="status">
          {t(status.key, status.vars)}
        </span>
        <button class={`version${s.hasUpdate ? ' update' : ''}`} onClick={() => app.navigate('about')}>
          {`v${APP_VERSION} `}
          {s.hasUpdate ? '(!)' : ''}
        </button>
      </div>
    </header>
  );
}
