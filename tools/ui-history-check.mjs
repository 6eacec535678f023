#!/usr/bin/env node
// A long stored run in the chat page the way a user meets it, in Debian's headless chromium against a
// running `quillmoor-desktop --headless`: the run (tools/ui-history-home.py) opens at its newest turn;
// scrolling up loads older history pages with every turn once and in order; the newest tool output,
// which the history store cut, expands to its full text; the sub-agent's card shows its own history.
// Then the page's WebSocket drops: it reconnects, scrolling up goes on without a gap or a repeat, and
// an older sub-agent opens too. The content security policy must block nothing. Screenshots are kept
// in the artifacts folder.
//
//   ui-history-check.mjs --url <login address> --run <run id> --turns <n> --artifacts <folder>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, signInWithLink, watchPage } from './ui-browser-lib.mjs';

class Failure extends Error {}

function parseArgs(argv) {
  const args = { timeout: 30_000 };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (key === '--url') args.url = value;
    else if (key === '--run') args.run = value;
    else if (key === '--turns') args.turns = Number(value);
    else if (key === '--artifacts') args.artifacts = value;
    else if (key === '--timeout') args.timeout = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  if (!args.url || !args.run || !args.turns || !args.artifacts) throw new Error('--url, --run, --turns and --artifacts are required');
  return args;
}

function expect(condition, message) {
  if (!condition) throw new Failure(message);
}

const testid = (id) => `[data-testid="${id}"]`;

async function shot(page, args, name) {
  await page.waitForTimeout(150);
  await page.screenshot({ path: join(args.artifacts, `${name}.png`), fullPage: false });
}

// The turns of the main timeline's prompts, top to bottom (sub-agent histories left out).
async function shownTurns(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="timeline-scroll"] [data-testid="entry"][data-kind="user"]')]
      .filter((e) => !e.closest('[data-testid="subhistory"]'))
      .map((e) => Number(/turn (\d+)/.exec(e.textContent ?? '')?.[1] ?? NaN))
  );
}

// Every turn from the oldest shown to the newest, once, in order.
function expectContiguous(turns, newest, when) {
  expect(turns.length > 0, `no prompt shown ${when}`);
  expect(turns[turns.length - 1] === newest, `the newest prompt is turn ${turns[turns.length - 1]} ${when}`);
  for (let i = 1; i < turns.length; i++)
    expect(turns[i] === turns[i - 1] + 1, `turn ${turns[i]} follows turn ${turns[i - 1]} ${when}`);
}

// Scrolls to the top until prompts back to `oldest` are shown.
async function scrollUpTo(page, oldest, args, when) {
  const scroller = page.locator(testid('timeline-scroll'));
  const start = Date.now();
  for (;;) {
    const turns = await shownTurns(page);
    if (turns.length > 0 && turns[0] <= oldest) return turns;
    expect(Date.now() - start < 4 * args.timeout, `scrolling up stopped at turn ${turns[0]} ${when}`);
    await scroller.evaluate((el) => (el.scrollTop = 0));
    await page.waitForTimeout(120);
    await scroller.evaluate((el) => (el.scrollTop = Math.min(400, el.scrollHeight)));
    await page.waitForTimeout(30);
  }
}

