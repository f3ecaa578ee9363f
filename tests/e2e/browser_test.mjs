// End to end in a real browser: Debian's Chromium, driven by Playwright-core,
// against two running kalvreth-node programs (started by
// tests/integration/e2e_browser_test.sh, which passes their addresses and
// folders in the environment): A, whose page is tested, and B, a friend on
// the same machine. One user's session, step by step: each step is a named
// check; a failing step is reported and the next one still runs. Ends with
// "N passed, N failed".
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { appendFileSync, existsSync, mkdtempSync, openSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const url = env('KALVRETH_URL'); // http://127.0.0.1:PORT/?token=...
const configDir = env('KALVRETH_CONFIG_DIR');
const configFile = join(configDir, 'kalvreth_config.json');
const home = env('KALVRETH_HOME');
const mods = env('KALVRETH_MODS'); // inside home: Games/ats-mods
const logFolders = env('KALVRETH_LOG_FOLDERS'); // 100 sub-folders s00..s99
const nodeBin = env('KALVRETH_NODE_BIN');
const aPidFile = env('KALVRETH_A_PID_FILE');
const aOut = env('KALVRETH_A_OUT');
const bUrl = env('KALVRETH_B_URL');
const bId = env('KALVRETH_B_ID');
const bPid = Number(env('KALVRETH_B_PID'));
const bMods = env('KALVRETH_B_MODS');
const token = new URL(url).searchParams.get('token');
const FRIEND_ID = 'ab'.repeat(32);
const LOG_LINES = 10000;
const LOG_BURST = 500;
const NODE_PORT = 58364;
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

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
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const readConfig = () => JSON.parse(readFileSync(configFile, 'utf8'));
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// Pause for the configuration file: saving is asynchronous.
async function waitForFile(condition, what, seconds = 10) {
  for (let i = 0; i < seconds * 10; i++) {
    try {
      if (condition()) return;
    } catch {
      // not written yet
    }
    await sleep(100);
  }
  const content = existsSync(configFile) ? readFileSync(configFile, 'utf8') : 'no file';
  throw new Error(`${what}: not as expected after ${seconds} s: ${content}`);
}

// The text of the page as written (textContent: CSS capitals are not applied).
const pageText = (page) => page.evaluate(() => document.body.textContent ?? '');
async function waitForText(page, text, timeout = 15000) {
  await page.waitForFunction((t) => (document.body.textContent ?? '').includes(t), text, { timeout });
}
// Clicks the button whose own text is exactly `label` (as written, not as shown).
function buttonNamed(page, label) {
  const escaped = label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return page.locator('button').filter({ hasText: new RegExp(`^\\s*${escaped}\\s*$`, 'i') });
}
async function clickButton(page, label, nth = 0) {
  await buttonNamed(page, label).nth(nth).click();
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
const rowOf = (page, name) => page.locator('.frow', { has: page.locator('.fname', { hasText: new RegExp(`^${name.replace('.', '\\.')}$`) }) });
async function consoleMessages(page) {
  return page.$$eval('[data-testid=console] .log-line .msg', (lines) => lines.map((l) => l.textContent));
}
// Calls a command the way the page does, outside the page (A's unless told).
async function invoke(command, args, base = url) {
  const response = await fetch(new URL(`/api/invoke/${command}`, base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${new URL(base).searchParams.get('token')}` },
    body: JSON.stringify(args),
  });
  const body = await response.text();
  if (response.status !== 200) throw new Error(`${command}: HTTP ${response.status} ${body}`);
  return JSON.parse(body);
}
// The rate of the loopback link, so a download lasts long enough to be watched.
function shapeLoopback(rate) {
  execFileSync('tc', ['qdisc', 'replace', 'dev', 'lo', 'root', 'tbf', 'rate', rate, 'burst', '256kb', 'latency', '2s']);
}
function unshapeLoopback() {
  try {
    execFileSync('tc', ['qdisc', 'del', 'dev', 'lo', 'root'], { stdio: 'ignore' });
  } catch {
    // nothing was shaped
  }
}
// The transfer row of a file, as the panel shows it.
const transferOf = (page, name) => page.locator(`[data-testid=transfer][data-name="${name}"]`);
async function waitForTransferState(page, name, state, timeout = 30000) {
  await page.waitForFunction(
    ([n, s]) => document.querySelector(`[data-testid=transfer][data-name="${n}"]`)?.getAttribute('data-state') === s,
    [name, state],
    { timeout },
  );
}
async function toastTexts(page) {
  return page.$$eval('[data-testid=toast] span', (spans) => spans.map((s) => s.textContent));
}
// The page draws at most once per frame: what a click or a key changes is
// read back once it is drawn.
async function waitForAttribute(locator, name, value, timeout = 5000) {
  const deadline = Date.now() + timeout;
  let seen;
  while (Date.now() < deadline) {
    seen = await locator.getAttribute(name);
    if (seen === value) return;
    await sleep(50);
  }
  throw new Error(`${name}: expected ${JSON.stringify(value)}, got ${JSON.stringify(seen)}`);
}
async function waitForContent(locator, value, timeout = 5000) {
  const deadline = Date.now() + timeout;
  let seen;
  while (Date.now() < deadline) {
    seen = await locator.textContent();
    if (seen === value) return;
    await sleep(50);
  }
  throw new Error(`text: expected ${JSON.stringify(value)}, got ${JSON.stringify(seen)}`);
}
async function selectOnly(page, names) {
  if ((await buttonNamed(page, 'DESCARTAR').count()) > 0) await clickButton(page, 'DESCARTAR');
  for (const name of names) await rowOf(page, name).locator('input[type=checkbox]').check();
}

// ---- the interface texts of the three languages, read from the page's own tables
function readDictionary(lang) {
  const text = readFileSync(join(here, '../../ui/src/i18n', `${lang}.ts`), 'utf8');
  const entries = new Map();
  let section = null;
  for (const line of text.split('\n')) {
    const open = line.match(/^ {2}(\w+): \{$/);
    if (open) section = open[1];
    const entry = line.match(/^ {4}(\w+): ("(?:[^"\\]|\\.)*"),$/);
    if (section && entry) entries.set(`${section}.${entry[1]}`, JSON.parse(entry[2]));
  }
  return entries;
}
const DICTIONARIES = { es: readDictionary('es'), en: readDictionary('en'), pt: readDictionary('pt') };
// Texts of the other languages that this language never shows: a key whose
// text here differs, and which is no text of this language either.
function foreignTexts(lang) {
  const own = DICTIONARIES[lang];
  const ownValues = new Set(own.values());
  const out = new Set();
  for (const [other, dict] of Object.entries(DICTIONARIES)) {
    if (other === lang) continue;
    for (const [key, value] of dict) {
      if (own.get(key) !== value && !ownValues.has(value) && /\p{L}{3}/u.test(value)) out.add(value);
    }
  }
  return [...out];
}
// In the page: every text node and text attribute that is exactly one of the
// given texts (with {{variables}} standing for anything); log lines that
// start with one.
function findTexts(texts) {
  const patterns = texts.map((t) => ({
    text: t,
    re: new RegExp(`^${t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\\\{\\\{\w+\\\}\\\}/g, '.+')}$`, 's'),
  }));
  const hits = new Set();
  const test = (s, where) => {
    const v = s.trim();
    if (!v) return;
    for (const p of patterns) if (p.re.test(v)) hits.add(`${where}: ${v}`);
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement?.closest('.log-line .msg')) {
      for (const p of patterns) if (p.text.length >= 8 && !p.text.includes('{{') && n.textContent.startsWith(p.text)) hits.add(`log: ${n.textContent}`);
      continue;
    }
    test(n.textContent, 'text');
  }
  for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
    for (const a of ['placeholder', 'title', 'aria-label']) if (el.hasAttribute(a)) test(el.getAttribute(a), a);
  }
  return [...hits];
}

// Every view of the page with a text that only that view shows, per language.
const TEXTS = {
  files: { es: 'CONTENIDO DEL REPOSITORIO', en: 'REPOSITORY CONTENT', pt: 'CONTEÚDO DO REPOSITÓRIO' },
  settings: { es: 'GUARDAR Y CONECTAR SISTEMA', en: 'SAVE AND CONNECT SYSTEM', pt: 'SALVAR E CONECTAR SISTEMA' },
  firewall: { es: 'GUÍA DE APERTURA DE PUERTOS', en: 'PORT OPENING GUIDE', pt: 'GUIA DE ABERTURA DE PORTAS' },
  chat: { es: 'Canales Directos', en: 'Direct Channels', pt: 'Canais Diretos' },
  console: { es: 'REGISTRO DEL SISTEMA', en: 'SYSTEM LOGS', pt: 'REGISTRO DO SISTEMA' },
  about: { es: 'CONECTA. SINCRONIZA. CONDUCE.', en: 'CONNECT. SYNC. DRIVE.', pt: 'CONECTA. SINCRONIZA. DIRIGE.' },
};
const NAV = {
  settings: { es: 'AJUSTES', en: 'SETTINGS', pt: 'AJUSTES' },
  firewall: { es: 'Abrir Guía de Firewall', en: 'Open Firewall Guide', pt: 'Abrir Guia de Firewall' },
  chat: { es: 'CHAT', en: 'CHAT', pt: 'CHAT' },
  console: { es: 'CONSOLA', en: 'CONSOLE', pt: 'CONSOLE' },
};
const VIEW_NAMES = Object.keys(TEXTS);
async function openView(page, view, lang) {
  if (view === 'files') await page.locator('button.brand').click();
  else if (view === 'about') await page.locator('button.version').click();
  else {
    // The firewall guide is reached from the settings view.
    if (view === 'firewall') await clickButton(page, NAV.settings[lang]);
    await clickButton(page, NAV[view][lang]);
  }
  await waitForText(page, TEXTS[view][lang], 5000).catch(() => {
    throw new Error(`${view} view does not show "${TEXTS[view][lang]}"`);
  });
}
// Visits every view; on each, no text of another language may show.
async function visitEveryView(page, lang) {
  const foreign = foreignTexts(lang);
  for (const view of VIEW_NAMES) {
    await openView(page, view, lang);
    const hits = await page.evaluate(findTexts, foreign);
    expectEqual(hits, [], `${view} view in ${lang}: texts of another language`);
  }
}

// axe-core in the page: violations of impact serious or critical (WCAG 2.1 A and AA).
async function axeViolations(page, where) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const results = await page.evaluate(() =>
    window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, resultTypes: ['violations'] }),
  );
  return results.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${where}: ${v.id} (${v.impact}) ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
}
const axeFindings = [];
async function axeCheck(page, where) {
  axeFindings.push(...(await axeViolations(page, where)));
}

// No horizontal scrolling: neither the page nor its scrolling main area.
async function horizontalOverflow(page) {
  return page.evaluate(() => {
    const out = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > root.clientWidth) out.push(`page ${root.scrollWidth} > ${root.clientWidth}`);
    for (const el of document.querySelectorAll('.main, .app, .header, .actionbar, .chat, .messages, .composer')) {
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.className} ${el.scrollWidth} > ${el.clientWidth}`);
    }
    return out;
  });
}
// The element lies inside the window, so it can be reached without scrolling sideways.
async function inWindow(locator, width) {
  const box = await locator.boundingBox();
  return box !== null && box.x >= 0 && box.x + box.width <= width + 0.5;
}

