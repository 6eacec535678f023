#!/usr/bin/env node
// Opening a long finished run in chromium against a running server whose data folder holds it
// (tools/bench-ui-history.sh prepares it): each open is a new tab on the run's address, timed by the
// page itself from the navigation's start to the first frame where the newest turn's prompt is in the
// document and its answer is on screen. Two roads, in turns:
// - the history store: the newest page of the stored history first (the first open also builds it);
// - the catch-up replay: the page as it opens a run whose history holds nothing yet, which replays the
//   whole event log page by page. Chromium sees the server's history summary answered as empty and the
//   run as still open (a finished run never catches up), and nothing else differs.
// Prints the medians and ranges beside their targets, the page's JavaScript heap after each road's
// last open, the machine's load, and one JSON line.
//
//   bench-ui-history.mjs --url <login address> --run <run id> --turns <n> --events <n> [--opens <n>]
import { availableParallelism, loadavg } from 'node:os';
import { launchBrowser } from './ui-browser-lib.mjs';

const args = { opens: Number(process.env.QD_BENCH_HISTORY_OPENS || 5) };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const newest = Number(args.turns);
const opens = Number(args.opens);
const timeout = Number(process.env.QD_BENCH_HISTORY_TIMEOUT_MS || 300_000);
// The store's target, and the replay's: ten times under the 32-40 s that the replay took before.
const STORE_TARGET_MS = 1000;
const REPLAY_BEFORE_MS = [32_000, 40_000];
const REPLAY_TARGET_MS = REPLAY_BEFORE_MS[0] / 10;

