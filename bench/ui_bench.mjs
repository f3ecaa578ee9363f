// Drawing speed and memory of the interface page in Debian's Chromium, driven
// by playwright-core, against a kalvreth-node started by bench/ui_bench.sh
// (which passes its address and folders in the environment). Each figure is
// printed beside a reference measured in the same browser in the same run, and
// the ratio, so that runs on different machines can be compared.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const url = env('KALVRETH_URL'); // http://127.0.0.1:PORT/?token=...
const atsMods = env('BENCH_ATS_MODS');
const ets2Mods = env('BENCH_ETS2_MODS');
const listFiles = Number(env('BENCH_FILES'));
const refFiles = Number(env('BENCH_REF_FILES'));
const logFolders = env('BENCH_LOG_FOLDERS'); // 100 sub-folders s00..s99
const { chromium } = await import(pathToFileURL(join(env('BENCH_PLAYWRIGHT'), 'index.mjs')).href);
const token = new URL(url).searchParams.get('token');

const LIST_ROUNDS = 5;
const LOG_LINES = 10000;
// The web API drops an event stream that falls too far behind; bursts of 500
// stay well inside that, as a real log does.
const LOG_BURST = 500;
const EVENT_RATE = 50; // log events per second
const FRAME_SECONDS = 10;
const RUNNING_ROWS = 200; // transfers reporting at once
const PROGRESS_RATE = 50; // download-progress events per second, spread over them
const FRAME_GOAL_MS = 50;
const FINISHED_ROWS = 2000;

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;
const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;

// The node writes its id into the configuration shortly after start; saving
// before that would store an empty one.
async function pointGamesAtBenchFolders() {
  for (let i = 0; i < 100; i++) {
    const config = await invoke('get_config', {});
    if (config.local_peer_id) {
      await invoke('save_config', { config: { ...config, ats_path: atsMods, ets2_path: ets2Mods } });
      return;
    }
    await sleep(100);
  }
  throw new Error('the node reported no peer id within 10 s');
}

// Runs in the page before its own script: notes when each list request leaves.
function recordListRequests() {
  window.__listRequests = [];
  const original = window.fetch.bind(window);
  window.fetch = (input, init) => {
    if (String(input).includes('/api/invoke/list_mod_files')) window.__listRequests.push(performance.now());
    return original(input, init);
  };
}

// In the page: clicks a game tab and resolves with the time from the list
// request to the first paint that shows `rows` rows whose first name starts
// with `prefix`. "Painted" is the task after the animation frame that found
// them, which runs once that frame is drawn.
function timeTabSwitch([tab, rows, prefix]) {
  return new Promise((resolve, reject) => {
    const before = window.__listRequests.length;
    const button = [...document.querySelectorAll('.tabs button')][tab];
    if (!button) return reject(new Error('no game tab'));
    button.click();
    const deadline = performance.now() + 30000;
    const check = () => {
      const shown = document.querySelectorAll('.frow');
      const ready =
        window.__listRequests.length > before &&
        shown.length === rows &&
        (shown[0]?.querySelector('.fname')?.textContent ?? '').startsWith(prefix);
      if (ready) {
        setTimeout(() => resolve(performance.now() - window.__listRequests[before]), 0);
      } else if (performance.now() > deadline) {
        reject(new Error(`list of ${rows} rows not drawn within 30 s (${shown.length} rows shown)`));
      } else {
        requestAnimationFrame(check);
      }
    };
    requestAnimationFrame(check);
  });
}

// Runs in the page before its own script: keeps the event streams it opens,
// so the bench can hand download-progress events to the page the way the
// engine's stream does (through the page's own listeners).
function recordEventSources() {
  // One download-progress event as the engine's stream delivers it.
  window.__progressEvent = (id, bytesDone, bytesTotal) =>
    new MessageEvent('download-progress', {
      data: JSON.stringify({
        filename: `bench_${id}.scs`,
        progress: (bytesDone / bytesTotal) * 100,
        download_id: `bench-${id}`,
        game: 'ATS',
        bytes_done: bytesDone,
        bytes_total: bytesTotal,
      }),
    });
  window.__sources = [];
  const Original = window.EventSource;
  window.EventSource = function (url, init) {
    const source = new Original(url, init);
    window.__sources.push(source);
    return source;
  };
  window.EventSource.prototype = Original.prototype;
}