// ---- node A's restarts (stopped for the engine-down banner, started again)
function stopNodeA() {
  const pid = Number(readFileSync(aPidFile, 'utf8'));
  process.kill(pid, 'SIGTERM');
  return pid;
}
async function waitUntilGone(pid) {
  for (let i = 0; i < 100; i++) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await sleep(100);
  }
  throw new Error(`node ${pid} did not stop`);
}
function startNodeA() {
  const out = openSync(aOut, 'a');
  const child = spawn(nodeBin, ['--config-dir', configDir, '--listen', new URL(url).host, '--dht-bootstrap', ''], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local/share') },
    stdio: ['ignore', out, out],
    detached: true,
  });
  child.unref();
  writeFileSync(aPidFile, String(child.pid));
  appendFileSync(aOut, `--- restarted as ${child.pid}\n`);
}

// ---- the browser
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
await context.grantPermissions(['clipboard-read', 'clipboard-write', 'notifications'], { origin: new URL(url).origin });
const page = context.pages()[0] ?? (await context.newPage());
page.setDefaultTimeout(10000);
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
// Notes every command the page invokes, to tell what made the list change.
await page.addInitScript(() => {
  window.lastOwnBubble = () => [...document.querySelectorAll('[data-testid=bubble].out')].at(-1);
  window.__invoked = [];
  // The system notifications the page shows, noted on their way to the real API.
  window.__notifications = [];
  if (window.Notification) {
    const Real = window.Notification;
    window.Notification = class extends Real {
      constructor(title, options) {
        window.__notifications.push({ title, body: options?.body ?? '' });
        super(title, options);
      }
    };
  }
  const original = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const m = String(input).match(/\/api\/invoke\/([^?]+)/);
    if (m) window.__invoked.push(decodeURIComponent(m[1]));
    return original(input, init);
  };
});
const invokedSince = (from) => page.evaluate((n) => window.__invoked.slice(n), from);
const invokedCount = () => page.evaluate(() => window.__invoked.length);
// The player looks at another window (away) or back at this one. Headless
// Chromium keeps the page focused, so the page's focus check is told.
async function lookAway(away) {
  await page.evaluate((away) => {
    if (away) document.hasFocus = () => false;
    else delete document.hasFocus;
    window.dispatchEvent(new Event(away ? 'blur' : 'focus'));
  }, away);
}
const notificationsSince = (from) => page.evaluate((n) => window.__notifications.slice(n), from);
const notificationCount = () => page.evaluate(() => window.__notifications.length);

