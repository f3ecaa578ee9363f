// Entry point: picks the transport, starts the page's controller, draws the page.
import { options, render } from 'preact';
import { detectBridge } from './bridge';
import { SITE_URL } from './site';
import { AppController, browserEnv } from './state/app';
import './styles/fonts.css';
import './styles/app.css';
import { App } from './views/App';
import { AppContext } from './views/context';
import { presentFolderBrowser } from './views/FolderBrowser';

// Draw at most once per frame however many events arrive in between (the
// timer covers windows that are hidden, where frames do not come).
options.debounceRendering = (flush) => {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    flush();
  };
  requestAnimationFrame(run);
  setTimeout(run, 50);
};

const bridge = detectBridge(window, presentFolderBrowser);
const app = new AppController(bridge, browserEnv(SITE_URL));
const root = document.getElementById('root')!;
render(
  <AppContext.Provider value={app}>
    <App />
  </AppContext.Provider>,
  root,
);
const stop = app.start();
// Listeners and timers end with the page (not when it is only put in the back-forward cache).
window.addEventListener('pagehide', (e) => {
  if (!e.persisted) stop();
});
