#!/usr/bin/env node
// The sidebar's run list with many runs, in chromium against a running server whose data folder holds
// them (tools/bench-ui-runs.sh prepares it): the time from the `list_runs` reply to the list's first
// paint, how many rows are in the document, the frame times while the list scrolls (the frame-rate cap
// lifted, so a frame's time is its work), and the time from a keystroke in the filter to the painted
// result. Prints the figures beside the targets, with the machine's load while they were taken (frame
// times on a shared, loaded machine say more about the machine than the list), and one JSON line.
//
//   bench-ui-runs.mjs --url <login address> --runs <count> --folders <folder keys JSON file>
import { readFileSync } from 'node:fs';
import { availableParallelism, loadavg } from 'node:os';
import { launchBrowser } from './ui-browser-lib.mjs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const folderKeys = JSON.parse(readFileSync(args.folders, 'utf8'));
const t = 60_000;

const pct = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const ms = (v) => `${v.toFixed(1)} ms`;

const browser = await launchBrowser({ width: 1280, height: 900 }, ['--disable-frame-rate-limit', '--disable-gpu-vsync']);
const page = browser.page;
const out = { runs: Number(args.runs), cores: availableParallelism(), loadBefore: loadavg().map((l) => Number(l.toFixed(2))) };
try {
  // Every folder open, so the list holds a folder row and a page of conversations for each.
  await page.addInitScript((keys) => localStorage.setItem('qrl:expanded-projects', JSON.stringify(keys)), folderKeys);
  await page.goto(args.url, { waitUntil: 'load', timeout: t });
  await page.waitForFunction(() => performance.getEntriesByName('qd-runs-painted').length > 0, null, { timeout: t });
  Object.assign(
    out,
    await page.evaluate(() => {
      const reply = performance.getEntriesByName('qd-runs-reply')[0];
      const painted = performance.getEntriesByName('qd-runs-painted')[0];
      return { replyToPaintMs: painted.startTime - reply.startTime, rowsInDocument: painted.detail.rows };
    })
  );
  out.listRows = await page.locator('[data-testid="chat-scroller"] .space').evaluate((el) => Math.round(el.getBoundingClientRect().height / 30));

  // Scrolling: one step per frame down the whole list and back.
  out.frames = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const scroller = document.querySelector('[data-testid="chat-scroller"]');
        const deltas = [];
        let last = performance.now();
        let direction = 1;
        let frames = 0;
        const tick = (now) => {
          deltas.push(now - last);
          last = now;
          scroller.scrollTop += direction * 90;
          if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) direction = -1;
          if (++frames < 600) requestAnimationFrame(tick);
          else resolve(deltas.slice(2));
        };
        requestAnimationFrame(tick);
      })
  );

  // Filtering as one types: each keystroke to the painted list.
  const filter = page.locator('[data-testid="chat-search"]');
  await filter.click();
  out.keystrokes = [];
  for (const ch of 'module 42') {
    const start = await page.evaluate(() => performance.now());
    await page.keyboard.type(ch);
    out.keystrokes.push(
      await page.evaluate(
        (t0) => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0)))),
        start
      )
    );
  }
  out.filteredRows = await page.locator('[data-testid="conversation"]').count();
} finally {
  await browser.close();
}
out.loadAfter = loadavg().map((l) => Number(l.toFixed(2)));

const frames = out.frames;
out.frameP50 = pct(frames, 50);
out.frameP95 = pct(frames, 95);
out.frameMax = Math.max(...frames);
out.keyP95 = pct(out.keystrokes, 95);
delete out.frames;
console.log(`runs                         ${out.runs} (${out.listRows} list rows with every folder open)`);
console.log(`list_runs reply → first paint ${ms(out.replyToPaintMs)}`);
console.log(`rows in the document         ${out.rowsInDocument}`);
console.log(`frame while scrolling        p50 ${ms(out.frameP50)}  p95 ${ms(out.frameP95)}  max ${ms(out.frameMax)}  (target p95 ≤ 16 ms: ${out.frameP95 <= 16 ? 'met' : 'MISSED'})`);
console.log(`keystroke → filtered paint   p95 ${ms(out.keyP95)} (${out.filteredRows} rows shown)`);
console.log(`machine load (1, 5, 15 min)  ${out.loadBefore.join(', ')} before, ${out.loadAfter.join(', ')} after, on ${out.cores} cores`);
console.log(JSON.stringify(out));
