// The page: header, the engine banner, game tabs, title bar, the current view
// inside a section guard, the file list's action bar and dialog, and the
// toasts. Also keeps the document's language and title and the focus state.
import { useEffect } from 'preact/hooks';
import type { AppState } from '../state/app';
import type { View } from '../types';
import { AboutView } from './AboutView';
import { ChatView } from './ChatView';
import { ConsoleView } from './ConsoleView';
import { useAppState, useController } from './context';
import { ActionBar, DeleteDialog, FilesView, GameTabs } from './FilesView';
import { FirewallView } from './FirewallView';
import { FolderBrowserHost } from './FolderBrowser';
import { Header } from './Header';
import { SectionGuard } from './SectionGuard';
import { SettingsView } from './SettingsView';

const TITLE_KEYS: Record<View, string> = {
  main: 'nav.main',
  config: 'config.title',
  chat: 'nav.chat',
  debug: 'debug.title',
  about: 'nav.about',
  firewall: 'nav.main',
};

function TitleBar({ s }: { s: AppState }) {
  const app = useController();
  return (
    <div class="titlebar">
      <h1>{app.t(TITLE_KEYS[s.view])}</h1>
      {s.view === 'config' && (
        <button class="link" onClick={() => app.openConfigFolder()}>
          {app.t('config.open_folder')}
        </button>
      )}
    </div>
  );
}

function CurrentView({ s }: { s: AppState }) {
  switch (s.view) {
    case 'main':
      return <FilesView s={s} />;
    case 'config':
      return <SettingsView s={s} />;
    case 'chat':
      return <ChatView s={s} />;
    case 'debug':
      return <ConsoleView s={s} />;
    case 'about':
      return <AboutView s={s} />;
    case 'firewall':
      return <FirewallView s={s} />;
  }
}

/** The languages the page has texts for; anything else reads as Spanish, and says so. */
const pageLanguage = (code: string) => (code === 'en' || code === 'pt' ? code : 'es');

function EngineBanner() {
  const app = useController();
  return (
    <div class="engine-banner" role="alert" data-testid="engine-banner">
      <strong>{app.t('common.status_engine_down')}</strong> {app.t('common.engine_down')}
    </div>
  );
}

function Toasts() {
  const app = useController();
  const toasts = app.toasts();
  return (
    <div class="toasts" role="status" aria-live="polite" data-testid="toasts">
      {toasts.map((n) => (
        <div key={n.id} class={`toast ${n.kind}`} data-testid="toast">
          <span>{app.t(n.key, n.vars)}</span>
          <button class="toast-close" aria-label={app.t('common.dismiss')} title={app.t('common.dismiss')} onClick={() => app.dismissNotice(n.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

export function App() {
  const s = useAppState();
  const app = useController();
  const lang = pageLanguage(s.config.language);
  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);
  const title = app.windowTitle();
  useEffect(() => {
    document.title = title;
  }, [title]);
  useEffect(() => {
    const update = () => app.setFocused(document.visibilityState === 'visible' && document.hasFocus());
    update();
    window.addEventListener('focus', update);
    window.addEventListener('blur', update);
    document.addEventListener('visibilitychange', update);
    return () => {
      window.removeEventListener('focus', update);
      window.removeEventListener('blur', update);
      document.removeEventListener('visibilitychange', update);
    };
  }, [app]);
  const fullHeight = s.view === 'chat' || s.view === 'debug';
  return (
    <div class="app">
      <Header s={s} />
      {!s.engineReachable && <EngineBanner />}
      {s.view === 'main' && <GameTabs s={s} />}
      <TitleBar s={s} />
      {/* Focusable, so a view without controls can still be scrolled from the keyboard. */}
      <main class={`main${fullHeight ? ' full' : ''}`} tabIndex={0} aria-label={app.t(TITLE_KEYS[s.view])}>
        <SectionGuard key={s.view} title={app.t('common.section_failed')} retry={app.t('common.retry_load')}>
          <CurrentView s={s} />
        </SectionGuard>
      </main>
      {s.view === 'main' && <ActionBar s={s} />}
      {s.view === 'main' && s.deleteDialogOpen && <DeleteDialog s={s} />}
      <Toasts />
      <FolderBrowserHost />
    </div>
  );
}