// In the page: `count` transfers, each announced by one event of `fraction` done.
function startTransfers([count, fraction, offset]) {
  const make = window.__progressEvent;
  const source = window.__sources[window.__sources.length - 1];
  for (let i = 0; i < count; i++) source.dispatchEvent(make(offset + i, Math.round(fraction * 64 * 1048576), 64 * 1048576));
}

// In the page: `rate` events a second for `seconds`, spread over `count`
// running transfers, each moving its transfer on by one block; resolves with
// the number sent.
function driveProgress([count, rate, seconds]) {
  const make = window.__progressEvent;
  const source = window.__sources[window.__sources.length - 1];
  const done = new Array(count).fill(1048576);
  let sent = 0;
  return new Promise((resolve) => {
    const started = performance.now();
    const timer = setInterval(() => {
      const due = Math.floor(((performance.now() - started) * rate) / 1000);
      while (sent < due) {
        const i = sent % count;
        done[i] = Math.min(done[i] + 1048576, 64 * 1048576 - 1);
        source.dispatchEvent(make(i, done[i], 64 * 1048576));
        sent++;
      }
      if (performance.now() - started >= seconds * 1000) {
        clearInterval(timer);
        resolve(sent);
      }
    }, 5);
  });
}

// In the page: the reference, plain DOM calls building the same rows (same
// elements and classes, so the page's style sheet applies) into the page,
// timed to the first paint that shows them; then they are removed.
function timePlainRows(rows) {
  return new Promise((resolve) => {
    const started = performance.now();
    const table = document.createElement('div');
    table.className = 'ftable';
    table.style.position = 'fixed';
    table.style.inset = '0';
    table.style.overflow = 'auto';
    table.style.background = '#fff';
    const group = document.createElement('div');
    for (let i = 0; i < rows; i++) {
      const row = document.createElement('div');
      row.className = 'frow';
      const check = document.createElement('span');
      check.className = 'check';
      const box = document.createElement('input');
      box.type = 'checkbox';
      check.append(box);
      const cell = document.createElement('span');
      cell.className = 'fcell';
      const marker = document.createElement('span');
      marker.className = 'marker local';
      const name = document.createElement('span');
      name.className = 'fname local';
      name.textContent = `plain_${String(i).padStart(5, '0')}.scs`;
      const owners = document.createElement('div');
      owners.className = 'owners';
      const local = document.createElement('span');
      local.className = 'local';
      local.textContent = '@LOCAL';
      owners.append(local);
      cell.append(marker, name, owners);
      const size = document.createElement('span');
      size.className = 'size';
      size.textContent = '1.5 KB';
      row.append(check, cell, size);
      group.append(row);
    }
    table.append(group);
    document.body.append(table);
    requestAnimationFrame(() =>
      setTimeout(() => {
        const elapsed = performance.now() - started;
        table.remove();
        resolve(elapsed);
      }, 0),
    );
  });
}

// In the page: the longest gap between animation frames over `seconds`, and
// how many frames there were.
function watchFrames(seconds) {
  return new Promise((resolve) => {
    let last = null;
    let longest = 0;
    let frames = 0;
    const gaps = [];
    const end = performance.now() + seconds * 1000;
    const tick = (now) => {
      if (last !== null) {
        longest = Math.max(longest, now - last);
        gaps.push(now - last);
      }
      last = now;
      frames++;
      if (now < end) requestAnimationFrame(tick);
      else {
        gaps.sort((a, b) => a - b);
        resolve({ longest, frames, p99: gaps[Math.floor(gaps.length * 0.99)] ?? 0 });
      }
    };
    requestAnimationFrame(tick);
  });
}

const consoleLines = (page) => page.evaluate(() => document.querySelectorAll('[data-testid=console] .log-line').length);

async function heapAfterGc(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  return { heap: get('JSHeapUsedSize'), nodes: get('Nodes') };
}

// A real command that logs one line per folder it is given.
const logPath = (i) =>
  `${logFolders}/s${String(Math.floor(i / 100) % 100).padStart(2, '0')}/../s${String(i % 100).padStart(2, '0')}`;

