// Shared pieces of the browser checks: Debian's chromium driven by playwright-core, the embedded
// interface served on 127.0.0.1 the way the program serves it (each answer and each page's content
// security policy taken from the qd_embedded_page helper), a minimal WebSocket endpoint, and the
// watch on a page for policy violations and errors.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(root, 'ui', 'package.json'))('playwright-core');

export const CHROMIUM = process.env.QD_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];

// A headless chromium whose profile lives in memory only; `close()` ends it. `extraFlags` add to the
// usual ones (the run-list benchmark lifts the frame-rate cap). Nothing is kept between launches, so a
// profile on disk would buy nothing.
export async function launchBrowser(viewport = { width: 1280, height: 800 }, extraFlags = []) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...extraFlags]
  });
  const context = await browser.newContext({ viewport });
  return {
    context,
    page: await context.newPage(),
    async close() {
      await browser.close();
    }
  };
}

// Records what the page's content security policy blocked and the page's uncaught errors.
export async function watchPage(page, findings) {
  findings.csp ??= [];
  findings.cspConsole ??= [];
  findings.errors ??= [];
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
  // Requests the server answers as not served to a browser: the page should not have made them.
  findings.unserved ??= [];
  page.on('websocket', (ws) => {
    ws.on('framereceived', ({ payload }) => {
      const text = typeof payload === 'string' ? payload : payload.toString('utf8');
      const found = /"(desktop only|unknown method: [^"]*)"/.exec(text);
      if (found) findings.unserved.push(found[1]);
    });
  });
}

// The page's requests on its WebSockets and the answer each got, by method.
export function recordRequests(page) {
  // Each request with the answers of its own connection: request ids start again with every page load,
  // so an answer is matched within its connection only.
  const sent = [];
  page.on('websocket', (ws) => {
    const replies = new Map();
    ws.on('framesent', (f) => {
      try {
        const frame = JSON.parse(String(f.payload));
        if (frame.method) sent.push({ frame, replies });
      } catch {
        // Not a request.
      }
    });
    ws.on('framereceived', (f) => {
      try {
        const frame = JSON.parse(String(f.payload));
        if (typeof frame.id === 'string' && !frame.event) replies.set(frame.id, frame);
      } catch {
        // Not an answer.
      }
    });
  });
  const of = (method) => sent.filter((s) => s.frame.method === method);
  return {
    sent: (method) => of(method).map((s) => s.frame.params ?? {}),
    // The requests of a method with the answer each got so far (undefined while none came).
    exchanges: (method) => of(method).map((s) => ({ params: s.frame.params ?? {}, reply: s.replies.get(s.frame.id) })),
    // How many requests of a method were answered so far.
    answered: (method) => of(method).filter((s) => s.replies.has(s.frame.id)).length
  };
}

// Why a request's effect did not show, from the page's side: it never sent the request, the answer
// never came, or it came (with an error or a result, summed up by `summary`) and the page did not show it.
export function requestOutcome(requests, method, matches, summary = (result) => JSON.stringify(result).slice(0, 300)) {
  const asked = requests.exchanges(method).filter((e) => matches(e.params));
  if (asked.length === 0) return `the page never sent ${method}`;
  const { reply } = asked[asked.length - 1];
  if (!reply) return `${method} was sent, its answer never came`;
  if ('error' in reply) return `${method} was answered with the error: ${reply.error}`;
  return `${method} was answered (${summary(reply.result)}), the page did not show it`;
}