// Installed before the interface's own scripts: records `performance.now()` (milliseconds since the
// navigation started) at the first frame that shows the newest turn.
function watchNewest(turn) {
  const prompt = new RegExp(`\\bturn ${turn}(?!\\d)`);
  const answer = `answer ${turn} part`;
  const onScreen = (el, view) => {
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.bottom > view.top && r.top < view.bottom;
  };
  const shown = () => {
    const scroller = document.querySelector('[data-testid="timeline-scroll"]');
    if (!scroller) return false;
    const view = scroller.getBoundingClientRect();
    const entries = scroller.querySelectorAll('[data-testid="entry"]');
    let prompted = false;
    let answered = false;
    for (let i = entries.length - 1; i >= 0 && !(prompted && answered); i--) {
      const e = entries[i];
      if (e.closest('[data-testid="subhistory"]')) continue;
      const text = e.textContent ?? '';
      if (e.dataset.kind === 'user' && prompt.test(text)) prompted = true;
      else if (e.dataset.kind === 'assistant' && text.includes(answer) && onScreen(e, view)) answered = true;
    }
    return prompted && answered;
  };
  const tick = () => {
    if (shown()) window.__qdNewestShownAt = performance.now();
    else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// The catch-up road: the replies to `get_run` and `get_history_summary` rewritten in the page as the
// interface receives them (a run still open, a history that holds nothing), every other frame as sent.
function replayWithoutHistory() {
  const Native = window.WebSocket;
  const rewrite = {
    get_run: (result) => ({ ...result, status: 'idle' }),
    get_history_summary: (result) => ({
      generationId: result.generationId,
      pageCount: 0,
      lastSeq: 0,
      sourceSize: 0,
      totalTurns: 0,
      totalEntries: 0,
      stateEvents: []
    })
  };
  class Socket extends Native {
    #asked = new Map();
    #handler = null;
    send(data) {
      if (typeof data === 'string' && /"method":"(get_run|get_history_summary)"/.test(data)) {
        const frame = JSON.parse(data);
        this.#asked.set(frame.id, frame.method);
      }
      super.send(data);
    }
    get onmessage() {
      return this.#handler;
    }
    set onmessage(handler) {
      this.#handler = handler;
      super.onmessage = handler
        ? (event) => {
            if (this.#asked.size > 0 && typeof event.data === 'string') {
              const frame = JSON.parse(event.data);
              const method = this.#asked.get(frame.id);
              if (method && frame.result) {
                this.#asked.delete(frame.id);
                frame.result = rewrite[method](frame.result);
                return handler.call(this, new MessageEvent('message', { data: JSON.stringify(frame) }));
              }
            }
            return handler.call(this, event);
          }
        : null;
    }
  }
  window.WebSocket = Socket;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (v) => `${Math.round(v)} ms`;
const mib = (bytes) => `${(bytes / (1 << 20)).toFixed(0)} MiB`;

const browser = await launchBrowser({ width: 1280, height: 860 });
const out = {
  events: Number(args.events),
  turns: newest,
  opens,
  cores: availableParallelism(),
  loadBefore: loadavg().map((l) => Number(l.toFixed(2))),
  store: [],
  replay: []
};

// One open of the run in a new tab: the milliseconds to the newest turn on screen and the JavaScript
// heap in use afterwards.
async function open(base, replay) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  try {
    if (replay) await page.addInitScript(replayWithoutHistory);
    await page.addInitScript(watchNewest, newest);
    await page.goto(`${base}/chat?run=${encodeURIComponent(args.run)}`, { waitUntil: 'commit', timeout });
    try {
      await page.waitForFunction(() => window.__qdNewestShownAt !== undefined, null, { timeout, polling: 100 });
    } catch (err) {
      throw new Error(`turn ${newest} never showed (${replay ? 'replay' : 'store'}): ${errors.join('; ') || err}`);
    }
    const shownMs = await page.evaluate(() => window.__qdNewestShownAt);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    return { shownMs, heap: usedSize };
  } finally {
    await page.close();
  }
}

try {
  const login = browser.page;
  await login.goto(args.url, { waitUntil: 'load', timeout });
  await login.waitForURL((u) => u.pathname !== '/login', { timeout });
  const base = new URL(login.url()).origin;
  await login.goto('about:blank');

  // The first open builds the run's history on the server; it counts apart.
  out.firstOpen = await open(base, false);
  for (let i = 0; i < opens; i++) {
    out.store.push(await open(base, false));
    out.replay.push(await open(base, true));
  }
} finally {
  await browser.close();
}
out.loadAfter = loadavg().map((l) => Number(l.toFixed(2)));

const figures = (samples) => {
  const times = samples.map((s) => s.shownMs);
  return { median: median(times), min: Math.min(...times), max: Math.max(...times), heap: samples[samples.length - 1].heap };
};
const store = figures(out.store);
const replay = figures(out.replay);
const row = (name, f, target, extra = '') =>
  console.log(
    `${name.padEnd(34)} ${ms(f.median).padStart(9)}  ${`${ms(f.min)}–${ms(f.max)}`.padEnd(20)} ${target}${extra}`
  );
console.log(`open a finished run of ${out.events} events (${newest} turns) in chromium: navigation → newest turn on screen, ${opens} opens each`);
console.log(`${''.padEnd(34)} ${'median'.padStart(9)}  ${'range'.padEnd(20)} target`);
console.log(`${'history store, first open'.padEnd(34)} ${ms(out.firstOpen.shownMs).padStart(9)}  ${'(builds the history)'.padEnd(20)}`);
row('history store', store, `≤ ${ms(STORE_TARGET_MS)}: ${store.median <= STORE_TARGET_MS ? 'met' : 'MISSED'}`);
row(
  'catch-up replay',
  replay,
  `≤ ${ms(REPLAY_TARGET_MS)}: ${replay.median <= REPLAY_TARGET_MS ? 'met' : 'MISSED'}`,
  ` (${(REPLAY_BEFORE_MS[0] / replay.median).toFixed(1)}–${(REPLAY_BEFORE_MS[1] / replay.median).toFixed(1)}× under the 32–40 s before)`
);
console.log(`${'replay / store'.padEnd(34)} ${`${(replay.median / store.median).toFixed(1)}×`.padStart(9)}`);
console.log(`${'JS heap after the open'.padEnd(34)} store ${mib(store.heap)}, replay ${mib(replay.heap)}`);
console.log(`machine load (1, 5, 15 min)        ${out.loadBefore.join(', ')} before, ${out.loadAfter.join(', ')} after, on ${out.cores} cores`);
console.log(JSON.stringify({ ...out, storeFigures: store, replayFigures: replay }));