await pointGamesAtBenchFolders();

const profile = mkdtempSync(join(tmpdir(), 'kalvreth-bench-chromium-'));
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
let exitCode = 0;
try {
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(30000);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.addInitScript(recordListRequests);
  await page.addInitScript(recordEventSources);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');

  const browserVersion = context.browser()?.version() ?? (await cdp.send('Browser.getVersion')).product;
  console.log(`browser: ${browserVersion}; node ${process.version}`);

  // The page starts on the first game's list once the node has reported its id.
  await page.goto(url);
  await page.waitForFunction((n) => document.querySelectorAll('.frow').length === n, listFiles, { timeout: 60000 });

  // 1. The file list.
  const big = [];
  const small = [];
  const plain = [];
  for (let round = 0; round < LIST_ROUNDS; round++) {
    small.push(await page.evaluate(timeTabSwitch, [1, refFiles, 'ets2_']));
    big.push(await page.evaluate(timeTabSwitch, [0, listFiles, 'ats_']));
    plain.push(await page.evaluate(timePlainRows, listFiles));
  }
  console.log(`\nfile list, list request to rows drawn, switching game tabs (each switch also removes the other list's rows;\nmedian of ${LIST_ROUNDS}, min..max):`);
  console.log(`  ${listFiles} files:                 ${ms(median(big))}  (${ms(Math.min(...big))}..${ms(Math.max(...big))})`);
  console.log(`  reference, ${refFiles} files:        ${ms(median(small))}`);
  console.log(`  reference, plain DOM ${listFiles} rows: ${ms(median(plain))}`);
  console.log(`  ratio to ${refFiles} files: ${ratio(median(big), median(small))}; to plain DOM: ${ratio(median(big), median(plain))}`);

  // 2. Memory with the console holding 10,000 log lines.
  await page.locator('button').filter({ hasText: /^\s*(CONSOLA|CONSOLE)\s*$/i }).first().click();
  // Waits without an element handle: a handle keeps its element, and with it
  // a whole view that is no longer shown, alive in the page's memory.
  await page.locator('[data-testid=console]').waitFor();
  const start = await heapAfterGc(cdp);
  const linesBefore = await consoleLines(page);
  for (let from = 0; from < LOG_LINES; from += LOG_BURST) {
    const paths = [];
    for (let i = from; i < Math.min(from + LOG_BURST, LOG_LINES); i++) paths.push(logPath(i));
    await invoke('update_watcher_paths', { paths });
    await page.waitForFunction(
      (n) => document.querySelectorAll('[data-testid=console] .log-line').length >= n,
      linesBefore + from + paths.length,
      { polling: 100 },
    );
  }
  const held = await heapAfterGc(cdp);
  const added = (await consoleLines(page)) - linesBefore;
  console.log(`\nmemory, console open, after garbage collection:`);
  console.log(`  JS heap before the log lines (reference): ${mib(start.heap)}; DOM nodes ${start.nodes}`);
  console.log(`  JS heap with ${added} more lines:         ${mib(held.heap)}; DOM nodes ${held.nodes}`);
  console.log(
    `  growth ${mib(held.heap - start.heap)} = ${Math.round((held.heap - start.heap) / added)} bytes per line; ` +
      `ratio to the reference ${ratio(held.heap, start.heap)}`,
  );

  // 3. Frames while log events arrive, against the same page idle.
  const idle = await page.evaluate(watchFrames, FRAME_SECONDS);
  const watching = page.evaluate(watchFrames, FRAME_SECONDS);
  const linesAtStart = await consoleLines(page);
  const began = Date.now();
  let sent = 0;
  while (Date.now() - began < FRAME_SECONDS * 1000) {
    // Scheduled by the clock, so slow answers do not lower the rate.
    const due = began + (sent * 1000) / EVENT_RATE;
    if (due > Date.now()) await sleep(due - Date.now());
    void invoke('update_watcher_paths', { paths: [logPath(LOG_LINES + sent)] }).catch((e) => {
      console.log(`update_watcher_paths failed: ${e}`);
    });
    sent++;
  }
  const busy = await watching;
  await sleep(500);
  const arrived = (await consoleLines(page)) - linesAtStart;
  console.log(`\nframes over ${FRAME_SECONDS} s with ${linesAtStart} lines in the console:`);
  console.log(`  idle (reference):   longest ${ms(idle.longest)}, 99th percentile ${ms(idle.p99)}, ${idle.frames} frames`);
  console.log(
    `  ${EVENT_RATE} log events/s:    longest ${ms(busy.longest)}, 99th percentile ${ms(busy.p99)}, ${busy.frames} frames ` +
      `(${sent} events sent, ${arrived} lines arrived)`,
  );
  console.log(`  ratio of the longest frames: ${ratio(busy.longest, idle.longest)}`);

  // 4. The transfers panel: 200 downloads reporting at once.
  await page.locator('button.brand').click();
  await page.locator('.frow').first().waitFor();
  await page.evaluate(startTransfers, [RUNNING_ROWS, 0, 0]);
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid=transfer]').length === n, RUNNING_ROWS);
  // The view switch left garbage behind (the console's lines): collected now,
  // so the idle reference does not catch that one-off collection.
  await cdp.send('HeapProfiler.collectGarbage');
  const panelIdle = await page.evaluate(watchFrames, FRAME_SECONDS);
  const [panelBusy, progressSent] = await Promise.all([
    page.evaluate(watchFrames, FRAME_SECONDS),
    page.evaluate(driveProgress, [RUNNING_ROWS, PROGRESS_RATE, FRAME_SECONDS]),
  ]);
  const running = await page.evaluate(() => document.querySelectorAll('[data-testid=transfer][data-state=running]').length);
  console.log(`\ntransfers panel with ${RUNNING_ROWS} running rows (and the ${listFiles}-file list under it), over ${FRAME_SECONDS} s:`);
  console.log(`  idle (reference):          longest ${ms(panelIdle.longest)}, 99th percentile ${ms(panelIdle.p99)}, ${panelIdle.frames} frames`);
  console.log(
    `  ${PROGRESS_RATE} progress events/s: longest ${ms(panelBusy.longest)}, 99th percentile ${ms(panelBusy.p99)}, ` +
      `${panelBusy.frames} frames (${progressSent} events, ${running} rows running)`,
  );
  console.log(
    `  goal: longest frame under ${FRAME_GOAL_MS} ms: ${panelBusy.longest < FRAME_GOAL_MS ? 'met' : 'NOT MET'}; ` +
      `ratio to idle ${ratio(panelBusy.longest, panelIdle.longest)}`,
  );

  // 5. Memory with 2,000 finished transfers in the panel.
  const beforeRows = await heapAfterGc(cdp);
  for (let from = 0; from < FINISHED_ROWS; from += 500) {
    await page.evaluate(startTransfers, [500, 1, RUNNING_ROWS + from]);
  }
  await page.waitForFunction(
    (n) => document.querySelectorAll('[data-testid=transfer][data-state=done]').length >= n,
    FINISHED_ROWS,
    { timeout: 60000 },
  );
  const withRows = await heapAfterGc(cdp);
  console.log(`\nmemory, file list open, after garbage collection:`);
  console.log(`  JS heap with ${RUNNING_ROWS} running transfers (reference): ${mib(beforeRows.heap)}; DOM nodes ${beforeRows.nodes}`);
  console.log(`  JS heap with ${FINISHED_ROWS} finished more:             ${mib(withRows.heap)}; DOM nodes ${withRows.nodes}`);
  console.log(
    `  growth ${mib(withRows.heap - beforeRows.heap)} = ${Math.round((withRows.heap - beforeRows.heap) / FINISHED_ROWS)} bytes per row, ` +
      `${Math.round((withRows.nodes - beforeRows.nodes) / FINISHED_ROWS)} DOM nodes per row; ratio to the reference ${ratio(withRows.heap, beforeRows.heap)}`,
  );

  if (pageErrors.length > 0) {
    console.log(`\npage errors: ${pageErrors.join('; ')}`);
    exitCode = 1;
  }
} catch (e) {
  console.log(`bench failed: ${e?.stack ?? e}`);
  exitCode = 1;
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(exitCode);
