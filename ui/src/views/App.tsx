// The page: header, game tabs, title bar, the current view inside a section
// guard, and the file list's action bar and dialog.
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

export function App() {
  const s = useAppState();
  const fullHeight = s.view === 'chat' || s.view === 'debug';
  return (
    <div class="app" lang={s.config.language}>
      <Header s={s} />
      {s.view === 'main' && <GameTabs s={s} />}
      <TitleBar s={s} />
      <main class={`main${s.view === 'main' ? ' with-bar' : ''}${fullHeight ? ' full' : ''}`}>
        <SectionGuard key={s.view}>
          <CurrentView s={s} />
        </SectionGuard>
      </main>
      {s.view === 'main' && <ActionBar s={s} />}
      {s.view === 'main' && s.deleteDialogOpen && <DeleteDialog s={s} />}
      <FolderBrowserHost />
    </div>
  );
}