try {
  await step('the page loads from kalvreth-node and starts in Spanish', async () => {
    const response = await page.goto(url);
    expectEqual(response?.status(), 200, 'status of the page');
    await waitForText(page, 'CONTENIDO DEL REPOSITORIO');
    const text = await pageText(page);
    for (const word of ['AJUSTES', 'CONSOLA', 'BUSCAR:']) expectTrue(text.includes(word), `no "${word}" on the page`);
    expectEqual(await page.evaluate(() => document.documentElement.lang), 'es', '<html lang>');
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
    // A dialog: named, with the focus inside.
    expectEqual(await browser.getAttribute('aria-labelledby') !== null, true, 'the dialog is named');
    expectTrue(await page.evaluate(() => document.querySelector('[data-testid=folder-browser]').contains(document.activeElement)), 'focus inside the dialog');
    await axeCheck(page, 'folder browser');
    await browser.locator('li button', { hasText: /^Games$/ }).click();
    await page.waitForFunction(browserShows, `${home}/Games/`);
    await browser.locator('li button', { hasText: /^ats-mods$/ }).click();
    await page.waitForFunction(browserShows, `${mods}/`);
    await clickButton(page, 'USAR ESTA CARPETA');
    await page.waitForFunction((p) => document.querySelector('[data-testid=path-ATS]')?.value === p, mods);
    await waitForFile(() => readConfig().ats_path === mods, 'ats_path in the configuration file');
    expectEqual(readConfig().ets2_path, '', 'ets2_path untouched');
  });

  await step('the file list shows the local files with their sizes and @LOCAL, and the unfinished one', async () => {
    await page.locator('button.brand').click();
    await page.waitForFunction(() => document.querySelectorAll('.frow').length === 4, null, { timeout: 15000 });
    const rows = await fileRows(page);
    rows.sort((a, b) => a.name.localeCompare(b.name));
    expectEqual(
      rows,
      [
        { name: 'alpha.scs', size: '1.5 KB', owners: '@LOCAL' },
        { name: 'beta.zip', size: '3 MB', owners: '@LOCAL' },
        // The part file of an unfinished download, which no friend offers (yet).
        { name: 'delta.scs', size: '4 B', owners: '' },
        { name: 'gamma.txt', size: '100 B', owners: '@LOCAL' },
      ],
      'file rows',
    );
    await rowOf(page, 'delta.scs').locator('[data-testid=partial]').waitFor();
  });

  await step('on first start the guide shows the id, copies it and says so, and lists the game folders', async () => {
    const guide = page.locator('[data-testid=first-run]');
    await guide.waitFor();
    const aId = readConfig().local_peer_id;
    expectEqual(await guide.locator('[data-testid=guide-peer-id]').textContent(), aId, 'id in the guide');
    const text = await guide.textContent();
    expectTrue(text.includes(mods), 'the ATS folder is named');
    expectTrue(text.includes('NO ENCONTRADA'), 'the missing ETS2 folder is said to be missing');
    await guide.locator('button', { hasText: 'COPIAR MI PEER-ID' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=first-run] [data-testid=copied]')?.textContent === 'COPIADO');
    expectEqual(await page.evaluate(() => navigator.clipboard.readText()), aId, 'the clipboard');
    await axeCheck(page, 'files with the first-run guide');
  });

  let addedAt = 0;
  await step("a friend's id is checked as typed, and a good one is saved from the guide", async () => {
    const field = page.locator('[data-testid=guide-friend-id]');
    const add = buttonNamed(page, 'AGREGAR AMIGO');
    const problem = page.locator('[data-testid=guide-id-problem]');
    for (const [typed, message] of [
      ['abc', 'El ID debe tener 64 caracteres hexadecimales'],
      [`${bId}0`, 'El ID debe tener 64 caracteres hexadecimales'],
      [readConfig().local_peer_id, 'Este es tu propio ID'],
    ]) {
      await field.fill(typed);
      await waitForContent(problem, message);
      await waitForAttribute(field, 'aria-invalid', 'true');
      expectTrue(await add.isDisabled(), `"${typed}" cannot be saved`);
    }
    // Blanks around it and capitals are fine: stored trimmed, in lower case.
    await field.fill(`  ${bId.toUpperCase()} `);
    await waitForAttribute(field, 'aria-invalid', 'false');
    await page.locator('[data-testid=first-run] input.nick').fill('Bea');
    addedAt = await invokedCount();
    await add.click();
    await waitForFile(() => readConfig().friends.length === 1, 'one friend in the configuration file');
    const friend = readConfig().friends[0];
    expectEqual({ nickname: friend.nickname, peer_id: friend.peer_id }, { nickname: 'Bea', peer_id: bId }, 'saved friend');
    await page.locator('[data-testid=first-run]').waitFor({ state: 'detached' });
  });

  await step('a friend who comes online (heartbeat) is asked for its list at once, without a reload', async () => {
    // B was no friend when the page scanned; the node's first heartbeat
    // (30 s after it started) finds it reachable.
    await page.waitForFunction(() => document.querySelectorAll('.frow').length === 7, null, { timeout: 45000 });
    const offered = (await fileRows(page)).filter((r) => r.owners === '@Bea').map((r) => r.name).sort();
    expectEqual(offered, ['gift.scs', 'huge.scs', 'vanish.scs'], "B's files");
    const asked = await invokedSince(addedAt);
    expectTrue(asked.includes('sync_with_friend'), `the page asked B for its list (${asked.join(', ')})`);
    expectTrue(!asked.includes('trigger_swarm_sync') && !asked.includes('list_mod_files'), `no scan ran (${asked.join(', ')})`);
    await axeCheck(page, 'files with friends');
  });

  const giftSize = readFileSync(join(bMods, 'gift.scs')).length;
  await step('a download shows its bytes, speed and state through completion, and a toast', async () => {
    await selectOnly(page, ['gift.scs']);
    await waitForContent(page.locator('[data-testid=selection-size]'), '1 POR DESCARGAR · 6 MB');
    shapeLoopback('24mbit');
    await clickButton(page, 'SINCRONIZAR SELECCIÓN');
    const row = transferOf(page, 'gift.scs');
    await waitForTransferState(page, 'gift.scs', 'running', 15000);
    // While it runs: bytes of the total, and a speed.
    await page.waitForFunction(() => {
      const row = document.querySelector('[data-testid=transfer][data-name="gift.scs"]');
      const bytes = row?.querySelector('[data-testid=transfer-bytes]')?.textContent ?? '';
      const speed = row?.querySelector('[data-testid=transfer-speed]')?.textContent ?? '';
      return /^[1-9][\d.]* (KB|MB) de 6 MB$/.test(bytes) && /^[1-9][\d.]* (B|KB|MB)\/s$/.test(speed);
    }, null, { timeout: 20000 });
    expectTrue(await buttonNamed(page, 'SINCRONIZAR TODO EL CONVOY (2)').count() === 0, 'no second batch can start');
    await waitForTransferState(page, 'gift.scs', 'done', 30000);
    expectEqual(await row.locator('[data-testid=transfer-state]').textContent(), 'COMPLETO', 'state');
    expectEqual(await row.locator('[data-testid=transfer-bytes]').textContent(), '6 MB de 6 MB', 'bytes at the end');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=toast] span')].some((s) => s.textContent === 'SINCRONIZACIÓN TERMINADA: 1 DESCARGADOS'));
    await axeCheck(page, 'files with a finished transfer and a toast');
    // Dismissed (before it goes by itself), it stays in the panel's notices.
    await page.locator('[data-testid=toast] button').first().click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=toast]').length === 0);
    expectTrue((await page.locator('.notices').textContent()).includes('SINCRONIZACIÓN TERMINADA: 1 DESCARGADOS'), 'kept as a notice');
    expectEqual(sha256(join(mods, 'gift.scs')), sha256(join(bMods, 'gift.scs')), 'the downloaded bytes');
    expectEqual(readFileSync(join(mods, 'gift.scs')).length, giftSize, 'size on disk');
    // The list: the file is local now, with no percentage left behind.
    await page.waitForFunction(() => [...document.querySelectorAll('.frow')].some((r) => r.querySelector('.fname')?.textContent === 'gift.scs' && r.querySelector('.owners')?.textContent === '@LOCAL@Bea'), null, { timeout: 15000 });
    expectEqual(await page.locator('.frow .progress').count(), 0, 'progress shown in the list');
  });

  await step('a failed download says why, in its row and a toast, and Retry runs it again', async () => {
    // Once the list has settled (the rescan after the last batch), B loses the file.
    await page.waitForFunction(() => !document.querySelector('[data-testid=actionbar] button.amber')?.disabled, null, { timeout: 15000 });
    const hidden = join(dirname(bMods), 'vanish.scs.away');
    renameSync(join(bMods, 'vanish.scs'), hidden);
    await selectOnly(page, ['vanish.scs']);
    await clickButton(page, 'SINCRONIZAR SELECCIÓN');
    await waitForTransferState(page, 'vanish.scs', 'failed', 30000);
    const reason = '[P2P] File not available from Bea: vanish.scs';
    expectEqual(await transferOf(page, 'vanish.scs').locator('[data-testid=transfer-error]').textContent(), reason, 'reason');
    const toasts = await toastTexts(page);
    expectTrue(toasts.includes(`NO SE PUDO DESCARGAR vanish.scs: ${reason}`), `toast for the file: ${toasts}`);
    expectTrue(toasts.includes('SINCRONIZACIÓN TERMINADA: 0 DESCARGADOS, 1 FALLARON — VER DETALLES'), `toast for the batch: ${toasts}`);
    await axeCheck(page, 'files with a failed transfer');
    renameSync(hidden, join(bMods, 'vanish.scs'));
    // The batch is over (the rescan after it too): Retry can run.
    const retry = transferOf(page, 'vanish.scs').locator('button', { hasText: 'REINTENTAR' });
    await page.waitForFunction(() => !document.querySelector('[data-testid=transfer][data-name="vanish.scs"] button')?.disabled, null, { timeout: 15000 });
    // Away from the window, the finished batch becomes a system notification.
    const shown = await notificationCount();
    await lookAway(true);
    await retry.click();
    await waitForTransferState(page, 'vanish.scs', 'done', 30000);
    await page.waitForFunction((n) => window.__notifications.length > n, shown, { timeout: 10000 });
    expectEqual(await notificationsSince(shown), [{ title: 'Kalvreth', body: 'SINCRONIZACIÓN TERMINADA: 1 DESCARGADOS' }], 'notification of the batch');
    await lookAway(false);
    expectEqual(sha256(join(mods, 'vanish.scs')), sha256(join(bMods, 'vanish.scs')), 'the retried download');
  });

  await step('Cancel stops a batch, keeps the part file for later, and Retry finishes it', async () => {
    shapeLoopback('16mbit');
    await page.waitForFunction(() => !document.querySelector('[data-testid=actionbar] button.amber')?.disabled, null, { timeout: 15000 });
    await selectOnly(page, ['huge.scs']);
    await clickButton(page, 'SINCRONIZAR SELECCIÓN');
    await page.waitForFunction(() => /^[1-9]/.test(document.querySelector('[data-testid=transfer][data-name="huge.scs"] [data-testid=transfer-bytes]')?.textContent ?? ''), null, { timeout: 20000 });
    // The action bar says what runs, and offers the cancel.
    await page.waitForFunction(() => document.querySelector('[data-testid=batch-summary]')?.textContent.startsWith('0 DE 1 ARCHIVOS'));
    expectTrue((await page.title()).match(/^\d+% · Kalvreth$/) !== null, `title while it runs: ${await page.title()}`);
    await page.locator('[data-testid=actionbar] button', { hasText: 'CANCELAR SINCRONIZACIÓN' }).click();
    await waitForTransferState(page, 'huge.scs', 'cancelled', 30000);
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=toast] span')].some((s) => s.textContent === 'SINCRONIZACIÓN CANCELADA: 0 DESCARGADOS, 1 SIN DESCARGAR'));
    expectTrue(existsSync(join(mods, 'huge.scs.part')), 'the part file stays');
    expectTrue(!existsSync(join(mods, 'huge.scs')), 'no complete file');
    // The list shows how much of it is there, once the scan after the batch
    // has read the part file's count (a scan that ran while the download
    // was starting may show it first with nothing in it).
    const partial = rowOf(page, 'huge.scs').locator('[data-testid=partial]');
    await partial.waitFor({ timeout: 15000 });
    const percentShown = async () => Number((await partial.textContent()).match(/PARCIAL, (\d+) %/)?.[1]);
    const until = Date.now() + 15000;
    while ((await percentShown()) === 0 && Date.now() < until) await page.waitForTimeout(200);
    const percent = await percentShown();
    expectTrue(percent > 0 && percent < 100, `partial percentage ${percent}`);
    unshapeLoopback();
    await page.waitForFunction(() => !document.querySelector('[data-testid=transfer][data-name="huge.scs"] button')?.disabled, null, { timeout: 15000 });
    await transferOf(page, 'huge.scs').locator('button', { hasText: 'REINTENTAR' }).click();
    await waitForTransferState(page, 'huge.scs', 'done', 60000);
    expectEqual(sha256(join(mods, 'huge.scs')), sha256(join(bMods, 'huge.scs')), 'the resumed download');
    expectTrue(!existsSync(join(mods, 'huge.scs.part')), 'no part file after it');
  });
  unshapeLoopback();

  await step('selected files are deleted after a confirmation that names them, from disk and from the list', async () => {
    await page.waitForFunction(() => document.querySelector('[data-testid=actionbar]') !== null);
    await selectOnly(page, ['alpha.scs', 'gamma.txt']);
    await clickButton(page, 'ELIMINAR LOCAL');
    const dialog = page.locator('[data-testid=delete-dialog]');
    await dialog.waitFor();
    await waitForText(page, 'VAS A BORRAR 2 ARCHIVOS PERMANENTEMENTE.', 5000);
    expectEqual(await dialog.locator('[data-testid=delete-list] li').allTextContents(), ['alpha.scs', 'gamma.txt'], 'files named');
    expectTrue(await page.evaluate(() => document.querySelector('[data-testid=delete-dialog]').contains(document.activeElement)), 'focus in the dialog');
    // Tab stays inside; Esc closes it and deletes nothing.
    for (let i = 0; i < 4; i++) await page.keyboard.press('Tab');
    expectTrue(await page.evaluate(() => document.querySelector('[data-testid=delete-dialog]').contains(document.activeElement)), 'focus kept inside');
    await axeCheck(page, 'delete dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expectTrue(existsSync(join(mods, 'alpha.scs')), 'nothing is deleted before the confirmation');
    await clickButton(page, 'ELIMINAR LOCAL');
    await clickButton(page, 'SÍ, ELIMINAR');
    await page.waitForFunction(() => ![...document.querySelectorAll('.fname')].some((n) => n.textContent === 'alpha.scs'), null, { timeout: 15000 });
    const names = (await fileRows(page)).map((r) => r.name).sort();
    expectEqual(names, ['beta.zip', 'delta.scs', 'gift.scs', 'huge.scs', 'vanish.scs'], 'rows after the deletion');
    const onDisk = ['alpha.scs', 'gamma.txt', 'beta.zip'].map((name) => existsSync(join(mods, name)));
    expectEqual(onDisk, [false, false, true], 'files on disk');
  });

  await step('a friend added in Settings is saved', async () => {
    await clickButton(page, 'AJUSTES');
    // The new row comes with the next drawing: until then the last row is
    // the friend already there.
    const rowsBefore = readConfig().friends.length;
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=friend-row]').length === n, rowsBefore);
    await clickButton(page, '+ AGREGAR');
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=friend-row]').length === n, rowsBefore + 1);
    const row = page.locator('[data-testid=friend-row]').last();
    // An empty or malformed id is marked and blocks the save.
    await row.locator('input.nick').fill('Ana');
    expectTrue(await buttonNamed(page, 'GUARDAR Y CONECTAR SISTEMA').isDisabled(), 'no save with an empty id');
    await row.locator('input.pid').fill('xyz');
    await waitForAttribute(row.locator('input.pid'), 'aria-invalid', 'true');
    await axeCheck(page, 'settings with a marked id');
    await row.locator('input.pid').fill(FRIEND_ID);
    await waitForAttribute(row.locator('input.pid'), 'aria-invalid', 'false');
    // The page draws at most once a frame: a name typed and saved in one go,
    // before it draws again, is saved as typed.
    await page.evaluate(() => {
      const rows = document.querySelectorAll('[data-testid=friend-row]');
      const nick = rows[rows.length - 1].querySelector('input.nick');
      nick.value = 'Ana María';
      nick.dispatchEvent(new Event('input', { bubbles: true }));
      [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'GUARDAR Y CONECTAR SISTEMA').click();
    });
    await waitForFile(() => readConfig().friends.length === 2, 'two friends in the configuration file');
    const friend = readConfig().friends[1];
    expectEqual({ nickname: friend.nickname, peer_id: friend.peer_id }, { nickname: 'Ana María', peer_id: FRIEND_ID }, 'saved friend');
    expectEqual(readConfig().friends.map((f) => f.nickname), ['Bea', 'Ana María'], 'friends after the save');
    expectEqual(readConfig().ats_path, mods, 'ats_path kept');
    // The same id in the blacklist as well: a warning on both rows.
    await clickButton(page, '+ BLOQUEAR');
    await page.locator('[data-testid=blacklist-row]').last().locator('input.pid').fill(FRIEND_ID);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=id-problem]').length === 2);
    const warnings = await page.$$eval('[data-testid=id-problem]', (els) => els.map((e) => e.textContent));
    expectEqual(warnings, ['Este ID está también en la lista negra: se rechazan sus conexiones', 'Este ID está también en la lista negra: se rechazan sus conexiones'], 'warnings');
    await page.locator('[data-testid=blacklist-row]').last().locator('button.remove').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=id-problem]').length === 0);
    await waitForContent(page.locator('[data-testid=port-status]'), 'ESTADO: CONEXIÓN DIRECTA (PRIMARIA)');
  });

  await step('chat: the whole own message, sent; a message from the friend; the unread count in the title', async () => {
    await clickButton(page, 'CHAT');
    await page.locator('[data-testid=channel]', { hasText: 'BEA' }).click();
    const text = '¡Hola! ]: test';
    await page.locator('.composer input').fill(text);
    await clickButton(page, 'ENVIAR');
    const bubble = page.locator('[data-testid=bubble].out').last();
    await waitForContent(bubble.locator('.bubble-text'), text);
    await page.waitForFunction(() => lastOwnBubble()?.querySelector('[data-testid=send-state]')?.textContent === 'ENVIADO', null, { timeout: 15000 });
    // A line typed and sent with Enter in one go, before the page draws
    // again, goes out whole.
    const quick = 'abc ]: 42 xyz';
    await page.evaluate((line) => {
      const input = document.querySelector('.composer input');
      input.value = line;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    }, quick);
    await waitForContent(page.locator('[data-testid=bubble].out').last().locator('.bubble-text'), quick);
    const history = await invoke('get_chat_history', {}, bUrl);
    expectTrue(history.some((r) => r.message === text), "B received the message whole");
    // B writes back; away from the chat, the title counts it.
    await page.locator('button.brand').click();
    const aId = readConfig().local_peer_id;
    expectEqual(await invoke('send_chat', { peerId: aId, nickname: 'Bea', message: 'a]: b' }, bUrl), null, 'B sends');
    await page.waitForFunction(() => /^\(\d+\) Kalvreth$/.test(document.title), null, { timeout: 15000 });
    await clickButton(page, 'CHAT (!)');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=bubble].in .bubble-text')].some((b) => b.textContent === 'a]: b'));
    await page.waitForFunction(() => document.title === 'Kalvreth');
    await axeCheck(page, 'chat with messages');
    // With the chat open but the window elsewhere, a message is a system
    // notification and counts in the title until the player looks back.
    const shown = await notificationCount();
    await lookAway(true);
    expectEqual(await invoke('send_chat', { peerId: aId, nickname: 'Bea', message: '¿me ves?' }, bUrl), null, 'B sends again');
    await page.waitForFunction(() => document.title === '(1) Kalvreth', null, { timeout: 15000 });
    expectEqual(await notificationsSince(shown), [{ title: 'Mensaje de Bea', body: '¿me ves?' }], 'notification of the message');
    await lookAway(false);
    await page.waitForFunction(() => document.title === 'Kalvreth');
  });

  await step("the second instance's port panel names the first instance and offers no kill", async () => {
    const other = await context.newPage();
    try {
      await other.goto(bUrl);
      await waitForText(other, 'CONTENIDO DEL REPOSITORIO');
      await clickButton(other, 'AJUSTES');
      const panel = other.locator('[data-testid=port-panel]');
      const aPid = Number(readFileSync(aPidFile, 'utf8'));
      await other.waitForFunction(() => document.querySelector('[data-testid=other-instance]') !== null, null, { timeout: 15000 });
      const line = await other.locator('[data-testid=other-instance]').textContent();
      const m = line.match(/^Otra instancia de Kalvreth \(PID (\d+)\) ocupa el puerto 58364; esta usa el puerto (\d+)\.$/);
      expectTrue(m !== null, `panel line: ${line}`);
      expectEqual(Number(m[1]), aPid, "the first instance's pid");
      expectTrue(Number(m[2]) !== NODE_PORT && Number(m[2]) > 0, 'its own port');
      expectEqual(await other.locator('[data-testid=port-status]').textContent(), 'ESTADO: CONEXIÓN ACTIVA', 'status');
      expectEqual(await panel.locator('button', { hasText: 'Liberar Puerto' }).count(), 0, 'no kill offered');
      expectTrue(!(await other.locator('[data-testid=status-line]').textContent()).includes('BLOQUEADO'), 'not blocked');
      axeFindings.push(...(await axeViolations(other, 'second instance settings')));
    } finally {
      await other.close();
    }
  });

  await step('a message to a friend who is gone fails, says so and offers a retry', async () => {
    process.kill(bPid, 'SIGTERM');
    await waitUntilGone(bPid);
    await clickButton(page, 'CHAT');
    await page.locator('[data-testid=channel]', { hasText: 'BEA' }).click();
    // The friend going offline re-draws the conversation, which may drop
    // text typed at that moment: type until the message is really sent.
    for (let attempt = 0; ; ++attempt) {
      await page.locator('.composer input').fill('¿sigues ahí?');
      await page.locator('.composer input').press('Enter');
      const sent = await page
        .waitForFunction(() => [...document.querySelectorAll('[data-testid=bubble].out .bubble-text')].some((b) => b.textContent === '¿sigues ahí?'), null, { timeout: 5000 })
        .then(() => true, () => false);
      if (sent) break;
      if (attempt === 2) throw new Error('the message never left the composer');
    }
    // The send waits for the node, which a heartbeat pass probing the gone
    // friend may hold for a while; then it gives up after its own 5 s.
    await page
      .waitForFunction(() => lastOwnBubble()?.querySelector('[data-testid=send-state]')?.textContent.startsWith('NO ENTREGADO'), null, { timeout: 60000 })
      .catch(async (e) => {
        throw new Error(`${e.message}; the conversation: ${await page.locator('.messages').textContent()}`);
      });
    const state = await page.locator('[data-testid=bubble].out').last().locator('[data-testid=send-state]').textContent();
    expectTrue(state.includes('Bea está desconectado o no acepta tus mensajes.'), `state: ${state}`);
    expectTrue(state.includes('REINTENTAR'), 'retry offered');
    expectEqual(await page.locator('[data-testid=bubble].out').last().locator('.bubble-text').textContent(), '¿sigues ahí?', 'the text stays');
    await axeCheck(page, 'chat with a failed message');
  });

  await step('with the engine stopped a banner says so and nothing claims health; it goes when the engine is back', async () => {
    await page.locator('button.brand').click();
    const pid = stopNodeA();
    await waitUntilGone(pid);
    await page.locator('[data-testid=engine-banner]').waitFor({ timeout: 15000 });
    expectEqual(await page.locator('[data-testid=status-line]').textContent(), 'MOTOR SIN RESPUESTA (!)', 'status line');
    await page.locator('[data-testid=actionbar-unknown]').waitFor();
    await axeCheck(page, 'files with the engine down');
    await clickButton(page, 'AJUSTES');
    await waitForContent(page.locator('[data-testid=port-status]'), 'ESTADO: DESCONOCIDO (EL MOTOR NO RESPONDE)');
    await clickButton(page, 'CONSOLA');
    await waitForText(page, 'PUENTE DATOS CORTADO', 5000);
    startNodeA();
    await page.locator('[data-testid=engine-banner]').waitFor({ state: 'detached', timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid=status-line]')?.textContent.includes('MOTOR'), null, { timeout: 15000 });
    expectTrue((await pageText(page)).includes('PUENTE DATOS ACTIVO'), 'console footer back');
  });

  await step('every view is in Spanish', async () => visitEveryView(page, 'es'));

  await step('every view passes axe (WCAG 2.1 AA, serious and critical)', async () => {
    for (const view of VIEW_NAMES) {
      await openView(page, view, 'es');
      await axeCheck(page, `${view} view`);
    }
    expectEqual(axeFindings, [], 'axe violations');
  });

  await step('from 360 px wide up (and at 800×600) nothing scrolls sideways and everything is reachable', async () => {
    for (const [width, height] of [
      [360, 740],
      [800, 600],
    ]) {
      await page.setViewportSize({ width, height });
      for (const view of VIEW_NAMES) {
        await openView(page, view, 'es');
        expectEqual(await horizontalOverflow(page), [], `${view} at ${width} px`);
        for (const control of ['button.brand', 'button.version']) {
          expectTrue(await inWindow(page.locator(control), width), `${control} reachable at ${width} px (${view})`);
        }
        if (view === 'chat') {
          expectTrue(await inWindow(buttonNamed(page, 'ENVIAR'), width), `chat send button at ${width} px`);
        }
        if (view === 'files') {
          expectTrue(await inWindow(page.locator('.frow').first(), width), `file list at ${width} px`);
          expectTrue(await inWindow(page.locator('[data-testid=actionbar]'), width), `action bar at ${width} px`);
        }
      }
      if (width === 360) {
        const narrow = [];
        for (const view of VIEW_NAMES) {
          await openView(page, view, 'es');
          narrow.push(...(await axeViolations(page, `${view} at 360 px`)));
        }
        expectEqual(narrow, [], 'axe at 360 px');
      }
    }
    await page.setViewportSize({ width: 1100, height: 800 });
  });

  await step('switching to English re-renders every view', async () => {
    await clickButton(page, 'AJUSTES');
    await clickButton(page, 'en');
    await waitForText(page, 'SAVE AND CONNECT SYSTEM', 5000);
    await waitForFile(() => readConfig().language === 'en', 'language in the configuration file');
    // The attribute follows the texts once the page has drawn them.
    await page.waitForFunction((l) => document.documentElement.lang === l, 'en', { timeout: 5000 }).catch(() => {});
    expectEqual(await page.evaluate(() => document.documentElement.lang), 'en', '<html lang>');
    await visitEveryView(page, 'en');
    // The page's own log lines follow the language, and all lines keep one time format.
    await clickButton(page, 'CONSOLE');
    // On a busy machine the console may draw its lines a moment after the view opens.
    await page
      .waitForFunction(() => [...document.querySelectorAll('[data-testid=console] .msg')].some((m) => m.textContent === 'WELCOME TO Kalvreth v0.3.1'), null, { timeout: 10000 })
      .catch(async () => {
        throw new Error(`the welcome line in English; the console's first lines: ${(await consoleMessages(page)).slice(0, 5).join(' | ')}`);
      });
    const stamps = await page.$$eval('[data-testid=console] .ts', (ts) => ts.map((t) => t.textContent));
    expectEqual(stamps.filter((s) => !/^\[\d\d:\d\d:\d\d\]$/.test(s)), [], 'time stamps not HH:MM:SS');
  });

  await step('English survives a reload', async () => {
    await page.reload();
    await waitForText(page, 'REPOSITORY CONTENT');
    // Before the configuration arrives the page is Spanish; then it turns English.
    await page.waitForFunction(() => (document.body.textContent ?? '').includes('SETTINGS'), null, { timeout: 15000 });
    await visitEveryView(page, 'en');
    // The chat history comes back from the engine with the same time format as the console.
    await clickButton(page, 'CHAT');
    await page.locator('[data-testid=channel]', { hasText: 'BEA' }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=bubble] time').length >= 3, null, { timeout: 15000 });
    const times = await page.$$eval('[data-testid=bubble] time', (ts) => ts.map((t) => t.textContent));
    expectEqual(times.filter((s) => !/^\d\d:\d\d:\d\d$/.test(s)), [], 'chat times not HH:MM:SS');
  });

  await step('Portuguese: every view, and nothing left in Spanish', async () => {
    await clickButton(page, 'SETTINGS');
    await clickButton(page, 'pt');
    await waitForText(page, 'SALVAR E CONECTAR SISTEMA', 5000);
    // The attribute follows the texts once the page has drawn them.
    await page.waitForFunction((l) => document.documentElement.lang === l, 'pt', { timeout: 5000 }).catch(() => {});
    expectEqual(await page.evaluate(() => document.documentElement.lang), 'pt', '<html lang>');
    await visitEveryView(page, 'pt');
    const text = await pageText(page);
    for (const spanish of ['RESTRINGIR ACCESO', 'DESACTIVADO', 'AUTOREPARACIÓN']) expectTrue(!text.includes(spanish), `"${spanish}" in Portuguese`);
    await clickButton(page, 'AJUSTES');
    await clickButton(page, 'es');
    await waitForText(page, 'GUARDAR Y CONECTAR SISTEMA', 5000);
  });

  await step(`${LOG_LINES} engine-log entries all render in the console`, async () => {
    await clickButton(page, 'CONSOLA');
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

  await step('a program that is no Kalvreth holding the port can be ended, after a confirmation naming it and its pid', async () => {
    await waitUntilGone(stopNodeA());
    // Another program takes the port while the node is down; the node comes
    // back on a port of its own.
    const holder = spawn(process.execPath, ['-e', `require('node:dgram').createSocket('udp4').bind(${NODE_PORT}, '0.0.0.0', () => console.log('bound'))`], { stdio: ['ignore', 'pipe', 'inherit'] });
    const ended = new Promise((resolve) => holder.once('exit', resolve));
    try {
      await new Promise((resolve, reject) => {
        holder.stdout.once('data', resolve);
        holder.once('exit', (code) => reject(new Error(`the port holder ended (${code})`)));
      });
      const program = readFileSync(`/proc/${holder.pid}/comm`, 'utf8').trim();
      startNodeA();
      await page.locator('[data-testid=engine-banner]').waitFor({ state: 'detached', timeout: 30000 });
      await clickButton(page, 'AJUSTES');
      const panel = page.locator('[data-testid=port-panel]');
      const free = panel.locator('button', { hasText: 'Liberar Puerto' });
      await page.waitForFunction(() => document.querySelector('[data-testid=peer-id]')?.textContent.length === 64, null, { timeout: 20000 });
      await clickButton(page, 'Testear Puerto Ahora');
      await free.waitFor({ timeout: 15000 });
      expectTrue((await panel.textContent()).includes(`${program} (PID: ${holder.pid})`), `the holder is named: ${await panel.textContent()}`);
      // Esc closes the confirmation and ends nothing.
      await free.click();
      const dialog = page.locator('[data-testid=kill-dialog]');
      await dialog.waitFor();
      expectEqual(await dialog.locator('p').textContent(), `Se terminará ${program} (PID ${holder.pid}) para liberar el puerto ${NODE_PORT}. Lo que no haya guardado se perderá.`, 'the confirmation');
      expectTrue(await page.evaluate(() => document.querySelector('[data-testid=kill-dialog]').contains(document.activeElement)), 'focus in the dialog');
      expectEqual(await axeViolations(page, 'kill dialog'), [], 'axe on the confirmation');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      expectEqual(holder.exitCode, null, 'the holder still runs');
      await free.click();
      await clickButton(page, 'SÍ, TERMINAR');
      await Promise.race([ended, sleep(10000).then(() => Promise.reject(new Error('the holder was not ended')))]);
    } finally {
      holder.kill('SIGKILL');
    }
  });

  await step('the page raised no uncaught errors', async () => expectEqual(pageErrors, [], 'page errors'));
} finally {
  unshapeLoopback();
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
