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
//       inline script, which the policy must block; "unauthorized" closes the socket with 4401, which
//       must send the page to "/login".
// Prints one JSON line with the findings; exits 0 when the scenario's expectations hold.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(root, 'ui', 'package.json'))('playwright-core');

const CHROMIUM = process.env.QD_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];
const SAMPLE_RUNS = [
  { id: 'run-1', name: 'Fix the flaky login test', prompt: 'fix it', started_at: '2024-05-02T10:00:00Z' },
  { id: 'run-2', name: null, prompt: 'Explain the event log format', started_at: '2024-05-01T09:00:00Z' }
];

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
  return args;
}

// One answer from the embedded interface: status, headers and body, as the helper program writes them.
function embeddedAnswer(program, path) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [path], { stdio: ['ignore', 'pipe', 'inherit'] });
    const chunks = [];
    child.stdout.on('data', (c) => chunks.push(c));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) return reject(new Error(`${program} ${path} exited with ${code}`));
      const out = Buffer.concat(chunks);
      const split = out.indexOf('\n\n');
      const head = out.subarray(0, split).toString('utf8').split('\n');
      const headers = {};
      let status = 500;
      for (const line of head) {
        const space = line.indexOf(' ');
        const [name, value] = [line.slice(0, space), line.slice(space + 1)];
        if (name === 'status') status = Number(value);
        else headers[name] = value;
      }
      resolve({ status, headers, body: out.subarray(split + 2) });
    });
  });
}

// The smallest WebSocket endpoint that serves the interface's requests: text frames only.
function acceptWebSocket(req, socket, scenario) {
  const key = req.headers['sec-websocket-key'];
  const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`
  );
  const frame = (opcode, payload) => {
    const len = payload.length;
    const head = len < 126 ? Buffer.from([0x80 | opcode, len]) : Buffer.from([0x80 | opcode, 126, len >> 8, len & 255]);
    return Buffer.concat([head, payload]);
  };
  const sendText = (obj) => socket.write(frame(1, Buffer.from(JSON.stringify(obj))));
  const close = (code) => {
    const payload = Buffer.from([code >> 8, code & 255]);
    socket.end(frame(8, payload));
  };
  let buffered = Buffer.alloc(0);
  socket.on('data', (data) => {
    buffered = Buffer.concat([buffered, data]);
    while (buffered.length >= 6) {
      const opcode = buffered[0] & 15;
      let len = buffered[1] & 127;
      let at = 2;
      if (len === 126) {
        len = buffered.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        len = Number(buffered.readBigUInt64BE(2));
        at = 10;
      }
      if (buffered.length < at + 4 + len) return;
      const mask = buffered.subarray(at, at + 4);
      const payload = Buffer.from(buffered.subarray(at + 4, at + 4 + len));
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      buffered = buffered.subarray(at + 4 + len);
      if (opcode === 8) return close(1000);
      if (opcode !== 1) continue;
      const request = JSON.parse(payload.toString('utf8'));
      if (scenario === 'unauthorized') return close(4401);
      if (request.method === 'list_runs') sendText({ id: request.id, result: SAMPLE_RUNS });
      else sendText({ id: request.id, error: `Command ${request.method} not found` });
    }
  });
  socket.on('error', () => undefined);
}

function startEmbeddedServer(program, scenario) {
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname === '/login') {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end('<!doctype html><title>login</title>');
        return;
      }
      const answer = await embeddedAnswer(program, url.pathname);
      let body = answer.body;
      if (scenario === 'tampered' && answer.headers['content-type']?.startsWith('text/html')) {
        body = Buffer.from(body.toString('utf8').replace('<script>', '<script> '), 'utf8');
      }
      res.writeHead(answer.status, answer.headers).end(body);
    } catch (err) {
      res.writeHead(500).end(String(err));
    }
  });
  server.on('upgrade', (req, socket) => {
    if (new URL(req.url, 'http://127.0.0.1').pathname !== '/ws') return socket.destroy();
    acceptWebSocket(req, socket, scenario);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function check(args) {
  let server = null;
  let url = args.url;
  if (args.embedded) {
    server = await startEmbeddedServer(args.embedded, args.scenario);
    url = `http://127.0.0.1:${server.address().port}/`;
  }
  const profile = mkdtempSync(join(tmpdir(), 'qd-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 800 }
  });
  const findings = { url, csp: [], cspConsole: [], errors: [], ws: { opened: false, listRunsAnswered: false }, finalUrl: null };
  try {
    const page = browser.pages()[0] ?? (await browser.newPage());
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`qd-csp-violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`);
      });
    });
    page.on('console', (msg) => {
      const text = msg.text();
      // The page's own violation events; the browser's console report of the same block is kept beside.
      if (text.startsWith('qd-csp-violation: ')) findings.csp.push(text.slice(18));
      else if (/Content Security Policy/i.test(text)) findings.cspConsole.push(text);
    });
    page.on('pageerror', (err) => findings.errors.push(String(err)));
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
      await page.waitForURL((u) => u.pathname === '/login', { timeout: args.timeout });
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
    rmSync(profile, { recursive: true, force: true });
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
  if (scenario === 'unauthorized' && new URL(f.finalUrl).pathname !== '/login') problems.push('not sent to /login');
  return problems;
}

const args = parseArgs(process.argv.slice(2));
const findings = await check(args);
// The login link's token stays out of the printed findings.
findings.url = findings.url.replace(/#token=.*/, '#token=…');
const problems = judge(args.scenario, findings);
console.log(JSON.stringify({ scenario: args.scenario, ok: problems.length === 0, problems, ...findings }));
process.exit(problems.length === 0 ? 0 : 1);
