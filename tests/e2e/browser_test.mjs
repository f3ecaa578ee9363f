// End to end in a real browser: Debian's Chromium, driven by Playwright-core,
// against a running kalvreth-node (started by tests/integration/e2e_browser_test.sh,
// which passes its address and folders in the environment). One user's
// session, step by step: each step is a named check; a failing step is
// reported and the next one still runs. Ends with "N passed, N failed".
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const url = env('KALVRETH_URL'); // http://127.0.0.1:PORT/?token=...
const configFile = join(env('KALVRETH_CONFIG_DIR'), 'kalvreth_config.json');
const home = env('KALVRETH_HOME');
const mods = env('KALVRETH_MODS'); // inside home: Games/ats-mods
const logFolders = env('KALVRETH_LOG_FOLDERS'); // 100 sub-folders s00..s99
const token = new URL(url).searchParams.get('token');
const FRIEND_ID = 'ab'.repeat(32);
const LOG_LINES = 10000;
const LOG_BURST = 500;

let passed = 0;
let failed = 0;
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split('\n').slice(0, 6).join('\n     ')}`);
  }
}
function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}
function expectTrue(condition, what) {
  if (!condition) throw new Error(what);
}
const readConfig = () => JSON.parse(readFileSync(configFile, 'utf8'));

// Pause for the configuration file: saving is asynchronous.
async function waitForFile(condition, what) {
  for (let i = 0; i < 100; i++) {
    try {
      if (condition()) return;
    } catch {
      // not written yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const content = existsSync(configFile) ? readFileSync(configFile, 'utf8') : 'no file';
  throw new Error(`${what}: not as expected after 10 s: ${content}`);
}

// The text of the page as written (textContent: CSS capitals are not applied).
const pageText = (page) => page.evaluate(() => document.body.textContent ?? '');
async function waitForText(page, text, timeout = 15000) {
  await page.waitForFunction((t) => (document.body.textContent ?? '').includes(t), text, { timeout });
}
// Clicks the button whose own text is exactly `label` (as written, not as shown).
async function clickButton(page, label, nth = 0) {
  const escaped = label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const button = page.locator('button').filter({ hasText: new RegExp(`^\\s*${escaped}\\s*$`, 'i') });
  await button.nth(nth).click();
}
// The rows of the file list: name, size and owner tags as written.
const fileRows = (page) =>
  page.$$eval('.frow', (rows) =>
    rows.map((r) => ({
      name: r.querySelector('.fname')?.textContent,
      size: r.querySelector('.size')?.textContent,
      owners: r.querySelector('.owners')?.textContent,
    })),
  );
async function consoleMessages(page) {
  return page.$$eval('[data-testid=console] .log-line .msg', (lines) => lines.map((l) => l.textContent));
}
// Calls a command the way the page does, outside the page.
async function invoke(command, args) {
  const response = await fetch(new URL(`/api/invoke/${command}`, url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify(args),
  });
  const body = await response.text();
  if (response.status !== 200) throw new Error(`${command}: HTTP ${response.status} ${body}`);
  return JSON.parse(body);
}

// Every view of the page with a text that only that view shows, per language.
const byLanguage = (es, en) => (p, lang) => clickButton(p, lang === 'es' ? es : en);
const VIEWS = [
  {
    name: 'files',
    open: (p) => p.locator('button.brand').click(),
    es: 'CONTENIDO DEL REPOSITORIO',
    en: 'REPOSITORY CONTENT',
  },
  {
    name: 'settings',
    open: byLanguage('AJUSTES', 'SETTINGS'),
    es: 'GUARDAR Y CONECTAR SISTEMA',
    en: 'SAVE AND CONNECT SYSTEM',
  },
  {
    name: 'firewall guide',
    open: byLanguage('Abrir Guía de Firewall', 'Open Firewall Guide'),
    es: 'GUÍA DE APERTURA DE PUERTOS',
    en: 'PORT OPENING GUIDE',
  },
  { name: 'chat', open: byLanguage('CHAT', 'CHAT'), es: 'Canales Directos', en: 'Direct Channels' },
  { name: 'console', open: byLanguage('CONSOLA', 'CONSOLE'), es: 'REGISTRO DEL SISTEMA', en: 'SYSTEM LOGS' },
  {
    name: 'about',
    open: (p) => p.locator('button.version').click(),
    es: 'CONECTA. SINCRONIZA. CONDUCE.',
    en: 'CONNECT. SYNC. DRIVE.',
  },
];
async function visitEveryView(page, lang) {
  const other = lang === 'es' ? 'en' : 'es';
  for (const view of VIEWS) {
    // The firewall guide is reached from the settings view.
    if (view.name === 'firewall guide') await VIEWS[1].open(page, lang);
    await view.open(page, lang);
    await waitForText(page, view[lang], 5000).catch(() => {
      throw new Error(`${view.name} view does not show "${view[lang]}"`);
    });
    const text = await pageText(page);
    expectTrue(!text.includes(view[other]), `${view.name} view still shows "${view[other]}"`);
  }
}

const profile = mkdtempSync(join(tmpdir(), 'kalvreth-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
  viewport: { width: 1100, height: 800 },
});
const page = context.pages()[0] ?? (await context.newPage());
page.setDefaultTimeout(10000);
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));

try {
  await step('the page loads from kalvreth-node and starts in Spanish', async () => {
    const response = await page.goto(url);
    expectEqual(response?.status(), 200, 'status of the page');
    await waitForText(page, 'CONTENIDO DEL REPOSITORIO');
    const text = await pageText(page);
    for (const word of ['AJUSTES', 'CONSOLA', 'BUSCAR:']) expectTrue(text.includes(word), `no "${word}" on the page`);
  });

  await step('the console shows the welcome line', async () => {
    await clickButton(page, 'CONSOLA');
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll('[data-testid=console] .msg')].some(
          (m) => m.textContent === 'BIENVENIDO A Kalvreth v0.3.1',
        ),
      null,
      { timeout: 15000 },
    );
  });

  await step('the engine finishes starting (peer id shown)', async () => {
    await clickButton(page, 'AJUSTES');
    const peerIdShown = () => /^[0-9a-f]{64}$/.test(document.querySelector('[data-testid=peer-id]')?.textContent ?? '');
    await page.waitForFunction(peerIdShown, null, { timeout: 20000 });
  });

  await step('list_directories answers through the token-guarded API, folders only', async () => {
    const listing = await invoke('list_directories', { path: '' });
    const expected = { path: home, parent: dirname(home), folders: ['Documents', 'Games', '.hidden'] };
    expectEqual(listing, expected, 'home listing');
    expectEqual((await invoke('list_directories', { path: mods })).folders, [], 'a folder with files only');
    const refused = await fetch(new URL('/api/invoke/list_directories', url), { method: 'POST', body: '{"path":""}' });
    expectEqual(refused.status, 401, 'status without the token');
  });

  await step('a folder chosen in the folder browser is saved', async () => {
    await clickButton(page, 'EXPLORAR', 0);
    const browser = page.locator('[data-testid=folder-browser]');
    const browserShows = (p) => document.querySelector('[data-testid=folder-browser] input')?.value === p;
    await browser.waitFor({ timeout: 5000 });
    expectEqual(await browser.locator('input').inputValue(), `${home}/`, 'the browser starts at home');
    await browser.locator('li button', { hasText: /^Games$/ }).click();
    await page.waitForFunction(browserShows, `${home}/Games/`);
    await browser.locator('li button', { hasText: /^ats-mods$/ }).click();
    await page.waitForFunction(browserShows, `${mods}/`);
    await clickButton(page, 'USAR ESTA CARPETA');
    await page.waitForFunction((p) => document.querySelector('[data-testid=path-ATS]')?.value === p, mods);
    await waitForFile(() => readConfig().ats_path === mods, 'ats_path in the configuration file');
    expectEqual(readConfig().ets2_path, '', 'ets2_path untouched');
  });

  await step('a friend added in Settings is saved', async () => {
    await clickButton(page, '+ AGREGAR');
    const row = page.locator('[data-testid=friend-row]').last();
    await row.locator('input.nick').fill('Ana');
    await row.locator('input.pid').fill(FRIEND_ID);
    await clickButton(page, 'GUARDAR Y CONECTAR SISTEMA');
    await waitForFile(() => readConfig().friends.length === 1, 'one friend in the configuration file');
    const friend = readConfig().friends[0];
    const saved = { nickname: friend.nickname, peer_id: friend.peer_id };
    expectEqual(saved, { nickname: 'Ana', peer_id: FRIEND_ID }, 'saved friend');
    expectEqual(readConfig().ats_path, mods, 'ats_path kept');
  });

  await step('the file list shows the local files with their sizes and @LOCAL', async () => {
    await page.locator('button.brand').click();
    await page.waitForFunction(() => document.querySelectorAll('.frow').length === 3, null, { timeout: 15000 });
    const rows = await fileRows(page);
    rows.sort((a, b) => a.name.localeCompare(b.name));
    expectEqual(
      rows,
      [
        { name: 'alpha.scs', size: '1.5 KB', owners: '@LOCAL' },
        { name: 'beta.zip', size: '3 MB', owners: '@LOCAL' },
        { name: 'gamma.txt', size: '100 B', owners: '@LOCAL' },
      ],
      'file rows',
    );
  });

  await step('selected files are deleted after confirmation, from disk and from the list', async () => {
    for (const name of ['alpha.scs', 'gamma.txt']) {
      const row = page.locator('.frow', { has: page.locator('.fname', { hasText: new RegExp(`^${name}$`) }) });
      await row.locator('input[type=checkbox]').check();
    }
    await clickButton(page, 'ELIMINAR LOCAL');
    await waitForText(page, 'VAS A BORRAR 2 ARCHIVOS PERMANENTEMENTE.', 5000);
    expectTrue(existsSync(join(mods, 'alpha.scs')), 'nothing is deleted before the confirmation');
    await clickButton(page, 'SÍ, ELIMINAR');
    await page.waitForFunction(() => document.querySelectorAll('.frow').length === 1, null, { timeout: 15000 });
    expectEqual((await fileRows(page)).map((r) => r.name), ['beta.zip'], 'rows after the deletion');
    const onDisk = ['alpha.scs', 'gamma.txt', 'beta.zip'].map((name) => existsSync(join(mods, name)));
    expectEqual(onDisk, [false, false, true], 'files on disk');
  });

  await step('every view is in Spanish', async () => visitEveryView(page, 'es'));

  await step('switching to English re-renders every view', async () => {
    await clickButton(page, 'AJUSTES');
    await clickButton(page, 'en');
    await waitForText(page, 'SAVE AND CONNECT SYSTEM', 5000);
    await waitForFile(() => readConfig().language === 'en', 'language in the configuration file');
    await visitEveryView(page, 'en');
  });

  await step('English survives a reload', async () => {
    await page.reload();
    await waitForText(page, 'REPOSITORY CONTENT');
    // Before the configuration arrives the page is Spanish; then it turns English.
    await page.waitForFunction(() => (document.body.textContent ?? '').includes('SETTINGS'), null, { timeout: 15000 });
    await visitEveryView(page, 'en');
  });

  await step(`${LOG_LINES} engine-log entries all render in the console`, async () => {
    await clickButton(page, 'CONSOLE');
    const before = (await consoleMessages(page)).length;
    // A real command that logs one line per folder it watches, given 10,000
    // distinct spellings of 100 folders.
    const paths = [];
    for (let i = 0; i < LOG_LINES; i++) {
      const a = String(Math.floor(i / 100)).padStart(2, '0');
      const b = String(i % 100).padStart(2, '0');
      paths.push(`${logFolders}/s${a}/../s${b}`);
    }
    // In bursts of 500 lines, each awaited, as a real log never bursts more;
    // a stream that falls behind is dropped and resumes from the replay.
    const started = Date.now();
    for (let from = 0; from < LOG_LINES; from += LOG_BURST) {
      const burst = paths.slice(from, from + LOG_BURST);
      expectEqual(await invoke('update_watcher_paths', { paths: burst }), null, 'update_watcher_paths');
      const want = before + from + burst.length;
      await page
        .waitForFunction((n) => document.querySelectorAll('[data-testid=console] .log-line').length >= n, want, {
          timeout: 20000,
          polling: 100,
        })
        .catch(async () => {
          const have = (await consoleMessages(page)).length;
          throw new Error(`after line ${from + burst.length}: ${have - before} of the lines arrived`);
        });
    }
    const rendered = Date.now() - started;
    const lines = (await consoleMessages(page)).filter((m) => m.startsWith(`[WATCHER] Monitoring: ${logFolders}/`));
    expectEqual(lines.length, LOG_LINES, 'watcher lines in the console');
    const expected = paths.map((p) => `[WATCHER] Monitoring: ${p}`);
    const firstDifference = lines.findIndex((line, i) => line !== expected[i]);
    expectEqual(firstDifference, -1, 'first line out of order or changed');
    console.log(`     (${LOG_LINES} lines arrived and rendered in ${rendered} ms)`);
  });

  await step('the page raised no uncaught errors', async () => expectEqual(pageErrors, [], 'page errors'));

} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
