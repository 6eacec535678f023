#!/usr/bin/env node
// Opens the interface in a real browser (Debian's chromium, headless, driven by playwright-core) and
// checks what a user would see: the page starts, its WebSocket connects to "/ws", `list_runs` is
// answered and shown, and the content security policy blocks nothing. Keeps a screenshot.
//
//   ui-browser-check.mjs --url <address> [--screenshot <file>]
//       opens an address of a running server, e.g. the login address that the application prints.
//   ui-browser-check.mjs --embedded <qd_embedded_page program> [--scenario ok|tampered|unauthorized]
//       serves the embedded interface on 127.0.0.1 itself, each answer (and each page's policy) taken
//       from that program, with a small "/ws" that answers `list_runs`. "tampered" adds one blank to an
//       inline script, which the policy must block; "unauthorized" closes the socket with 4401, after
//       which the page must stay and offer to sign in again in place.
// Prints one JSON line with the findings; exits 0 when the scenario's expectations hold.
import { mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { acceptWebSocket, launchBrowser, startEmbeddedServer, watchPage } from './ui-browser-lib.mjs';

const SAMPLE_RUNS = [
  { id: 'run-1', name: 'Fix the flaky login test', prompt: 'fix it', started_at: '2024-05-02T10:00:00Z' },
  { id: 'run-2', name: null, prompt: 'Explain the event log format', started_at: '2024-05-01T09:00:00Z' }
];

const SCENARIOS = ['ok', 'tampered', 'unauthorized'];

function parseArgs(argv) {
  const args = { scenario: 'ok', timeout: 30_000 };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (key === '--url') args.url = value;
    else if (key === '--embedded') args.embedded = value;
    else if (key === '--scenario') args.scenario = value;
    else if (key === '--screenshot') args.screenshot = value;
    else if (key === '--timeout') args.timeout = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  if (!args.url === !args.embedded) throw new Error('give exactly one of --url and --embedded');
  // A mistyped scenario would otherwise run the plainest checks and pass.
  if (!SCENARIOS.includes(args.scenario)) throw new Error(`unknown scenario ${args.scenario}; the scenarios are ${SCENARIOS.join(', ')}`);
  return args;
}

// The smallest "/ws" that serves the interface's requests: `list_runs` is answered, everything else is
// an unknown method; "unauthorized" closes every socket with 4401.
function serveSocket(req, socket, scenario) {
  acceptWebSocket(req, socket, (text, conn) => {
    const request = JSON.parse(text);
    if (scenario === 'unauthorized') return conn.close(4401);
    if (request.method === 'list_runs') conn.sendText({ id: request.id, result: SAMPLE_RUNS });
    else conn.sendText({ id: request.id, error: `unknown method: ${request.method}` });
  });
}

function startServer(program, scenario) {
  return startEmbeddedServer(program, {
    onSocket: (req, socket) => serveSocket(req, socket, scenario),
    transformHtml: scenario === 'tampered' ? (body) => Buffer.from(body.toString('utf8').replace('<script>', '<script> '), 'utf8') : undefined
  });
}

async function check(args) {
  let server = null;
  let url = args.url;
  if (args.embedded) {
    server = await startServer(args.embedded, args.scenario);
    url = `http://127.0.0.1:${server.address().port}/`;
  }
  const browser = await launchBrowser();
  const findings = { url, csp: [], cspConsole: [], errors: [], ws: { opened: false, listRunsAnswered: false }, finalUrl: null };
  try {
    const page = browser.page;
    await watchPage(page, findings);
    page.on('websocket', (ws) => {
      if (!new URL(ws.url()).pathname.endsWith('/ws')) return;
      findings.ws.opened = true;
      const asked = new Set();
      ws.on('framesent', (f) => {
        try {
          const frame = JSON.parse(String(f.payload));
          if (frame.method === 'list_runs') asked.add(frame.id);
        } catch {}
      });
      ws.on('framereceived', (f) => {
        try {
          const frame = JSON.parse(String(f.payload));
          if (asked.has(frame.id) && 'result' in frame) findings.ws.listRunsAnswered = true;
        } catch {}
      });
    });

    await page.goto(url, { waitUntil: 'load', timeout: args.timeout });
    if (args.scenario === 'unauthorized') {
      await page.waitForSelector('[data-testid="connection-banner"][data-state="signed-out"] [data-testid="signin-token"]', { timeout: args.timeout });
      findings.signInOffered = true;
    } else if (args.scenario === 'ok') {
      await page.waitForSelector('[data-testid="runs"], [data-testid="runs-empty"]', { timeout: args.timeout });
    } else {
      await page.waitForTimeout(1000);
    }
    // Late violations (styles applied after start) show up within a moment.
    await page.waitForTimeout(300);
    findings.finalUrl = page.url();
    if (args.screenshot) {
      mkdirSync(dirname(args.screenshot), { recursive: true });
      await page.screenshot({ path: args.screenshot, fullPage: true });
    }
  } finally {
    await browser.close();
    server?.close();
  }
  return findings;
}

function judge(scenario, f) {
  const problems = [];
  if (scenario === 'tampered') {
    if (f.csp.length === 0) problems.push('a changed inline script was not blocked');
    return problems;
  }
  if (f.csp.length + f.cspConsole.length > 0) problems.push('content security policy violations');
  if (f.errors.length > 0) problems.push(`${f.errors.length} page error(s)`);
  if (!f.ws.opened) problems.push('no WebSocket to /ws');
  if (scenario === 'ok' && !f.ws.listRunsAnswered) problems.push('list_runs was not answered');
  if (scenario === 'ok' && new URL(f.finalUrl).pathname === '/login') problems.push('not signed in: ended on /login');
  if (scenario === 'unauthorized' && new URL(f.finalUrl).pathname === '/login') problems.push('the page was left for /login');
  if (scenario === 'unauthorized' && !f.signInOffered) problems.push('no sign-in offered in place');
  return problems;
}

const args = parseArgs(process.argv.slice(2));
const findings = await check(args);
// The login link's token stays out of the printed findings.
findings.url = findings.url.replace(/#token=.*/, '#token=…');
const problems = judge(args.scenario, findings);
console.log(JSON.stringify({ scenario: args.scenario, ok: problems.length === 0, problems, ...findings }));
process.exit(problems.length === 0 ? 0 : 1);