// Opens the sub-agent card of `turn` and waits for its own history's text.
async function openSubAgent(page, turn) {
  const card = page.locator(`${testid('tool-card')}[data-tool="Task"]`).filter({ hasText: `look ${turn}` }).last();
  await card.scrollIntoViewIfNeeded();
  await card.locator('button.head').click();
  await card.locator(`${testid('subhistory')} ${testid('entry')}[data-kind="assistant"]`).filter({ hasText: `sub-agent step ${turn}` }).first().waitFor();
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  mkdirSync(args.artifacts, { recursive: true });
  const browser = await launchBrowser({ width: 1280, height: 860 });
  const findings = { csp: [], cspConsole: [], errors: [], sockets: 0 };
  const problems = [];
  let step = 'sign-in';
  const sockets = [];
  try {
    const page = browser.page;
    page.setDefaultTimeout(args.timeout);
    await watchPage(page, findings);
    // The page's WebSocket goes through the test so that it can be dropped under the page.
    // A socket that its page closed (the page after sign-in, left for the chat page) is marked closed:
    // whether that page had opened one before it was left depends on timing.
    await page.routeWebSocket(/\/ws$/, (ws) => {
      findings.sockets += 1;
      const socket = { ws, server: ws.connectToServer(), open: true };
      ws.onClose(() => {
        socket.open = false;
        socket.server.close().catch(() => undefined);
      });
      sockets.push(socket);
    });
    await signInWithLink(page, args.url);
    const base = new URL(page.url()).origin;
    const newest = args.turns;

    step = 'open at the newest turn';
    const opened = Date.now();
    await page.goto(`${base}/chat?run=${encodeURIComponent(args.run)}`);
    await page.locator(`${testid('entry')}[data-kind="user"]`).filter({ hasText: `turn ${newest}` }).first().waitFor();
    findings.openMs = Date.now() - opened;
    expectContiguous(await shownTurns(page), newest, 'when opened');
    await shot(page, args, 'history-newest');

    step = 'full text of a cut tool output';
    const read = page.locator(`${testid('tool-card')}[data-tool="Read"]`).last();
    await read.locator('button.head').click();
    const toggle = read.locator(`${testid('tool-output-toggle')}[data-cut="true"]`);
    await toggle.waitFor();
    const preview = await read.locator(testid('tool-output')).textContent();
    expect(!preview.includes('line 006999'), 'the cut output already shows its end');
    await toggle.click();
    await read.locator(testid('tool-output')).filter({ hasText: 'line 006999 of the long output' }).waitFor();
    const whole = await read.locator(testid('tool-output')).textContent();
    findings.expanded = { preview: preview.length, whole: whole.length };
    expect(whole.includes('line 000000 of the long output\nline 000001'), 'the expanded output lost its start');
    await shot(page, args, 'history-output-expanded');

    step = 'sub-agent history';
    await openSubAgent(page, newest);
    await shot(page, args, 'history-sub-agent');

    step = 'older pages on scrolling up';
    let turns = await scrollUpTo(page, newest - 40, args, 'before the reconnect');
    expectContiguous(turns, newest, 'after scrolling up');
    findings.before = { oldest: turns[0], shown: turns.length };
    await shot(page, args, 'history-scrolled');

    step = 'reconnecting WebSocket';
    const open = sockets.filter((socket) => socket.open);
    expect(open.length === 1, `${open.length} open sockets before the drop (${sockets.length} in all)`);
    const before = sockets.length;
    open[0].open = false;
    await open[0].ws.close({ code: 1006 });
    await open[0].server.close().catch(() => undefined);
    const dropped = Date.now();
    while (sockets.length <= before) {
      expect(Date.now() - dropped < 3 * args.timeout, 'the page did not connect again');
      await page.waitForTimeout(100);
    }
    await page.waitForSelector(testid('connection-banner'), { state: 'detached', timeout: 3 * args.timeout });
    turns = await scrollUpTo(page, newest - 90, args, 'after the reconnect');
    expectContiguous(turns, newest, 'after the reconnect');
    findings.after = { oldest: turns[0], shown: turns.length };
    await openSubAgent(page, newest - 80);
    await shot(page, args, 'history-after-reconnect');
    await page.waitForTimeout(300);
  } catch (err) {
    problems.push(`${step}: ${err instanceof Failure ? err.message : String(err?.stack ?? err)}`);
    await browser.page.screenshot({ path: join(args.artifacts, 'history-failure.png') }).catch(() => undefined);
  } finally {
    await browser.close();
  }
  if (findings.csp.length + findings.cspConsole.length > 0) problems.push('content security policy violations');
  if (findings.errors.length > 0) problems.push(`${findings.errors.length} page error(s)`);
  console.log(JSON.stringify({ ok: problems.length === 0, problems, ...findings }));
  process.exit(problems.length === 0 ? 0 : 1);
}

await main();