// One answer from the embedded interface: status, headers and body, as the helper program writes them.
export function embeddedAnswer(program, path) {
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

function frame(opcode, payload) {
  const len = payload.length;
  let head;
  if (len < 126) head = Buffer.from([0x80 | opcode, len]);
  else if (len < 65536) head = Buffer.from([0x80 | opcode, 126, len >> 8, len & 255]);
  else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([head, payload]);
}

// The server side of one WebSocket (text frames only). `onText(text)` gets each message;
// the returned connection sends text and closes with a code (and a reason).
export function acceptWebSocket(req, socket, onText) {
  const key = req.headers['sec-websocket-key'];
  const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`
  );
  const conn = {
    open: true,
    sendText(obj) {
      if (!conn.open) return;
      socket.write(frame(1, Buffer.from(JSON.stringify(obj))));
    },
    close(code, reason = '') {
      if (!conn.open) return;
      conn.open = false;
      socket.end(frame(8, Buffer.concat([Buffer.from([code >> 8, code & 255]), Buffer.from(reason, 'utf8')])));
    },
    onClose: null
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
      if (opcode === 8) return conn.close(1000);
      if (opcode === 1) onText(payload.toString('utf8'), conn);
    }
  });
  const gone = () => {
    if (!conn.open && conn.closed) return;
    conn.open = false;
    conn.closed = true;
    conn.onClose?.();
  };
  socket.on('close', gone);
  socket.on('error', gone);
  return conn;
}

// Serves the embedded interface on 127.0.0.1 (a free port) with "/ws" handed to `onSocket(req, socket)`.
// `transformHtml(buffer)` may alter HTML pages. Assets other than HTML are answered from a cache.
export function startEmbeddedServer(program, { onSocket, transformHtml } = {}) {
  const cache = new Map();
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname === '/login') {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end('<!doctype html><title>login</title>');
        return;
      }
      let answer = cache.get(url.pathname);
      if (!answer) {
        answer = await embeddedAnswer(program, url.pathname);
        if (url.pathname.startsWith('/_app/')) cache.set(url.pathname, answer);
      }
      let body = answer.body;
      if (transformHtml && answer.headers['content-type']?.startsWith('text/html')) body = transformHtml(body);
      res.writeHead(answer.status, answer.headers).end(body);
    } catch (err) {
      res.writeHead(500).end(String(err));
    }
  });
  server.on('upgrade', (req, socket) => {
    if (new URL(req.url, 'http://127.0.0.1').pathname !== '/ws' || !onSocket) return socket.destroy();
    onSocket(req, socket);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Opens the printed sign-in link and waits until the interface leaves "/login". When it never does,
// the error lists what the page exchanged with the server meanwhile (each document and fetch request,
// whether it carried the session cookie, its status and what its answer did to the cookie), so that a
// failure says which side dropped the sign-in.
// Under load a browser was seen, once in a few runs, to navigate to "/" without the cookie that the
// sign-in had just set (no answer in between cleared it). That case alone, recognised from the
// exchanges, is tried once more.
export async function signInWithLink(page, url, timeout) {
  const attempt = async () => {
    const trail = [];
    const onResponse = async (response) => {
      const request = response.request();
      if (!['document', 'fetch', 'xhr'].includes(request.resourceType())) return;
      try {
        const sent = await request.allHeaders();
        const answer = await response.allHeaders();
        const setCookie = answer['set-cookie'] ?? '';
        const cookie = !setCookie ? 'cookie untouched' : /^session=;/.test(setCookie) ? 'cookie cleared' : 'cookie set';
        trail.push(`${request.method()} ${new URL(request.url()).pathname} ${/\bsession=/.test(sent.cookie ?? '') ? 'with' : 'without'} session -> ${response.status()}, ${cookie}`);
      } catch (err) {
        trail.push(`${request.method()} ${request.url()}: ${err.message}`);
      }
    };
    page.on('response', onResponse);
    try {
      await page.goto(url, { waitUntil: 'load', timeout });
      await page.waitForURL((u) => u.pathname !== '/login', { timeout });
      return null;
    } catch (err) {
      return { message: err.message.split('\n')[0], trail };
    } finally {
      page.off('response', onResponse);
    }
  };
  const first = await attempt();
  if (!first) return;
  const setThenNotSent = first.trail.findIndex((t) => /^POST \/auth .* -> 200, cookie set$/.test(t));
  const dropped = setThenNotSent >= 0 && first.trail.slice(setThenNotSent + 1).some((t) => /^GET \/ without session -> 302, /.test(t));
  const describe = (a) => `${a.message}; exchanges: ${a.trail.join('; ') || 'none'}`;
  if (!dropped) throw new Error(`signing in at the printed link failed (${describe(first)})`);
  console.error(`sign-in: the browser did not send the cookie it was just given; trying once more (${describe(first)})`);
  const second = await attempt();
  if (second) throw new Error(`signing in at the printed link failed twice (${describe(first)}) (${describe(second)})`);
}
