#!/usr/bin/env node
// The chat page in a real browser (Debian's chromium, headless, driven by playwright-core), the way a
// user reaches it: a prompt typed on the start screen starts a run (`start_run`, `start_session`) in the
// permission mode the start screen showed, and the address becomes the run's chat route; the reply
// streams in as it arrives; a permission request shows "Permission Required", a message sent meanwhile
// is taken at once and shown queued until the turn ends, and "Allow" answers the request
// (`respond_permission`), after which the tool card completes and the turn ends idle; a Markdown reply
// that tries to run scripts runs none, and grows in place while it streams, the finished message taking
// its place without a jump; reloading the page in the middle of a streamed reply shows the same
// conversation after catch-up, no entry twice and none missing; Shift+Enter starts a new line, the stash
// shortcut puts a draft aside and back, and Escape interrupts a reply; a server restart leaves the
// page in place with its conversation and draft, retrying, and signed in again in place; a Codex run
// started from the start screen starts its live session with the typed message and shows its reply;
// at 700 px wide the start screen and a run's page fit the window, Send button included; four Bash
// calls in a row fold into one group; a conversation of 250 entries shows its newest 100, and 100 more
// each time the user reaches the top, without moving what was on screen. The content security policy
// must block nothing and the page must raise no error. The page's shortcuts work away from the composer
// (tasks panel, permission mode, verbose output, fast mode, model picker, shortcut help, undo, export);
// behind the scripted backend the files panel leads to a tool card that was not rendered yet, the side
// panels of a live Codex session show its context, tool calls, MCP servers and goal (the panel's width
// kept), a finished background task is announced, the chosen entries alone are exported, and a run
// of one process per message streams into the terminal view. The step "target" starts a run on a
// configured SSH host in a folder browsed there, browses this machine's folders for a local project, finds
// the project's command file and skill in the "/" menu, and (behind the scripted backend) sends a chosen
// skill with a Codex message. Against a running server, the step "tools" goes on
// with the conversation tools on the same run (attachments, a paste block, an "@" mention, a side
// question, "/compact", "/ralph", "/rewind" with its preview, the HTML export and a fork that takes a
// message of its own) and, on the Codex run, a file change whose approval prompt shows the path and the
// diff, and (with --model-log, the fake model server's request log) a project skill chosen in the
// selector that the CLI hands to the model with the next message; then the files panel, the
// sign-in picker and a run of one process per message answered in the terminal view. The step "reopen"
// opens the tools step's run again from History before those, and reloads it; the step "imported"
// (`--model-url`: the model server for the real `claude` run in a terminal) imports a CLI session from
// the import browser, continues it twice, then reopens and reloads it. Screenshots of the start screen, a permission
// request, the page signed out, at 700 px wide, and the conversation in the dark, light and
// high-contrast themes are kept.
//
//   ui-chat-check.mjs --embedded <qd_embedded_page program> --artifacts <folder>
//       serves the embedded interface on 127.0.0.1 with its policy, behind a scripted backend
//       (tools/ui-fake-backend.mjs) that plays recorded bus events of the real `claude`.
//   ui-chat-check.mjs --url <login address> --artifacts <folder> [--steps bash,markdown,reload]
//                     [--restart <script>] [--model-log <requests.jsonl>]
//       signs in at the address of a running `quillmoor-desktop --headless` and does the same steps
//       (the seeded conversations of the burst and window steps exist only behind the scripted backend);
//       the restart step runs the script, which restarts the server and prints its new sign-in link;
//       the fake model server's request log (--model-log) shows what a chosen Codex skill brought.
//
// Everything is judged from what the page sends and receives on its WebSocket and from what it shows,
// so both backends are checked alike. Prints one JSON line with the findings; exits 0 when all hold.
import { execFile } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { FakeBackend, LONG_WORDS, REMOTE_HOST, SESSION_SKILL } from './ui-fake-backend.mjs';
import { launchBrowser, signInWithLink, startEmbeddedServer, watchPage } from './ui-browser-lib.mjs';

// The first prompt asks for a tool call that needs the user's permission: a Bash command, or (`--tool
// Write`; the real `claude` runs a harmless command without asking) a file written in the project.
const toolPrompt = (tool, project) => (tool === 'Write' ? `[[write:${join(project, 'note.txt')}]] please write a file` : '[[bash]] please run a command');
const PROMPT_MARKDOWN = '[[markdown]] summarise the change';
const PROMPT_LONG = '[[long]] tell me a long story';
const ALL_STEPS = ['bash', 'queue', 'markdown', 'reload', 'keys', 'shortcuts', 'tools', 'restart', 'codex', 'narrow', 'burst', 'window', 'files', 'panels', 'pipe', 'target'];
// Files the composer step attaches: a one-pixel image, a tiny PDF document and a Word document.
const PNG_1PX = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const PDF_TINY = Buffer.from('%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n');
const DOCX = new URL('../tests/fixtures/attachments/release-notes.docx', import.meta.url);

function parseArgs(argv) {
  const args = { timeout: 20_000, steps: ALL_STEPS, tool: 'Bash' };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (key === '--url') args.url = value;
    else if (key === '--embedded') args.embedded = value;
    else if (key === '--artifacts') args.artifacts = value;
    else if (key === '--timeout') args.timeout = Number(value);
    else if (key === '--steps') args.steps = namedSteps(value);
    else if (key === '--tool') args.tool = value;
    else if (key === '--restart') args.restart = value;
    else if (key === '--model-log') args.modelLog = value;
    else if (key === '--model-url') args.modelUrl = value;
    else throw new Error(`unknown option ${key}`);
  }
  if (!args.url === !args.embedded) throw new Error('give exactly one of --url and --embedded');
  if (!args.artifacts) throw new Error('--artifacts is required');
  args.steps = stepsForMode(args.steps, args.url ? 'url' : 'embedded', args.steps !== ALL_STEPS);
  return args;
}

// The steps a caller may name beyond the default ones, and the steps that only one backend can do:
// the served run's tools step and what builds on it need the real server, the seeded conversations
// exist only behind the scripted backend.
const NAMED_ONLY_STEPS = ['reopen', 'imported'];
const URL_ONLY_STEPS = ['tools', 'reopen', 'imported'];
const EMBEDDED_ONLY_STEPS = ['burst', 'window', 'files', 'panels', 'pipe'];
const STEPS_NEEDING_TOOLS = ['reopen', 'imported'];

// `--steps`: every name must be a step, each once; a mistyped one would otherwise leave its step out
// while the check still passes.
function namedSteps(value) {
  const names = value.split(',');
  const unknown = names.filter((name) => !ALL_STEPS.includes(name) && !NAMED_ONLY_STEPS.includes(name));
  if (unknown.length > 0) throw new Error(`unknown step(s) ${unknown.map((n) => JSON.stringify(n)).join(', ')}; the steps are ${[...ALL_STEPS, ...NAMED_ONLY_STEPS].join(', ')}`);
  const twice = names.filter((name, i) => names.indexOf(name) !== i);
  if (twice.length > 0) throw new Error(`step(s) named twice: ${twice.join(', ')}`);
  return names;
}

// The default steps are those the backend can do; a named step that it cannot do is an error, never
// dropped.
function stepsForMode(steps, mode, named) {
  const elsewhere = mode === 'url' ? EMBEDDED_ONLY_STEPS : URL_ONLY_STEPS;
  if (!named) return steps.filter((name) => !elsewhere.includes(name));
  const unfit = steps.filter((name) => elsewhere.includes(name));
  if (unfit.length > 0) throw new Error(`step(s) ${unfit.join(', ')} cannot run with --${mode}`);
  const orphans = steps.filter((name) => STEPS_NEEDING_TOOLS.includes(name) && !steps.includes('tools'));
  if (orphans.length > 0) throw new Error(`step(s) ${orphans.join(', ')} build on the tools step; name it too`);
  return steps;
}

// What the page says and hears on its WebSocket: the requests it sent (by method) and every bus event
// it received, by run and sequence number.
function recordSocket(page) {
  const sent = [];
  const replies = new Map();
  const events = new Map();
  // Events that are not a run's stored ones ("btw-delta", "chat-done", ...), in arrival order.
  const live = [];
  const keep = (e, seq) => {
    const runId = e?.run_id;
    if (typeof runId !== 'string' || typeof seq !== 'number') return;
    if (!events.has(runId)) events.set(runId, new Map());
    events.get(runId).set(seq, e);
  };
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      try {
        const frame = JSON.parse(String(f.payload));
        if (frame.method) sent.push(frame);
      } catch {}
    });
    ws.on('framereceived', (f) => {
      try {
        const frame = JSON.parse(String(f.payload));
        if (typeof frame.id === 'string' && !frame.event) replies.set(frame.id, frame);
        if (frame.event === 'bus-event') keep(frame.payload, frame.seq);
        else if (typeof frame.event === 'string') live.push(frame);
        for (const e of frame.result?.events ?? []) keep(e, e._seq);
      } catch {}
    });
  });
  return {
    sent: (method) => sent.filter((f) => f.method === method).map((f) => f.params),
    // The requests of a method with the reply each got so far (undefined while none came).
    exchanges: (method) => sent.filter((f) => f.method === method).map((f) => ({ params: f.params, reply: replies.get(f.id) })),
    log: (runId) => [...(events.get(runId)?.values() ?? [])].sort((a, b) => a._seq - b._seq),
    received: (event) => live.filter((f) => f.event === event).map((f) => f.payload)
  };
}

// The entries a run's conversation must show, from its events: each user message, each assistant
// message with text, each tool call, by the anchor the page gives them.
function expectedAnchors(log) {
  const out = [];
  for (const e of log) {
    if (e.parent_tool_use_id) continue;
    if (e.type === 'user_message' && e.uuid) out.push(e.uuid);
    else if (e.type === 'message_complete' && e.text) out.push(e.message_id);
    else if (e.type === 'tool_start') out.push(e.tool_use_id);
  }
  return [...new Set(out)];
}

const shownAnchors = (page) => page.$$eval('[data-testid="timeline"] [data-testid="entry"]', (els) => els.map((el) => el.id));

class Failure extends Error {}
function expect(condition, message) {
  if (!condition) throw new Failure(message);
}

async function waitIdle(page, timeout) {
  await page.waitForSelector('[data-testid="chat"][data-phase="idle"]', { timeout });
}

async function send(page, text) {
  const input = page.locator('[data-testid="prompt-input"]');
  await input.fill(text);
  await input.press('Enter');
}

// Records, inside the page, every text the streamed reply shows (a mutation observer sees each render,
// however slow the test machine is); `takeStreamRecord` answers the distinct texts in order.
async function recordStream(page) {
  await page.evaluate(() => {
    const seen = [];
    const tops = [];
    const note = () => {
      const el = document.querySelector('[data-testid="streaming"]');
      const text = el?.textContent?.trim();
      if (!el || !text) return;
      if (text !== seen[seen.length - 1]) seen.push(text);
      const timeline = document.querySelector('[data-testid="timeline"]');
      tops.push(Math.round(el.getBoundingClientRect().top - timeline.getBoundingClientRect().top));
    };
    const observer = new MutationObserver(note);
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    window.__qdStream = { seen, tops, observer };
  });
}

// The texts shown while streaming, and where the streamed block's top was each time.
async function takeStreamRecord(page) {
  return page.evaluate(() => {
    const record = window.__qdStream;
    record?.observer.disconnect();
    return { seen: record?.seen ?? [], tops: record?.tops ?? [] };
  });
}

// A message sent while the permission request waits: the session takes it at once (its request is
// answered while the prompt still shows), the composer empties and the message shows as queued.
async function queueBehindPrompt(page, socket, t, findings) {
  const text = 'after that, say hello';
  const before = socket.sent('send_session_message').length;
  await send(page, text);
  await page.locator('[data-testid="entry"][data-kind="user"][data-queued="true"]', { hasText: text }).waitFor({ timeout: t });
  const deadline = Date.now() + 5000;
  let exchange;
  while (Date.now() < deadline) {
    exchange = socket.exchanges('send_session_message')[before];
    if (exchange?.reply) break;
    await page.waitForTimeout(50);
  }
  findings.queued = { text, reply: exchange?.reply ?? null };
  expect(exchange?.reply && !exchange.reply.error, `the queued message was not taken at once: ${JSON.stringify(exchange ?? null)}`);
  expect((await page.locator('[data-testid="prompt-input"]').inputValue()) === '', 'the composer kept the queued message');
  expect((await page.locator('[data-testid="permission-prompt"]').count()) === 1, 'the permission prompt went away when a message was queued');
  expect((await page.locator('[data-testid="run-error"]').count()) === 0, 'an error shows after queueing a message');
  return text;
}

// After the waiting turn, the queued message is sent: its mark goes and its own turn runs to the end.
async function queuedMessageRuns(page, socket, runId, text, t) {
  await page.locator('[data-testid="entry"][data-kind="user"]:not([data-queued])', { hasText: text }).waitFor({ timeout: t });
  const start = Date.now();
  for (;;) {
    const log = socket.log(runId);
    const echoed = log.findIndex((e) => e.type === 'user_message' && e.text === text);
    if (echoed >= 0 && log.slice(echoed).some((e) => e.type === 'run_state' && e.state === 'idle')) return;
    expect(Date.now() - start < t, 'the queued message did not run after the waiting turn');
    await page.waitForTimeout(100);
  }
}

async function screenshot(page, file) {
  await page.waitForTimeout(150);
  await page.screenshot({ path: file });
}

// Where the test's project folders go: the server only opens folders under the user's home (or ones it
// already knows), so a run against a server puts them under that server's home (QD_PROJECT_PARENT).
function projectParent() {
  return process.env.QD_PROJECT_PARENT || tmpdir();
}

async function journey(page, base, args, findings) {
  const socket = recordSocket(page);
  const project = mkdtempSync(join(projectParent(), 'qd-chat-project-'));
  findings.project = project;
  const t = args.timeout;
  try {
    // The start screen, opened on a project folder.
    await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
    await page.waitForURL((u) => !u.searchParams.has('folder'), { timeout: t });
    expect((await page.getAttribute('[data-testid="project-folder"]', 'title')) === project, 'the start screen does not show the project folder');
    await screenshot(page, join(args.artifacts, 'ui-chat-start-dark.png'));

    // The permission-mode picker shows, before the first message, the mode the session will start in.
    // It shows the stored one once its settings are read (every request of them answered), a frame later.
    const answered = (method) => socket.exchanges(method).length > 0 && socket.exchanges(method).every((x) => x.reply);
    await waitFor(() => answered('get_user_settings') && answered('get_agent_settings'), t, 'the start screen did not read the stored mode');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const shownMode = await page.locator('[data-testid="mode-select"]').inputValue();

    // The first prompt starts a run and its session; the address becomes the run's.
    await recordStream(page);
    const prompt = toolPrompt(args.tool, project);
    await send(page, prompt);
    await page.waitForURL((u) => u.pathname === '/chat' && !!u.searchParams.get('run'), { timeout: t });
    const runId = new URL(page.url()).searchParams.get('run');
    findings.runId = runId;
    const startRun = socket.sent('start_run');
    expect(startRun.length === 1 && startRun[0].prompt === prompt && startRun[0].cwd === project, `start_run not called as expected: ${JSON.stringify(startRun)}`);
    const startSession = socket.sent('start_session');
    expect(
      startSession.length === 1 && startSession[0].run_id === runId && startSession[0].initial_message === prompt,
      `start_session not called as expected: ${JSON.stringify(startSession)}`
    );
    findings.startMode = { shown: shownMode, started: startSession[0].permission_mode_override ?? null };
    expect(shownMode === (startSession[0].permission_mode_override ?? 'default'), `the start screen showed the mode ${shownMode}, the session started in ${findings.startMode.started}`);

    if (args.steps.includes('bash')) {
      await page.getByText('Permission Required', { exact: true }).waitFor({ timeout: t });
      await page.waitForSelector(`[data-testid="tool-card"][data-tool="${args.tool}"][data-status="permission_prompt"]`, { timeout: t });
      await screenshot(page, join(args.artifacts, 'ui-chat-permission-dark.png'));
      const queued = args.steps.includes('queue') ? await queueBehindPrompt(page, socket, t, findings) : null;
      await page.locator('[data-testid="permission-prompt"] button[data-choice="allow"]').click();
      await page.waitForSelector(`[data-testid="tool-card"][data-tool="${args.tool}"][data-status="success"]`, { timeout: t });
      const answer = socket.sent('respond_permission');
      expect(
        answer.length === 1 && answer[0].run_id === runId && answer[0].behavior === 'allow' && typeof answer[0].updated_input?.[args.tool === 'Write' ? 'file_path' : 'command'] === 'string',
        `respond_permission not called as expected: ${JSON.stringify(answer)}`
      );
      if (args.tool === 'Write') {
        const note = join(project, 'note.txt');
        expect(existsSync(note) && readFileSync(note, 'utf8').length > 0, 'the allowed Write left no file');
      }
      if (queued) await queuedMessageRuns(page, socket, runId, queued, t);
      await waitIdle(page, t);
      expect((await page.locator('[data-testid="permission-prompt"]').count()) === 0, 'the permission prompt is still shown');
      // The turn's text appeared piece by piece as it streamed (before the request, after the answer, or
      // both, as the agent wrote it).
      findings.streamed = (await takeStreamRecord(page)).seen;
      const growing = findings.streamed.some((s, i) => i > 0 && findings.streamed[i - 1] !== '' && s.startsWith(findings.streamed[i - 1]) && s.length > findings.streamed[i - 1].length);
      expect(growing, `the reply did not appear as it streamed: ${JSON.stringify(findings.streamed)}`);
    } else {
      await waitIdle(page, t);
    }

    if (args.steps.includes('markdown')) {
      // The streamed reply grows in place: its top never moves, and the finished message takes its
      // place exactly.
      await recordStream(page);
      await send(page, PROMPT_MARKDOWN);
      await page.waitForSelector('[data-testid="chat"][data-phase="running"]', { timeout: t });
      await waitIdle(page, t);
      const { tops } = await takeStreamRecord(page);
      const finalTop = await page.evaluate(() => {
        const entries = document.querySelectorAll('[data-testid="timeline"] [data-kind="assistant"]');
        const timeline = document.querySelector('[data-testid="timeline"]');
        return Math.round(entries[entries.length - 1].getBoundingClientRect().top - timeline.getBoundingClientRect().top);
      });
      findings.streamTops = { samples: tops.length, distinct: [...new Set(tops)], final: finalTop };
      expect(tops.length > 2 && tops.every((top) => top === finalTop), `the streamed reply moved: ${JSON.stringify(findings.streamTops)}`);
      const reply = page.locator('[data-kind="assistant"]').last();
      await reply.locator('.hljs-keyword').first().waitFor({ timeout: t });
      findings.markdown = await page.evaluate(() => ({
        ran: (window).__qdXss ?? null,
        scripts: document.querySelectorAll('[data-testid="timeline"] script').length,
        handlers: document.querySelectorAll('[data-testid="timeline"] [onerror], [data-testid="timeline"] [onclick]').length,
        inlineStyles: document.querySelectorAll('[data-testid="timeline"] .md [style]').length,
        table: document.querySelectorAll('[data-testid="timeline"] .md table').length
      }));
      const m = findings.markdown;
      expect(m.ran === null && m.scripts === 0 && m.handlers === 0 && m.inlineStyles === 0, `a script of a reply could run: ${JSON.stringify(m)}`);
      expect(m.table === 1, 'the Markdown table was not rendered');
    }
    // The conversation so far in each theme (the theme button cycles dark, light, high contrast, system).
    const theme = page.locator('[data-testid="theme-toggle"]');
    await page.locator('[data-testid="timeline-scroll"]').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await screenshot(page, join(args.artifacts, 'ui-chat-dark.png'));
    await theme.click();
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'), null, { timeout: t });
    await screenshot(page, join(args.artifacts, 'ui-chat-light.png'));
    await theme.click();
    await page.waitForFunction(() => document.documentElement.classList.contains('theme-high-contrast'), null, { timeout: t });
    await screenshot(page, join(args.artifacts, 'ui-chat-high-contrast.png'));
    await theme.click();
    await theme.click();
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'), null, { timeout: t });

    if (args.steps.includes('reload')) {
      // Reload while the reply streams; afterwards the conversation is whole and nothing is doubled.
      await send(page, PROMPT_LONG);
      // As soon as the reply shows; both backends stream it slowly enough to be still under way.
      await page.waitForFunction(() => (document.querySelector('[data-testid="streaming"]')?.textContent ?? '').trim() !== '', null, { timeout: t });
      const before = await shownAnchors(page);
      const streamedBefore = (await page.locator('[data-testid="streaming"]').textContent()) ?? '';
      await page.reload({ waitUntil: 'load' });
      await page.waitForSelector('[data-testid="timeline"]', { timeout: t });
      await waitIdle(page, 3 * t);
      await page.waitForTimeout(300);
      const after = await shownAnchors(page);
      const expected = expectedAnchors(socket.log(runId));
      findings.reload = { before: before.length, after: after.length, expected: expected.length, streamedBefore: streamedBefore.trim().split(/\s+/).length, subscriptions: socket.sent('_subscribe') };
      // The reply was still streaming when the page went.
      expect(!streamedBefore.includes(`word${LONG_WORDS}`), 'the reply had ended before the reload');
      const doubled = after.filter((a, i) => after.indexOf(a) !== i);
      expect(doubled.length === 0, `entries shown twice after the reload: ${doubled.join(', ')}`);
      expect(JSON.stringify(after) === JSON.stringify(expected), `the conversation after the reload differs from its events:\n  shown    ${after.join(' ')}\n  expected ${expected.join(' ')}`);
      expect(before.every((a) => after.includes(a)), 'an entry shown before the reload is missing after it');
      const last = page.locator('[data-kind="assistant"]').last();
      expect((await last.textContent()).includes(`word${LONG_WORDS}`), 'the long reply is not complete after the reload');
    }

    if (args.steps.includes('keys')) {
      // Shift+Enter starts a new line without sending; Escape interrupts a streaming reply.
      const input = page.locator('[data-testid="prompt-input"]');
      await input.fill('first line');
      await input.press('Shift+Enter');
      await input.pressSequentially('second line');
      expect((await input.inputValue()) === 'first line\nsecond line', 'Shift+Enter did not start a new line');
      expect(socket.sent('send_session_message').every((m) => !m.message.startsWith('first line')), 'Shift+Enter sent the message');
      // The stash shortcut puts the draft aside and brings it back.
      await input.press('Control+S');
      expect((await input.inputValue()) === '' && (await page.getByText('Stashed', { exact: true }).count()) === 1, 'the draft was not stashed');
      await input.press('Control+S');
      expect((await input.inputValue()) === 'first line\nsecond line', 'the stashed draft did not come back');
      await input.fill(PROMPT_LONG);
      await input.press('Enter');
      await page.waitForSelector('[data-testid="streaming"]', { timeout: t });
      await input.press('Escape');
      await waitIdle(page, t);
      const interrupts = socket.sent('send_session_control').filter((c) => c.subtype === 'interrupt');
      expect(interrupts.length === 1 && interrupts[0].run_id === runId, `Escape did not interrupt the turn: ${JSON.stringify(interrupts)}`);
    }

    if (args.steps.includes('shortcuts')) await shortcutsStep(page, socket, runId, args, findings);

  } finally {
    // The tools step goes on in the same project.
    if (!(args.url && args.steps.includes('tools'))) rmSync(project, { recursive: true, force: true });
  }
  return socket;
}

// The page's shortcuts away from the composer, through the shell's key registry: the task panel, the
// permission mode, verbose output and fast mode in the CLI settings, the model picker, the shortcut help
// (Escape closes it), the undo that opens the rewind on an idle session, and the HTML export.
async function shortcutsStep(page, socket, runId, args, findings) {
  const t = args.timeout;
  const out = (findings.shortcuts = {});
  await waitIdle(page, t);
  const away = () => page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await away();
  await page.keyboard.press('Control+t');
  await page.locator('[data-testid="side-panel"] nav button.active', { hasText: 'Tasks' }).waitFor({ timeout: t });
  await page.keyboard.press('Control+t');
  await page.locator('[data-testid="side-panel"]').waitFor({ state: 'detached', timeout: t });

  const mode = page.locator('[data-testid="mode-select"]');
  const before = await mode.inputValue();
  await page.keyboard.press('Shift+Tab');
  await page.waitForFunction((b) => document.querySelector('[data-testid="mode-select"]')?.value !== b, before, { timeout: t });
  out.mode = [before, await mode.inputValue()];
  await mode.selectOption(before);
  await away();

  const cliPatches = () => socket.sent('update_cli_config').map((p) => p.patch ?? p);
  await page.keyboard.press('Alt+o');
  await waitFor(() => cliPatches().some((p) => p.verbose === true), t, 'the verbose shortcut did not switch verbose output on');
  await page.getByText('Verbose output enabled').first().waitFor({ timeout: t });
  await page.keyboard.press('Alt+o');
  await waitFor(() => cliPatches().some((p) => p.verbose === false), t, 'the verbose shortcut did not switch verbose output off');
  await page.keyboard.press('Control+o');
  await waitFor(() => cliPatches().some((p) => p.fastMode === true), t, 'the fast-mode shortcut did not switch fast mode on');
  await page.keyboard.press('Control+o');
  await waitFor(() => cliPatches().some((p) => p.fastMode === false), t, 'the fast-mode shortcut did not switch fast mode off');
  out.cliPatches = cliPatches();

  await page.keyboard.press('Control+p');
  out.modelPickerFocused = await page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
  expect(out.modelPickerFocused === 'model-select', `the model picker shortcut focused ${out.modelPickerFocused}`);
  await page.keyboard.press('Escape');
  await away();

  await page.keyboard.press('?');
  await page.waitForSelector('[data-testid="shortcut-help"]', { timeout: t });
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="shortcut-help"]', { state: 'detached', timeout: t });

  // Undo on the idle live session opens the rewind; the dialog is left without rewinding.
  await page.keyboard.press('Control+Shift+Minus');
  await page.waitForSelector('[data-testid="rewind-dialog"]', { timeout: t });
  await page.locator('[data-testid="rewind-dialog"] footer button').first().click();
  await page.waitForSelector('[data-testid="rewind-dialog"]', { state: 'detached', timeout: t });

  const [download] = await Promise.all([page.waitForEvent('download', { timeout: t }), page.keyboard.press('Control+Shift+H')]);
  out.exported = download.suggestedFilename();
  expect(/\.html$/.test(out.exported), `the export shortcut saved ${out.exported}`);
  expect(socket.sent('send_session_control').filter((c) => c.subtype === 'rewind_files').length === 0, 'the undo shortcut rewound files');
}

// The files panel of a run whose tools read, wrote and edited files: each operation in order, and a click
// brings its tool's card into view although it was older than the entries first rendered.
async function filesStep(page, base, runId, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="chat"][data-phase="completed"] [data-testid="entry"]', { timeout: t });
  await page.locator('[data-testid="panel-button"]').click();
  await page.locator('[data-testid="side-panel"] nav button', { hasText: 'Files' }).click();
  await page.waitForSelector('[data-testid="files-panel"]', { timeout: t });
  // The open panel lies beside the conversation: it covers neither the timeline nor the composer's
  // Send button nor the buttons of the bar above.
  const covered = await page.evaluate(() => {
    const side = document.querySelector('[data-testid="side-panel"]').getBoundingClientRect();
    const out = [];
    for (const sel of ['[data-testid="timeline"]', '[data-testid="send-button"]', '[data-testid="export-button"]', '[data-testid="panel-button"]']) {
      const el = document.querySelector(sel);
      if (!el) {
        out.push(`${sel} missing`);
        continue;
      }
      const b = el.getBoundingClientRect();
      if (b.right > side.left + 0.5 && b.left < side.right - 0.5 && b.bottom > side.top && b.top < side.bottom) out.push(sel);
    }
    return out;
  });
  findings.files = { covered };
  expect(covered.length === 0, `the side panel covers ${covered.join(', ')}`);
  const ops = await page.locator('[data-testid="file-op"]').evaluateAll((els) => els.map((el) => `${el.dataset.action} ${el.querySelector('.path')?.textContent}`));
  findings.files = { ...findings.files, ops };
  expect(JSON.stringify(ops) === JSON.stringify(['read src/parser.ts', 'edit src/parser.ts', 'write src/parser.test.ts']), `the files panel lists ${JSON.stringify(ops)}`);
  expect((await page.locator('[data-testid="tool-card"][data-tool="Write"]').count()) === 0, 'the first tool calls were rendered at once');
  await page.locator('[data-testid="file-op"]').nth(2).click();
  const card = page.locator('[data-testid="tool-card"][data-tool="Write"]');
  await card.waitFor({ timeout: t });
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid="tool-card"][data-tool="Write"]');
    const box = el?.getBoundingClientRect();
    return !!box && box.top >= 0 && box.bottom <= window.innerHeight;
  }, null, { timeout: t });
  await screenshot(page, join(args.artifacts, 'ui-chat-files-panel.png'));
}

// The side panels of a live Codex session: the context tab with its warning level, wall time, code
// changes and the categories of a context snapshot in their colours; the tool calls newest first,
// leading to their cards; the panel's width dragged and kept over a reload; the MCP servers of the Codex
// reply by their sign-in state and answer, with their tools; the goal's tokens and time used; a
// background task that finishes announced for a few seconds; and an export of the chosen entries only.
async function panelsStep(page, base, backend, runId, args, findings) {
  const t = args.timeout;
  const out = (findings.panels = {});
  const side = page.locator('[data-testid="side-panel"]');
  const tab = (name) => side.locator('nav button', { hasText: name }).click();
  const open = async () => {
    await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="chat"][data-phase="idle"] [data-testid="entry"]', { timeout: t });
    await page.locator('[data-testid="panel-button"]').click();
  };
  await open();

  await tab('Context');
  out.context = {
    percent: (await side.locator('[data-testid="context-percent"]').textContent()).replace(/\s+/g, ' ').trim(),
    wall: (await side.locator('[data-testid="wall-time"]').textContent()).trim(),
    changes: (await side.locator('[data-testid="code-changes"]').textContent()).replace(/\s+/g, ' ').trim()
  };
  expect(out.context.percent === '75% High', `the context shows ${out.context.percent}`);
  expect(out.context.wall === '65.0 s', `the wall time shows ${out.context.wall}`);
  expect(out.context.changes === '2 files +4 −1', `the code changes show ${out.context.changes}`);
  // A snapshot of the context, as the desktop's internal context turn reports it.
  const snapshot = ['Model: gpt-5.5', 'Tokens: 150k / 200k (75%)', '', '| Category | Tokens | Percentage |', '|---|---|---|',
    '| System prompt | 3k | 1.5% |', '| Messages | 140k | 70% |', '| Free space | 50k | 25% |', '| Autocompact buffer | 7k | 3.5% |'].join('\n');
  backend.live(runId, 'context-snapshot', { runId, content: snapshot, turnIndex: 1, ts: Date.now() });
  await side.locator('[data-testid="context-categories"] li').first().waitFor({ timeout: t });
  out.colours = await side.locator('[data-testid="context-categories"] li').evaluateAll((items) =>
    items.map((li) => [li.querySelector('.name').textContent.trim(), getComputedStyle(li.querySelector('.swatch')).backgroundColor])
  );
  const colour = Object.fromEntries(out.colours);
  expect(colour['System prompt'] !== colour.Messages && !/rgba\(0, 0, 0, 0\)/.test(colour.Messages), `the categories' colours: ${JSON.stringify(out.colours)}`);
  expect(colour['Free space'] === 'rgba(0, 0, 0, 0)', `the free space is drawn as ${colour['Free space']}`);
  await screenshot(page, join(args.artifacts, 'ui-chat-panel-context.png'));

  await tab('Activity');
  const rows = side.locator('[data-testid="activity-row"]');
  await rows.first().waitFor({ timeout: t });
  out.activity = await rows.evaluateAll((els) => els.map((el) => `${el.dataset.tool}:${el.dataset.status}`));
  expect(JSON.stringify(out.activity) === JSON.stringify(['Bash:success', 'Edit:success', 'Write:success']), `the tool activity lists ${JSON.stringify(out.activity)}`);
  await side.locator('[data-testid="activity-row"][data-tool="Write"]').click();
  await page.locator('.jumped[data-kind="tool"]').waitFor({ timeout: t });

  // Dragged 120 px wider by its left edge, kept over a reload.
  const widthOf = () => side.evaluate((el) => Math.round(el.getBoundingClientRect().width));
  const before = await widthOf();
  const handle = await side.locator('[data-testid="side-panel-resize"]').boundingBox();
  await page.mouse.move(handle.x + 2, handle.y + 100);
  await page.mouse.down();
  await page.mouse.move(handle.x - 60, handle.y + 100, { steps: 4 });
  await page.mouse.move(handle.x - 118, handle.y + 100, { steps: 4 });
  await page.mouse.up();
  const dragged = await widthOf();
  await open();
  out.width = { before, dragged, afterReload: await widthOf(), stored: await page.evaluate(() => localStorage.getItem('qrl:toolactivity-width')) };
  expect(before === 420 && dragged === 540 && out.width.afterReload === 540 && out.width.stored === '540', `the panel's width: ${JSON.stringify(out.width)}`);

  await tab('MCP');
  const servers = side.locator('.servers li');
  await servers.first().waitFor({ timeout: t });
  out.mcp = (await servers.evaluateAll((els) => els.map((el) => `${el.querySelector('.name').textContent.trim()} ${el.querySelector('[data-testid="mcp-status"]').textContent.trim()}`)));
  expect(
    JSON.stringify(out.mcp) === JSON.stringify(['docs connected · 2 tools', 'tracker needs-auth · 0 tools', 'broken failed · 0 tools']),
    `the MCP servers show ${JSON.stringify(out.mcp)}`
  );

  await tab('Goal');
  out.goal = (await side.locator('[data-testid="goal-used"]').textContent()).replace(/\s+/g, ' ').trim();
  expect(out.goal === '1200 tokens used 2m 5s used', `the goal shows ${out.goal}`);
  await screenshot(page, join(args.artifacts, 'ui-chat-panel-goal.png'));

  // The background task finishes while the run is shown: announced, then gone by itself.
  backend.emit(runId, { type: 'task_notification', task_id: 'task-nightly', status: 'completed', data: { summary: 'Nightly build' } });
  const notice = page.getByText('Background task completed: Nightly build', { exact: true });
  await notice.waitFor({ timeout: t });
  await notice.waitFor({ state: 'detached', timeout: 10_000 });

  // Only the chosen entries are exported: the question and the written file, not the answer.
  await side.locator('nav .close').click();
  await page.locator('[data-testid="export-choose-button"]').click();
  const choose = page.locator('[data-testid="timeline"] [data-testid="export-choose"]');
  await choose.first().waitFor({ timeout: t });
  out.choices = await choose.count();
  await choose.nth(0).check();
  await choose.nth(1).check();
  expect((await page.locator('[data-testid="export-chosen"]').textContent()).trim() === '2 chosen', 'the chosen entries are not counted');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: t }), page.locator('[data-testid="export-chosen-button"]').click()]);
  const file = join(args.artifacts, 'chat-export-chosen.html');
  await download.saveAs(file);
  const html = readFileSync(file, 'utf8');
  out.exported = { question: html.includes('tidy the parser'), lexer: html.includes('lexer.ts'), answer: html.includes('The parser is tidy.'), bash: html.includes('npm test') };
  expect(out.exported.question && out.exported.lexer && !out.exported.answer && !out.exported.bash, `the export of the chosen entries holds ${JSON.stringify(out.exported)}`);
  expect(!/<input/i.test(html), 'the export keeps the choice boxes');
  await page.waitForSelector('[data-testid="export-choose-button"]', { timeout: t });
}

// A run of one agent process per message: a message sent from the composer goes through
// `send_chat_message`, and the process's output streams into the terminal view (its standard error in
// red) under the page's content security policy; the end of the process reloads the run.
async function pipeStep(page, base, socket, runId, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="pipe-terminal"] .xterm-rows', { timeout: t });
  const before = socket.sent('get_run').filter((p) => p.id === runId).length;
  await send(page, 'list the files please');
  await waitFor(() => socket.sent('send_chat_message').some((p) => p.run_id === runId), t, 'send_chat_message was not called for the pipe run');
  const rows = page.locator('[data-testid="pipe-terminal"] .xterm-rows');
  const text = async () => (await rows.textContent()) ?? '';
  const end = Date.now() + 3 * t;
  // The text that met the wait is the one kept: the end of the process reloads the run, and the terminal
  // is empty for a moment while it is filled again.
  let shown = await text();
  while (!shown.includes(findings.pipeExpect) && Date.now() < end) {
    await page.waitForTimeout(100);
    shown = await text();
  }
  findings.pipe = { terminal: shown.replace(/\s+/g, ' ').trim().slice(0, 400) };
  expect(findings.pipe.terminal.includes(findings.pipeExpect), `the terminal shows: ${findings.pipe.terminal}`);
  if (findings.pipeStderr) {
    // Standard error in red (the terminal's colour 1).
    await page.locator('[data-testid="pipe-terminal"] .xterm-rows .xterm-fg-1', { hasText: findings.pipeStderr }).first().waitFor({ timeout: t });
  }
  await waitFor(() => socket.sent('get_run').filter((p) => p.id === runId).length > before, 3 * t, 'the end of the process did not reload the run');
  await page.waitForSelector('[data-testid="chat"]:not([data-phase="running"]) [data-testid="pipe-terminal"] .xterm-rows', { timeout: t });
  await page.waitForTimeout(300);
  findings.pipe.afterReload = (await text()).replace(/\s+/g, ' ').trim().slice(0, 400);
  expect(findings.pipe.afterReload.includes(findings.pipeExpect), `the terminal lost its output with the reload: ${findings.pipe.afterReload}`);
  await screenshot(page, join(args.artifacts, 'ui-chat-pipe-terminal.png'));
}

// Against the real server, on the run of the tools step and beside it: the files panel leads from the
// written file to its tool card; the sign-in picker probes the local proxies and saves a choice in the
// user settings (then the one the checks run with again); and a run of one agent process per message,
// made through the server's own method, answers a message typed in its page in the terminal view.
async function serverExtrasStep(page, base, socket, args, findings) {
  const t = args.timeout;
  const runId = findings.runId;
  const out = (findings.extras = {});
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  // The fork may have ended the run's own session: the run is shown idle or finished.
  await page.waitForSelector('[data-testid="chat"]:not([data-phase="running"]):not([data-phase="spawning"]) [data-testid="entry"]', { timeout: t });
  await page.locator('[data-testid="panel-button"]').click();
  await page.locator('[data-testid="side-panel"] nav button', { hasText: 'Files' }).click();
  await page.waitForSelector('[data-testid="files-panel"]', { timeout: t });
  out.files = await page.locator('[data-testid="file-op"]').evaluateAll((els) => els.map((el) => `${el.dataset.action} ${el.querySelector('.path')?.textContent}`));
  expect(out.files.includes('write note.txt'), `the files panel lists ${JSON.stringify(out.files)}`);
  await page.locator('[data-testid="file-op"][data-action="write"]').first().click();
  await page.locator('.jumped[data-kind="tool"], .jumped[data-testid="tool-group"]').first().waitFor({ timeout: t });
  await page.locator('[data-testid="side-panel"] nav .close').click();

  // The checks run with an API key of the default provider: the picker shows that choice.
  const auth = page.locator('[data-testid="auth-select"]');
  const initial = 'api:anthropic';
  await page.waitForFunction((v) => document.querySelector('[data-testid="auth-select"]')?.value === v, initial, { timeout: t });
  await auth.focus();
  await waitFor(() => socket.sent('detect_local_proxy').length >= 3, t, 'the local proxies were not probed');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="auth-select"] option[data-proxy]').length >= 3, null, { timeout: t });
  out.authOptions = await auth.locator('option').allTextContents();
  await auth.selectOption('api:ccr');
  await waitFor(() => socket.sent('update_user_settings').some((p) => p.patch?.active_platform_id === 'ccr' && p.patch?.auth_mode === 'api'), t, 'the sign-in choice was not saved');
  await auth.selectOption(initial);
  await waitFor(() => socket.sent('update_user_settings').filter((p) => 'auth_mode' in (p.patch ?? {})).length >= 2, t, 'the first sign-in choice was not saved back');
  out.authPatches = socket.sent('update_user_settings').map((p) => p.patch).filter((p) => p && 'auth_mode' in p);

  // A run of one process per message, made the way a script would make it.
  const pipeRun = await page.evaluate(
    ({ cwd }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`);
        ws.onopen = () => ws.send(JSON.stringify({ id: 'pipe-1', method: 'start_run', params: { prompt: 'pipe run', cwd, agent: 'claude', execution_path: 'pipe_exec' } }));
        ws.onmessage = (m) => {
          const frame = JSON.parse(m.data);
          if (frame.id !== 'pipe-1') return;
          ws.close();
          if (frame.error) reject(new Error(frame.error));
          else resolve(frame.result.id);
        };
        ws.onerror = () => reject(new Error('socket failed'));
      }),
    { cwd: findings.project }
  );
  findings.pipeExpect = 'Hello from the fake model';
  await pipeStep(page, base, socket, pipeRun, args, findings);
}

// A Codex run started from the start screen: the server makes it a live session, so the page starts
// that session with the typed message (not the one-process-per-message command),
// shows the message and goes to the run's page, where the reply arrives.
// The conversation tools on the run the journey left idle (its first turn wrote note.txt): a message
// with an image, a PDF and a Word document attached, a long pasted block and an "@" mention of the
// written file; a side question answered beside the conversation; the agent's own "/compact"; the repeat
// loop for two iterations; the rewind to before the file was written, previewed first; a fork; and the
// conversation exported as HTML.
async function toolsStep(page, base, socket, args, findings) {
  const t = args.timeout;
  const runId = findings.runId;
  const note = join(findings.project, 'note.txt');
  const out = (findings.tools = {});
  const input = page.locator('[data-testid="prompt-input"]');
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  await waitIdle(page, t);

  // Attachments, a paste block and a mention, sent as one message.
  await page.setInputFiles('[data-testid="composer"] input[type="file"]', [
    { name: 'dot.png', mimeType: 'image/png', buffer: PNG_1PX },
    { name: 'brief.pdf', mimeType: 'application/pdf', buffer: PDF_TINY },
    { name: 'release-notes.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', buffer: readFileSync(DOCX) }
  ]);
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="composer"] .chip').length === 3, null, { timeout: t });
  const block = Array.from({ length: 8 }, (_, i) => `pasted line ${i + 1}`).join('\n');
  await input.focus();
  await page.evaluate((text) => {
    const data = new DataTransfer();
    data.setData('text/plain', text);
    document.querySelector('[data-testid="prompt-input"]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, block);
  await page.waitForSelector('[data-testid="paste-block"]', { timeout: t });
  expect((await input.inputValue()).startsWith('[Pasted #1 · '), `the paste left no token: ${await input.inputValue()}`);
  await input.press('End');
  await page.keyboard.type(' then read @no');
  await page.waitForSelector('[data-testid="mention-menu"]', { timeout: t });
  await page.keyboard.press('Tab');
  expect((await input.inputValue()).includes('@note.txt '), `the mention was not completed: ${await input.inputValue()}`);
  await screenshot(page, join(args.artifacts, 'ui-chat-composer-attachments.png'));
  const before = socket.sent('send_session_message').length;
  await input.press('Enter');
  await waitFor(() => socket.sent('send_session_message').length > before, t, 'the message with attachments was not sent');
  const sent = socket.sent('send_session_message').at(-1);
  out.attachments = (sent.attachments ?? []).map((a) => `${a.filename}:${a.media_type}`);
  expect(out.attachments.join(',') === 'dot.png:image/png,brief.pdf:application/pdf', `attachments sent: ${out.attachments}`);
  for (const part of ['Bump the version to 4.2 and tag it.', 'pasted line 8', '@note.txt', 'release-notes.docx']) {
    expect(sent.message.includes(part), `the message lacks "${part}": ${sent.message}`);
  }
  await waitIdle(page, 3 * t);
  // The sent image shows as a thumbnail in the message, once the agent has taken the message too.
  const thumbnail = page.locator('[data-testid="entry"][data-kind="user"] [data-testid="attachment-thumbnail"]').last();
  await thumbnail.waitFor({ timeout: t });
  out.thumbnail = await thumbnail.evaluate((img) => ({ alt: img.alt, width: img.naturalWidth, src: img.src.slice(0, 22) }));
  expect(out.thumbnail.alt === 'dot.png' && out.thumbnail.width === 1 && out.thumbnail.src === 'data:image/png;base64,', `the image's thumbnail: ${JSON.stringify(out.thumbnail)}`);

  // A side question: its answer streams beside the conversation, which stays as it was.
  const userEntries = () => page.locator('[data-testid="timeline"] [data-testid="entry"][data-kind="user"]').count();
  const users = await userEntries();
  await send(page, '/btw what did you just write?');
  try {
    await page.waitForSelector('[data-testid="btw-done"]', { timeout: 4 * t });
  } catch {
    throw new Failure(`the side question's answer did not show as done: ${await sideQuestionOutcome(page, socket)}`);
  }
  out.btw = (await page.locator('[data-testid="btw-panel"]').textContent())?.trim();
  expect(out.btw.includes('Hello from the fake model'), `the side question's answer: ${out.btw}`);
  expect(socket.sent('side_question').length === 1, 'side_question was not called once');
  expect((await userEntries()) === users, 'the side question was added to the conversation');
  expect((await page.locator('[data-testid="timeline"]', { hasText: 'what did you just write?' }).count()) === 0, 'the conversation shows the side question');
  await screenshot(page, join(args.artifacts, 'ui-chat-btw.png'));
  await page.locator('[data-testid="btw-panel"] button').click();

  // The agent's own /compact goes to the session; the turn ends.
  await send(page, '/compact');
  await waitFor(() => socket.sent('send_session_message').some((m) => m.message === '/compact'), t, '/compact was not sent to the session');
  await waitFor(() => {
    const log = socket.log(runId);
    const taken = log.findIndex((e) => e.type === 'user_message' && e.text === '/compact');
    return taken >= 0 && log.slice(taken).some((e) => e.type === 'run_state' && e.state === 'idle');
  }, 4 * t, 'the /compact turn did not end');
  await waitIdle(page, t);

  // The repeat loop, two iterations.
  await send(page, '/ralph say hello again --max-iterations 2');
  await waitFor(() => socket.sent('start_ralph_loop').length === 1, t, 'start_ralph_loop was not called');
  out.ralph = socket.sent('start_ralph_loop')[0];
  expect(out.ralph.run_id === runId && out.ralph.prompt === 'say hello again' && out.ralph.max_iterations === 2 && out.ralph.completion_promise === null, `start_ralph_loop: ${JSON.stringify(out.ralph)}`);
  await page.getByText(/Ralph Loop completed/).first().waitFor({ timeout: 8 * t });
  await waitIdle(page, 4 * t);

  // Rewind to before the first message: the preview lists the written file, the rewind removes it.
  expect(existsSync(note), 'note.txt is missing before the rewind');
  await send(page, '/rewind');
  await page.waitForSelector('[data-testid="rewind-dialog"]', { timeout: t });
  await page.locator('[data-testid="rewind-target"]').first().click();
  await page.waitForSelector('[data-testid="rewind-files"], [data-testid="rewind-note"], [data-testid="rewind-error"]', { timeout: 2 * t });
  out.rewindPreview = (await page.locator('[data-testid="rewind-dialog"]').textContent())?.trim();
  await screenshot(page, join(args.artifacts, 'ui-chat-rewind-preview.png'));
  expect((await page.locator('[data-testid="rewind-files"]').count()) === 1 && out.rewindPreview.includes('note.txt'), `the rewind preview: ${out.rewindPreview}`);
  const dryRuns = socket.sent('send_session_control').filter((c) => c.subtype === 'rewind_files');
  expect(dryRuns.length === 1 && dryRuns[0].params?.dry_run === true, `the preview was not a dry run: ${JSON.stringify(dryRuns)}`);
  await page.locator('[data-testid="rewind-confirm"]').click();
  await page.locator('[data-testid="entry"][data-kind="separator"]', { hasText: 'Rewound' }).first().waitFor({ timeout: 2 * t });
  const rewinds = socket.sent('send_session_control').filter((c) => c.subtype === 'rewind_files');
  expect(rewinds.length === 2 && rewinds[1].params?.dry_run === undefined, `the rewind: ${JSON.stringify(rewinds)}`);
  out.noteAfterRewind = existsSync(note);
  expect(!out.noteAfterRewind, 'note.txt is still there after the rewind');

  // The conversation as one HTML file, downloaded by the browser.
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: t }), page.locator('[data-testid="export-button"]').click()]);
  const exported = join(args.artifacts, 'chat-export.html');
  await download.saveAs(exported);
  const html = readFileSync(exported, 'utf8');
  out.exportName = download.suggestedFilename();
  expect(/^quillmoor-.+-\d{4}-\d{2}-\d{2}-\d{4}\.html$/.test(out.exportName), `export file name ${out.exportName}`);
  expect(html.includes('Hello from the fake model') && html.includes('<style>'), 'the export lacks the conversation or its styles');
  expect(!/<script|<button|<textarea/i.test(html), 'the export keeps scripts or controls');

  // A fork: a new run whose page names its parent.
  await page.locator('[data-testid="fork-button"]').click();
  await page.waitForURL((u) => !!u.searchParams.get('run') && u.searchParams.get('run') !== runId, { timeout: 6 * t });
  out.fork = new URL(page.url()).searchParams.get('run');
  expect(socket.sent('fork_session').length === 1 && socket.sent('fork_session')[0].run_id === runId, 'fork_session was not called for the run');
  await page.getByText('This session was forked from a previous conversation.').waitFor({ timeout: t });
  // Unnamed, it is titled as a fork, not as a second copy of its parent.
  out.forkTitle = ((await page.locator('[data-testid="status-bar"] .name').textContent()) ?? '').trim();
  expect(out.forkTitle.startsWith('Fork: '), `the fork is titled ${JSON.stringify(out.forkTitle)}`);
  await screenshot(page, join(args.artifacts, 'ui-chat-forked.png'));

  // The fork goes on like any run: its first message starts its session on the branched conversation,
  // and the reply arrives.
  const replies = await page.locator('[data-testid="timeline"] [data-testid="entry"][data-kind="assistant"]').count();
  await send(page, 'and in the fork?');
  await waitFor(() => socket.sent('start_session').some((p) => p.run_id === out.fork), t, 'the fork\'s first message did not start its session');
  out.forkStart = socket.sent('start_session').filter((p) => p.run_id === out.fork);
  expect(out.forkStart.length === 1 && out.forkStart[0].mode === 'resume' && out.forkStart[0].initial_message === 'and in the fork?', `start_session of the fork: ${JSON.stringify(out.forkStart)}`);
  await page.waitForFunction(
    (n) => document.querySelectorAll('[data-testid="timeline"] [data-testid="entry"][data-kind="assistant"]').length > n,
    replies,
    { timeout: 3 * t }
  );
  await waitIdle(page, 3 * t);
  expect((await page.locator('[data-testid="run-error"]').count()) === 0, `the fork shows an error: ${await page.locator('[data-testid="run-error"]').first().textContent().catch(() => '')}`);
}

// Waits until the run's page has loaded (no endless "Loading…") and its run has settled; answers the
// shown entries' anchors. A separator's id is made up by the page at each load: it counts by its text.
async function settledAnchors(page, runId, t, when) {
  try {
    await page.waitForFunction(
      (id) => {
        const chat = document.querySelector(`[data-testid="chat"][data-run="${id}"]`);
        return !!chat && !chat.querySelector('.loading') && ['idle', 'ready', 'completed', 'stopped', 'failed'].includes(chat.dataset.phase);
      },
      runId,
      { timeout: 2 * t }
    );
  } catch {
    throw new Failure(`${when}: the run did not finish loading (phase ${await page.getAttribute('[data-testid="chat"]', 'data-phase').catch(() => '?')})`);
  }
  return page.$$eval('[data-testid="timeline"] [data-testid="entry"]', (els) =>
    els.map((el) => (el.dataset.kind === 'separator' ? `separator:${el.textContent.trim()}` : el.id))
  );
}

// The run opened, then reopened from History after the visit there, then the page reloaded: each time
// the same conversation as when it was first opened, and no entry twice. `check` runs at each of the
// three, once the run has settled. Answers the History row's text and the entries' count.
async function reopenedAlike(page, base, runId, t, check) {
  const settled = async (when) => {
    const anchors = await settledAnchors(page, runId, t, when);
    await check(when);
    return anchors;
  };
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  const opened = await settled('opened');
  const same = (when, anchors) => {
    const doubled = anchors.filter((a, i) => anchors.indexOf(a) !== i);
    expect(doubled.length === 0, `${when}: entries shown twice: ${doubled.join(', ')}`);
    expect(JSON.stringify(anchors) === JSON.stringify(opened), `${when}, the conversation differs:\n  shown  ${anchors.join(' ')}\n  before ${opened.join(' ')}`);
  };
  await page.locator('[data-testid="nav-history"]').click();
  const result = page.locator(`[data-testid="history-result"][data-run="${runId}"]`);
  await result.waitFor({ timeout: t });
  const row = ((await result.textContent()) ?? '').replace(/\s+/g, ' ').trim();
  await result.click();
  await page.waitForURL((u) => u.pathname === '/chat' && u.searchParams.get('run') === runId, { timeout: t });
  same('reopened from History', await settled('reopened from History'));
  await page.reload({ waitUntil: 'load' });
  same('reloaded', await settled('reloaded'));
  return { row, entries: opened.length };
}

// The tools step's run reopened and reloaded, the attached image shown again each time, read back from
// the file it was saved to.
async function reopenStep(page, base, args, findings) {
  const t = args.timeout;
  findings.reopen = await reopenedAlike(page, base, findings.runId, t, async (when) => {
    const thumbnail = page.locator('[data-testid="entry"][data-kind="user"] [data-testid="attachment-thumbnail"]').first();
    await thumbnail.waitFor({ timeout: t }).catch(() => undefined);
    const image = (await thumbnail.count()) ? await thumbnail.evaluate((img) => ({ alt: img.alt, width: img.naturalWidth, src: img.src.slice(0, 22) })) : null;
    expect(image?.alt === 'dot.png' && image.width === 1 && image.src === 'data:image/png;base64,', `${when}: the attached image shows as ${JSON.stringify(image)}`);
  });
}

// A session the real `claude` held in a terminal in the project, imported from the import browser and
// continued twice on the page; then left, reopened from History and reloaded (each reopening syncs it
// with the CLI's transcript, which now holds the continued turns too): it loads, every prompt and reply
// shows once, and History counts three turns.
async function importedStep(page, base, socket, args, findings) {
  const t = args.timeout;
  const project = findings.project;
  const sessionId = randomUUID();
  const prompts = ['say hi from the terminal', 'go on once', 'go on twice'];
  await new Promise((done, fail) =>
    execFile(
      process.env.QD_REAL_CLAUDE,
      ['-p', prompts[0], '--session-id', sessionId],
      { cwd: project, timeout: 4 * t, env: { ...process.env, ANTHROPIC_BASE_URL: args.modelUrl, ANTHROPIC_API_KEY: 'dummy' } },
      (err) => (err ? fail(new Failure(`claude in the terminal failed: ${err.message}`)) : done())
    )
  );
  const runId = await importFromBrowser(page, project, 'claude', sessionId, prompts[0], t);
  await settledAnchors(page, runId, t, 'imported');
  for (const prompt of prompts.slice(1)) {
    await send(page, prompt);
    await waitFor(() => {
      const log = socket.log(runId);
      const taken = log.findIndex((e) => e.type === 'user_message' && e.text === prompt);
      return taken >= 0 && log.slice(taken).some((e) => e.type === 'run_state' && e.state === 'idle');
    }, 4 * t, `the imported run's turn "${prompt}" did not end`);
    await waitIdle(page, t);
  }
  const shown = (kind) => page.$$eval(`[data-testid="timeline"] [data-testid="entry"][data-kind="${kind}"]`, (els) => els.map((el) => el.textContent.trim()));
  const reopened = await reopenedAlike(page, base, runId, t, async (when) => {
    const users = await shown('user');
    for (const prompt of prompts) {
      expect(users.filter((u) => u.includes(prompt)).length === 1, `${when}: "${prompt}" is not shown once among ${JSON.stringify(users)}`);
    }
    const replies = (await shown('assistant')).filter((a) => a.includes('Hello from the fake model'));
    expect(replies.length === prompts.length, `${when}: ${replies.length} replies shown for ${prompts.length} prompts`);
  });
  expect(reopened.row.includes('3 turns'), `History shows the imported run as: ${reopened.row}`);
  // The page and the totals pass over a turn stored twice: the log itself must hold each once, although
  // every reopening synced it with the transcript.
  const data = readdirSync(process.env.QUILLMOOR_HOME).find((name) => /^\..+-gui$/.test(name));
  const stored = readFileSync(join(process.env.QUILLMOOR_HOME, data, 'runs', runId, 'events.jsonl'), 'utf8')
    .split('\n').filter(Boolean).map((line) => JSON.parse(line).event ?? {});
  const ids = stored.map((e) => (e.type === 'user_message' ? e.uuid : e.type === 'message_complete' ? e.message_id : null)).filter(Boolean);
  const twice = ids.filter((id, i) => ids.indexOf(id) !== i);
  expect(ids.length >= 2 * prompts.length && twice.length === 0, `the imported run's log holds ${ids.length} prompts and replies, twice: ${twice.join(', ')}`);
  findings.imported = { runId, ...reopened, stored: ids.length };
  await stopMarksTheTurn(page, args, 'claude');
}

// Imports the CLI's session `sessionId` of `agent` from the import browser of the project's folder in the
// sidebar; the run opens on the page with its first prompt. Answers the run's id.
async function importFromBrowser(page, project, agent, sessionId, firstPrompt, t) {
  const folder = `[data-testid="folder"][data-folder="${project}"]`;
  await page.locator(folder).hover();
  await page.locator(`${folder} ~ [data-testid="folder-import"]`).click();
  await page.locator(`[data-testid="import-agent-${agent}"]`).click();
  const row = page.locator(`[data-testid="cli-session"][data-session="${sessionId}"]`);
  await row.waitFor({ timeout: 2 * t });
  const before = page.url();
  await row.locator('[data-testid="cli-session-import"]').click();
  await page.waitForURL((u) => u.href !== before && !!u.searchParams.get('run'), { timeout: 2 * t });
  await page.locator('[data-testid="timeline"]').getByText(firstPrompt).first().waitFor({ timeout: t });
  return new URL(page.url()).searchParams.get('run');
}

async function waitFor(condition, timeout, message) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Failure(message);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function codexStep(page, base, socket, args, findings) {
  const t = args.timeout;
  const project = mkdtempSync(join(projectParent(), 'qd-chat-codex-'));
  if (args.modelLog) writeCheckSkill(project);
  try {
    await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}&agent=codex`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
    await page.waitForURL((u) => !u.searchParams.has('agent'), { timeout: t });
    expect((await page.locator('[data-testid="agent-select"]').inputValue()) === 'codex', 'the start screen did not preselect Codex');
    const prompt = 'say hi from codex';
    await send(page, prompt);
    await page.waitForURL((u) => u.pathname === '/chat' && !!u.searchParams.get('run'), { timeout: t });
    const runId = new URL(page.url()).searchParams.get('run');
    const started = socket.sent('start_session').filter((p) => p.run_id === runId);
    findings.codex = { runId, startRun: socket.sent('start_run').filter((p) => p.agent === 'codex'), startSession: started, chat: socket.sent('send_chat_message').filter((p) => p.run_id === runId) };
    expect(findings.codex.startRun.length === 1 && findings.codex.startRun[0].prompt === prompt, `start_run not called for Codex: ${JSON.stringify(findings.codex.startRun)}`);
    expect(started.length === 1 && started[0].initial_message === prompt, `the Codex session was not started with the message: ${JSON.stringify(started)}`);
    expect(findings.codex.chat.length === 0, 'the page sent the live Codex session\'s message as a one-process message');
    await page.locator('[data-testid="entry"][data-kind="user"]', { hasText: prompt }).first().waitFor({ timeout: t });
    await page.waitForSelector('[data-testid="entry"][data-kind="assistant"]', { timeout: 3 * t });
    expect((await page.locator('[data-testid="run-error"]').count()) === 0, `the run shows an error: ${await page.locator('[data-testid="run-error"]').first().textContent().catch(() => '')}`);
    if (args.url && args.steps.includes('tools')) await codexFileChange(page, socket, runId, project, args, findings);
    if (args.modelLog) await codexSkill(page, socket, runId, args, findings);
    if (args.url && args.modelUrl) {
      await codexShown(page, args, findings);
      await stopMarksTheTurn(page, args, 'codex');
      await codexImported(page, socket, project, args, findings);
    }
  } finally {
    rmSync(project, { recursive: true, force: true });
  }
}

// The real Codex CLI's session shows its model (the one the app server chose), its thread and the
// Codex CLI's version, not the Claude CLI's.
async function codexShown(page, args, findings) {
  const t = args.timeout;
  await waitIdle(page, 3 * t);
  const bar = page.locator('[data-testid="status-bar"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="model-select"]')?.value === 'gpt-5.5', null, { timeout: t }).catch(() => undefined);
  findings.codexShown = { model: await page.locator('[data-testid="model-select"]').inputValue(), bar: ((await bar.textContent()) ?? '').replace(/\s+/g, ' ').trim() };
  expect(findings.codexShown.model === 'gpt-5.5', `the composer shows the Codex model as ${JSON.stringify(findings.codexShown.model)}`);
  expect(/0\.172\.0/.test(findings.codexShown.bar) && !/2\.1\.346/.test(findings.codexShown.bar), `the status bar of a Codex run shows: ${findings.codexShown.bar}`);
}

// The user stops a long reply: the turn ends marked "interrupted" (the CLIs complete what was said, or
// had said nothing yet), and the composer keeps its effort.
async function stopMarksTheTurn(page, args, what) {
  const t = args.timeout;
  await waitIdle(page, 3 * t);
  const marks = '[data-testid="timeline"] [data-testid="interrupted"]';
  const before = await page.locator(marks).count();
  const effort = await page.locator('[data-testid="effort-select"]').inputValue().catch(() => null);
  await send(page, '[[long]] tell me a long story');
  await page.locator('[data-testid="streaming"]', { hasText: 'block1-word3' }).waitFor({ timeout: 3 * t });
  await page.locator('[data-testid="stop-button"]').click();
  await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length > n, [marks, before], { timeout: 3 * t }).catch(() => {
    throw new Failure(`${what}: the stopped turn shows no interrupted mark`);
  });
  await waitIdle(page, 3 * t);
  const after = await page.locator('[data-testid="effort-select"]').inputValue().catch(() => null);
  expect(after === effort, `${what}: the effort picker went from ${effort} to ${after} with the stop`);
}

// A Codex session made in a terminal in the project with a provider of the CLI's own configuration (not
// the one the settings manage), imported from the import browser and continued on the page: the thread
// goes on with its own provider, shown as a conversation, without a terminal and without an error.
async function codexImported(page, socket, project, args, findings) {
  const t = args.timeout;
  const config = join(process.env.CODEX_HOME, 'config.toml');
  if (!readFileSync(config, 'utf8').includes('[model_providers.terminal]')) {
    appendFileSync(config, `\n[model_providers.terminal]\nname = "Terminal"\nbase_url = "${args.modelUrl}/v1"\nwire_api = "responses"\n`);
  }
  // Its standard input closed, as a terminal's end of input: the CLI reads more of the prompt from it.
  const out = await new Promise((done, fail) =>
    execFile(
      process.env.QD_REAL_CODEX,
      ['exec', '--json', '--skip-git-repo-check', '-c', 'model_provider="terminal"', 'say hi from the terminal'],
      { cwd: project, timeout: 4 * t },
      (err, stdout) => (err ? fail(new Failure(`codex in the terminal failed: ${err.message}`)) : done(stdout))
    ).stdin.end()
  );
  const thread = out.split('\n').map((l) => { try { return JSON.parse(l); } catch { return null; } }).find((e) => e?.type === 'thread.started')?.thread_id;
  expect(typeof thread === 'string', `codex in the terminal started no thread: ${out.slice(0, 400)}`);
  const runId = await importFromBrowser(page, project, 'codex', thread, 'say hi from the terminal', t);
  const prompt = 'go on from the page';
  await send(page, prompt);
  await waitFor(() => socket.log(runId).some((e) => e.type === 'run_state' && ['idle', 'completed', 'failed'].includes(e.state)), 4 * t, 'the imported Codex run\'s message never ended');
  const replies = page.locator('[data-testid="entry"][data-kind="assistant"]', { hasText: 'Hello from the fake model' });
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="entry"][data-kind="assistant"]').length >= 2, null, { timeout: t }).catch(() => undefined);
  const error = await page.locator('[data-testid="run-error"]').first().textContent().catch(() => null);
  findings.codexImported = { runId, thread, replies: await replies.count(), error, terminal: await page.locator('[data-testid="pipe-terminal"]').count() };
  expect(!error, `the imported Codex session could not go on: ${error}`);
  expect(findings.codexImported.replies >= 2, `the imported Codex run shows ${findings.codexImported.replies} replies`);
  expect(findings.codexImported.terminal === 0, 'the imported Codex run shows a terminal');
  const users = await page.$$eval('[data-testid="timeline"] [data-testid="entry"][data-kind="user"]', (els) => els.map((el) => el.textContent.trim()));
  expect(users.filter((u) => u.includes(prompt)).length === 1, `the page shows the prompt as ${JSON.stringify(users)}`);
}

// Which side failed a side question: the request never sent or never answered, the answer's events
// never came or ended in an error, or they came and the page did not show the answer as done.
async function sideQuestionOutcome(page, socket) {
  const asked = socket.exchanges('side_question');
  if (asked.length === 0) return 'the page never sent side_question';
  const { reply } = asked[asked.length - 1];
  if (!reply) return 'side_question was sent, its answer never came';
  if ('error' in reply) return `side_question was refused: ${reply.error}`;
  const id = reply.result;
  const ofQuestion = (event) => socket.received(event).filter((p) => p?.btw_id === id);
  const deltas = ofQuestion('btw-delta').length;
  const errors = ofQuestion('btw-error').map((p) => p.error);
  if (errors.length > 0) return `the side question ${id} ended in an error after ${deltas} deltas: ${errors.join(' | ')}`;
  if (ofQuestion('btw-complete').length === 0) return `the side question ${id} got ${deltas} deltas and never its "btw-complete"`;
  const shown = await page.locator('[data-testid="btw-panel"]').textContent().catch(() => null);
  return `"btw-complete" of ${id} came after ${deltas} deltas, the page did not show it as done: ${shown?.trim()}`;
}

// A folder the agent may not write to without asking: Codex's sandbox lets it write in the project and
// in the temporary folders (/tmp and $TMPDIR) at will. The artifacts folder, unless it lies in one of
// those (as in a clone under /tmp); else a fresh folder in /var/tmp or /dev/shm, removed afterwards.
function folderOutsideSandbox(args, project) {
  const real = (path) => (existsSync(path) ? realpathSync(path) : resolve(path));
  const writable = ['/tmp', tmpdir(), project].map(real);
  const inside = (path) => writable.some((root) => path === root || path.startsWith(`${root}/`));
  const artifacts = real(args.artifacts);
  if (!inside(artifacts)) return { folder: artifacts, made: false };
  const tried = [artifacts];
  for (const parent of ['/var/tmp', '/dev/shm']) {
    if (!existsSync(parent) || inside(real(parent))) continue;
    tried.push(parent);
    try {
      return { folder: mkdtempSync(join(real(parent), 'qd-codex-change-')), made: true };
    } catch (e) {
      tried.push(String(e));
    }
  }
  throw new Failure(`no folder outside the agent's writable ones for the change: ${tried.join('; ')}`);
}

// A Codex patch outside the project's folder waits for approval; the prompt shows the file's path and
// the diff before the user allows it, and the file is written after.
async function codexFileChange(page, socket, runId, project, args, findings) {
  const t = args.timeout;
  const outside = folderOutsideSandbox(args, project);
  const target = join(outside.folder, `codex-change-${process.pid}.txt`);
  try {
    await waitIdle(page, 3 * t);
    await send(page, `[[patch:${target}]] add a file`);
    const prompt = page.locator('[data-testid="permission-prompt"]');
    await prompt.waitFor({ timeout: 3 * t });
    const shown = (await prompt.locator('[data-testid="file-diff-path"]').allTextContents()).map((p) => p.trim());
    const text = (await prompt.textContent()) ?? '';
    findings.codexChange = { shown, prompt: text.trim().slice(0, 400) };
    await screenshot(page, join(args.artifacts, 'ui-chat-codex-file-change.png'));
    expect(shown.includes(target), `the approval prompt does not show the path: ${JSON.stringify(shown)}`);
    expect(text.includes('written by the fake model'), 'the approval prompt does not show the diff');
    await prompt.locator('button[data-choice="allow"]').click();
    await waitFor(() => socket.sent('respond_permission').some((p) => p.run_id === runId && p.behavior === 'allow'), t, 'the file change was not allowed');
    await waitIdle(page, 3 * t);
    expect(existsSync(target), 'the allowed change wrote no file');
    // Every finished tool card of the run shows its output as text, not as the item's JSON wrapper.
    const cards = page.locator('[data-testid="tool-card"][data-status="success"]');
    const outputs = [];
    for (let i = 0; i < (await cards.count()); i++) {
      const card = cards.nth(i);
      if ((await card.locator('.head').getAttribute('aria-expanded')) !== 'true') await card.locator('.head').click();
      const output = card.locator('[data-testid="tool-output"]');
      if ((await output.count()) > 0) outputs.push((await output.textContent()) ?? '');
    }
    findings.codexChange.outputs = outputs;
    expect(outputs.length > 0, 'no tool card of the Codex run shows an output');
    expect(!outputs.some((o) => o.trimStart().startsWith('{')), `a Codex tool output is shown as JSON: ${JSON.stringify(outputs)}`);
  } finally {
    rmSync(outside.made ? outside.folder : target, { recursive: true, force: true });
  }
}

// A project skill whose body the model can only see when the CLI itself read the file.
const CHECK_SKILL = { name: 'qd-check-skill', mark: 'qd-check-skill-body-7f3c' };
function writeCheckSkill(project) {
  const folder = join(project, '.agents', 'skills', CHECK_SKILL.name);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'SKILL.md'), `---\nname: ${CHECK_SKILL.name}\ndescription: Check the skill\n---\n${CHECK_SKILL.mark}\n`);
}

// The real Codex CLI behind a running server: the skill chosen in the selector goes with the next message
// through the server into the CLI, which hands the skill's own text to the model (the fake model server's
// request log shows it beside the message).
async function codexSkill(page, socket, runId, args, findings) {
  const t = args.timeout;
  await waitIdle(page, 3 * t);
  const offered = (name) => [...document.querySelectorAll('[data-testid="skill-select"] option')].some((o) => o.textContent.trim() === name);
  await page.waitForFunction(offered, CHECK_SKILL.name, { timeout: t }).catch(() => undefined);
  const choices = await page.locator('[data-testid="skill-select"] option').allTextContents();
  expect(choices.includes(CHECK_SKILL.name), `the Codex skill selector offers ${JSON.stringify(choices)}`);
  await page.selectOption('[data-testid="skill-select"]', { label: CHECK_SKILL.name });
  await page.locator('[data-testid="chosen-skill"]', { hasText: `$${CHECK_SKILL.name}` }).waitFor({ timeout: t });
  const prompt = 'tidy up with the chosen skill';
  await send(page, prompt);
  const requests = () => (existsSync(args.modelLog) ? readFileSync(args.modelLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
  const withSkill = () => requests().filter((r) => (r.user_texts ?? []).includes(prompt) && r.user_texts.some((u) => u.includes(CHECK_SKILL.mark)));
  await waitFor(() => socket.sent('send_session_message').some((p) => p.run_id === runId && p.message === prompt), t, 'the message with the skill was not sent');
  findings.codexSkill = { skills: socket.sent('send_session_message').filter((p) => p.run_id === runId && p.message === prompt).map((p) => p.skills) };
  await waitFor(() => withSkill().length > 0, 3 * t, 'the model never saw the chosen skill\'s text with the message');
  await waitIdle(page, 3 * t);
}

// The server restarts while the user writes: the page stays where it is, says it is disconnected and
// retrying, keeps the conversation and the draft, and, when the new server no longer knows this browser,
// offers a sign-in in place (the printed link pasted into it); afterwards the run is subscribed again
// from the last event seen, and the sign-in page takes a new link opened on it (a change after "#").
// `restart()` restarts the server and resolves with its new sign-in link (null when signing in again is
// not needed).
async function restartStep(page, base, socket, restart, args, findings) {
  const t = args.timeout;
  const runId = findings.runId;
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="chat"][data-phase="idle"] [data-testid="entry"]', { timeout: t });
  await page.waitForTimeout(300);
  const draft = 'a draft that must outlive the restart';
  const input = page.locator('[data-testid="prompt-input"]');
  await input.fill(draft);
  const before = { url: page.url(), anchors: await shownAnchors(page), subscribes: socket.sent('_subscribe').length };
  const restarted = restart();
  await page.waitForSelector('[data-testid="connection-banner"][data-state="retrying"]', { timeout: t });
  const loginUrl = await restarted;
  const unchanged = async (when) => {
    expect(page.url() === before.url, `the page left the run ${when}: ${page.url()}`);
    expect((await input.inputValue()) === draft, `the draft is gone ${when}`);
    expect(JSON.stringify(await shownAnchors(page)) === JSON.stringify(before.anchors), `the conversation changed ${when}`);
  };
  if (loginUrl) {
    await page.waitForSelector('[data-testid="connection-banner"][data-state="signed-out"]', { timeout: 3 * t });
    await unchanged('while signed out');
    await screenshot(page, join(args.artifacts, 'ui-chat-signed-out.png'));
    await page.locator('[data-testid="signin-token"]').fill(loginUrl);
    await page.locator('[data-testid="signin-submit"]').click();
  }
  await page.waitForSelector('[data-testid="connection-banner"]', { state: 'detached', timeout: 3 * t });
  await unchanged('after reconnecting');
  const start = Date.now();
  while (socket.sent('_subscribe').length === before.subscribes) {
    expect(Date.now() - start < t, 'the run was not subscribed again after reconnecting');
    await page.waitForTimeout(100);
  }
  const again = socket.sent('_subscribe').slice(before.subscribes);
  findings.restart = { signedInAgain: !!loginUrl, subscribed: again };
  expect(again.some((p) => p.run_id === runId && p.last_seq > 0), `the run was subscribed again from the start: ${JSON.stringify(again)}`);
  if (loginUrl) {
    const link = new URL(loginUrl);
    await page.goto(`${link.origin}/login`, { waitUntil: 'load', timeout: t });
    await page.evaluate((hash) => (location.hash = hash), link.hash);
    await page.waitForURL((u) => u.pathname !== '/login', { timeout: t });
  }
}

// At 700 px wide, the start screen and a run's page fit: nothing sticks out of the window, and the
// composer's toolbar, its Send button last, lies within the composer.
async function narrowStep(page, base, runId, args, findings) {
  const t = args.timeout;
  const size = page.viewportSize();
  await page.setViewportSize({ width: 700, height: 820 });
  const fits = () =>
    page.evaluate(() => {
      const box = (sel) => document.querySelector(sel)?.getBoundingClientRect() ?? null;
      const composer = box('[data-testid="composer"]');
      const send = box('[data-testid="send-button"], [data-testid="stop-button"]');
      const sticking = [...document.querySelectorAll('[data-testid="composer"] *, [data-testid="chat"] *')]
        .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1 && el.getClientRects().length > 0)
        .map((el) => el.dataset.testid ?? el.className ?? el.tagName);
      return {
        pageWidth: document.documentElement.scrollWidth,
        window: window.innerWidth,
        composer: composer && [Math.round(composer.left), Math.round(composer.right)],
        send: send && [Math.round(send.left), Math.round(send.right)],
        sticking: sticking.slice(0, 5)
      };
    });
  const judge = (where, f) => {
    expect(f.composer && f.send, `${where}: no composer or Send button`);
    expect(f.send[1] <= f.composer[1] + 1 && f.send[0] >= f.composer[0], `${where}: the Send button lies outside the composer: ${JSON.stringify(f)}`);
    expect(f.pageWidth <= f.window && f.sticking.length === 0, `${where}: the page is wider than the window: ${JSON.stringify(f)}`);
  };
  try {
    await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="start-screen"] [data-testid="composer"]', { timeout: t });
    await page.locator('[data-testid="prompt-input"]').fill('a message long enough to enable the Send button');
    const start = await fits();
    await screenshot(page, join(args.artifacts, 'ui-chat-start-700.png'));
    await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="timeline"] [data-testid="entry"]', { timeout: t });
    await page.locator('[data-testid="prompt-input"]').fill('a reply');
    const run = await fits();
    await screenshot(page, join(args.artifacts, 'ui-chat-700.png'));
    findings.narrow = { start, run };
    judge('start screen', start);
    judge('run page', run);
  } finally {
    await page.setViewportSize(size);
  }
}

// Four Bash calls in a row fold into one group that counts them; opening it shows their four cards.
async function burstStep(page, base, runId, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="chat"][data-phase="completed"] [data-kind="assistant"]', { timeout: t });
  const shape = () =>
    page.$$eval('[data-testid="timeline"] [data-testid="tool-group"], [data-testid="timeline"] [data-testid="tool-card"]', (els) =>
      els.map((el) => (el.dataset.testid === 'tool-group' ? `${el.dataset.kind}:${el.dataset.count}:${el.querySelectorAll('[data-testid="entry"]').length}` : `card:${el.closest('[data-testid="tool-group"]') ? 'in' : 'out'}`))
    );
  const folded = await shape();
  await page.locator('[data-testid="tool-group"] button.head').click();
  await page.waitForSelector('[data-testid="tool-group"] [data-testid="tool-card"]', { timeout: t });
  const opened = await shape();
  findings.burst = { folded, opened };
  expect(JSON.stringify(folded) === JSON.stringify(['burst:4:4']), `four Bash calls did not fold into one group: ${JSON.stringify(folded)}`);
  expect(JSON.stringify(opened) === JSON.stringify(['burst:4:4', 'card:in', 'card:in', 'card:in', 'card:in']), `the opened group does not show its four cards: ${JSON.stringify(opened)}`);
}

// A conversation of 250 entries shows its newest 100; reaching the top shows 100 more, then the
// rest, each time without moving what was on screen.
async function windowStep(page, base, runId, args, findings) {
  const t = args.timeout;
  const count = () => page.$$eval('[data-testid="timeline"] [data-testid="entry"]', (els) => els.length);
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="chat"][data-phase="completed"] [data-testid="entry"]', { timeout: t });
  await page.waitForTimeout(300);
  const counts = [await count()];
  for (let i = 0; i < 3; i++) {
    const before = counts[counts.length - 1];
    const firstShown = await page.$eval('[data-testid="timeline"] [data-testid="entry"]', (el) => el.id);
    await page.locator('[data-testid="timeline-scroll"]').evaluate((el) => (el.scrollTop = 0));
    if (before < 250) await page.waitForFunction((n) => document.querySelectorAll('[data-testid="timeline"] [data-testid="entry"]').length > n, before, { timeout: t });
    else await page.waitForTimeout(400);
    counts.push(await count());
    if (counts[counts.length - 1] > before) {
      // The entry that was at the top stays where the user was looking.
      const top = await page.evaluate((id) => {
        const el = document.getElementById(id);
        const scroller = document.querySelector('[data-testid="timeline-scroll"]');
        return Math.round(el.getBoundingClientRect().top - scroller.getBoundingClientRect().top);
      }, firstShown);
      expect(top >= -5 && top < 200, `revealing older entries moved the view: the former first entry is at ${top}px`);
    }
  }
  findings.window = counts;
  expect(JSON.stringify(counts) === JSON.stringify([100, 200, 250, 250]), `the window of a 250-entry conversation showed ${counts.join(', ')} entries`);
}

// Where a new chat runs and what the composer offers beside the built-ins. The start screen offers the
// configured SSH host (named REMOTE_HOST by both backends; its folders are this machine's and its home
// folder the test's project parent): its folder browser opens at the home folder (`resolve_remote_home`),
// goes into a folder and up again (`list_remote_directory`), and the folder picked there is where the
// first message starts a run on that host, which answers. Back on this computer, the browser's folder
// picker opens a typed path and browses this machine's folders (`list_directory`). The "/" menu offers
// the project's command file and skill; with the scripted backend, a Codex run offers its skills (the
// project's and the live session's "skills_list") and sends the chosen one with the next message only.
async function targetStep(page, base, socket, backend, args, findings) {
  const t = args.timeout;
  const home = projectParent();
  if (backend) backend.remoteHome = home;
  const project = mkdtempSync(join(home, 'qd-chat-target-'));
  const name = basename(project);
  const file = (path, text) => {
    mkdirSync(join(project, ...path.slice(0, -1)), { recursive: true });
    writeFileSync(join(project, ...path), text);
  };
  mkdirSync(join(project, 'api'));
  file(['.claude', 'commands', 'deploy-app.md'], '---\ndescription: Deploy the app\n---\nDeploy it.\n');
  file(['.claude', 'skills', 'deep-review', 'SKILL.md'], '---\nname: deep-review\ndescription: Review deeply\n---\nReview.\n');
  file(['.agents', 'skills', 'lint-fix', 'SKILL.md'], '---\nname: lint-fix\ndescription: Fix lint\n---\nFix.\n');
  const picker = page.locator('[data-testid="folder-picker"]');
  const pickerAt = async (path, what) => {
    try {
      await page.waitForFunction((p) => document.querySelector('[data-testid="folder-picker-path"]')?.value === p, path, { timeout: t });
    } catch {
      const shown = await picker.locator('[data-testid="folder-picker-path"]').inputValue().catch(() => null);
      const error = await picker.locator('[data-testid="folder-picker-error"]').textContent().catch(() => null);
      throw new Failure(`the folder picker is not at ${what} ${path}: it shows ${shown} (${error ?? 'no error'})`);
    }
  };
  const folderButton = (folder) => picker.locator('[data-testid="folder-picker-list"] button', { hasText: new RegExp(`^${folder}/$`) });
  findings.target = {};
  try {
    // A remote host: browse its folders and start the first message there.
    await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector(`[data-testid="target-select"] option[value="${REMOTE_HOST}"]`, { state: 'attached', timeout: t });
    await page.selectOption('[data-testid="target-select"]', REMOTE_HOST);
    await page.locator('[data-testid="folder-change"]').click();
    await pickerAt(home, 'the host\'s home folder');
    expect(socket.sent('resolve_remote_home').some((p) => p.host_name === REMOTE_HOST), 'the remote folder picker did not ask for the home folder');
    await folderButton(name).click();
    await pickerAt(project, 'the folder chosen');
    await folderButton('api').waitFor({ timeout: t });
    await screenshot(page, join(args.artifacts, 'ui-chat-remote-folder.png'));
    await picker.locator('[data-testid="folder-picker-up"]').click();
    await pickerAt(home, 'the folder above');
    await folderButton(name).click();
    await pickerAt(project, 'the folder chosen again');
    await picker.locator('[data-testid="folder-picker-choose"]').click();
    await picker.waitFor({ state: 'detached', timeout: t });
    findings.target.remoteListings = socket.sent('list_remote_directory').map((p) => [p.host_name, p.path]);
    expect(findings.target.remoteListings.some(([h, p]) => h === REMOTE_HOST && p === project), `the remote folder was never listed: ${JSON.stringify(findings.target.remoteListings)}`);
    expect((await page.getAttribute('[data-testid="project-folder"]', 'title')) === project, 'the start screen does not show the remote folder picked');
    const prompt = 'hello from the remote host';
    await send(page, prompt);
    await page.waitForURL((u) => !!u.searchParams.get('run'), { timeout: t });
    const started = socket.sent('start_run').filter((p) => p.prompt === prompt);
    findings.target.remoteRun = started;
    expect(started.length === 1 && started[0].remote_host_name === REMOTE_HOST && started[0].cwd === project, `the run did not start on the host in its folder: ${JSON.stringify(started)}`);
    await page.waitForSelector('[data-testid="entry"][data-kind="assistant"]', { timeout: 3 * t });
    expect((await page.locator('[data-testid="run-error"]').count()) === 0, `the remote run shows an error: ${await page.locator('[data-testid="run-error"]').first().textContent().catch(() => '')}`);
    // The run says where it runs, in its header and in the status bar.
    findings.target.hostShown = [await page.locator('[data-testid="run-host"]').textContent().catch(() => null), await page.locator('[data-testid="status-host"]').textContent().catch(() => null)];
    expect(findings.target.hostShown.every((s) => s?.includes(REMOTE_HOST)), `the remote run does not show its host: ${JSON.stringify(findings.target.hostShown)}`);

    // A new chat runs on this computer (the remote target was that chat's): a typed path, then a folder in it.
    await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector(`[data-testid="target-select"] option[value="${REMOTE_HOST}"]`, { state: 'attached', timeout: t });
    expect((await page.locator('[data-testid="target-select"]').inputValue()) === '', 'a new chat kept the remote host of the last one');
    await page.locator('[data-testid="folder-change"]').click();
    await picker.waitFor({ timeout: t });
    await picker.locator('[data-testid="folder-picker-path"]').fill(home);
    await picker.locator('[data-testid="folder-picker-path"]').press('Enter');
    await folderButton(name).click();
    await pickerAt(project, 'the local folder chosen');
    await picker.locator('[data-testid="folder-picker-choose"]').click();
    await picker.waitFor({ state: 'detached', timeout: t });
    expect((await page.getAttribute('[data-testid="project-folder"]', 'title')) === project, 'the start screen does not show the local folder picked');
    findings.target.localListings = socket.sent('list_directory').map((p) => p.path);
    expect(findings.target.localListings.includes(home) && findings.target.localListings.includes(project), `the local folders were not listed: ${JSON.stringify(findings.target.localListings)}`);

    // The "/" menu: the project's command file and skill beside the built-ins.
    const input = page.locator('[data-testid="prompt-input"]');
    const menuFor = async (typed, wanted) => {
      await input.fill(typed);
      try {
        await page.locator('[data-testid="command-menu"] .cmd', { hasText: `/${wanted}` }).waitFor({ timeout: t });
      } catch {
        const shown = await page.locator('[data-testid="command-menu"]').textContent().catch(() => null);
        throw new Failure(`typing ${typed} does not offer /${wanted}: ${shown}`);
      }
    };
    await menuFor('/deploy', 'deploy-app');
    await menuFor('/deep', 'deep-review');
    await input.fill('');

    if (!backend) return;
    // A Codex run: its skills in the selector, the chosen one sent with the next message only.
    await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}&agent=codex`, { waitUntil: 'load', timeout: t });
    await page.waitForURL((u) => !u.searchParams.has('agent'), { timeout: t });
    await send(page, 'hello codex');
    await page.waitForURL((u) => !!u.searchParams.get('run'), { timeout: t });
    const runId = new URL(page.url()).searchParams.get('run');
    await waitIdle(page, 3 * t);
    const options = page.locator('[data-testid="skill-select"] option');
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="skill-select"] option').length >= n, 3, { timeout: t }).catch(() => undefined);
    findings.target.skillChoices = await options.allTextContents();
    expect(['lint-fix', SESSION_SKILL.name].every((s) => findings.target.skillChoices.includes(s)), `the skill selector offers ${JSON.stringify(findings.target.skillChoices)}`);
    const lint = join(project, '.agents', 'skills', 'lint-fix', 'SKILL.md');
    await page.selectOption('[data-testid="skill-select"]', lint);
    await page.locator('[data-testid="chosen-skill"]', { hasText: '$lint-fix' }).waitFor({ timeout: t });
    const before = socket.sent('send_session_message').length;
    await send(page, 'fix the lint with the skill');
    await page.locator('[data-testid="chosen-skill"]').waitFor({ state: 'detached', timeout: t });
    // The next message goes once this turn is over (one sent during it would steer the turn instead).
    await waitFor(() => socket.sent('send_session_message').length > before, t, 'the message with the skill was not sent');
    await backend.busy.get(`${runId}:chain`);
    await waitIdle(page, 3 * t);
    await send(page, 'and now without it');
    await waitFor(() => socket.sent('send_session_message').length >= before + 2, t, 'the messages to the Codex run were not sent');
    const sent = socket.sent('send_session_message').slice(before).filter((p) => p.run_id === runId);
    findings.target.codexSkills = sent.map((p) => p.skills);
    expect(JSON.stringify(findings.target.codexSkills) === JSON.stringify([[{ name: 'lint-fix', path: lint }], null]), `the chosen skill did not go with the next message only: ${JSON.stringify(findings.target.codexSkills)}`);
  } finally {
    // The next start screen runs on this computer again.
    await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t }).catch(() => undefined);
    await page.selectOption('[data-testid="target-select"]', '', { timeout: 2000 }).catch(() => undefined);
    rmSync(project, { recursive: true, force: true });
  }
}

// An address that names a configured host and a folder opens the start screen on that host with that
// folder, which is the host's and never looked for on this computer; a second such address followed
// from the start screen shows its folder too.
async function addressTargetStep(page, base, socket, args, findings) {
  const t = args.timeout;
  const [first, second] = ['/srv/only-on-the-host', '/srv/another-on-the-host'];
  const address = (folder) => `/chat?host=${REMOTE_HOST}&folder=${encodeURIComponent(folder)}`;
  const shown = () => page.evaluate(() => [document.querySelector('[data-testid="target-select"]')?.value, document.querySelector('[data-testid="project-folder"]')?.title]);
  const showing = async (folder) => {
    await page.waitForURL((u) => !u.searchParams.has('host') && !u.searchParams.has('folder'), { timeout: t });
    await page.waitForFunction(([h, f]) => document.querySelector('[data-testid="target-select"]')?.value === h && document.querySelector('[data-testid="project-folder"]')?.title === f, [REMOTE_HOST, folder], { timeout: t })
      .catch(async () => { throw new Failure(`the addressed host and folder ${folder} are not shown: ${JSON.stringify(await shown())}`); });
  };
  await page.goto(`${base}${address(first)}`, { waitUntil: 'load', timeout: t });
  await showing(first);
  // Followed inside the page, as a link of the interface would be.
  await page.evaluate((href) => {
    const link = Object.assign(document.createElement('a'), { href });
    document.body.append(link);
    link.click();
    link.remove();
  }, address(second));
  await showing(second);
  findings.addressedTarget = { shown: await shown(), lookedUp: socket.sent('check_is_directory').filter((p) => p.path === first || p.path === second).length };
  expect(findings.addressedTarget.lookedUp === 0, "the host's folder was looked for on this computer");
  await page.selectOption('[data-testid="target-select"]', '');
}

// Runs the script that restarts the server behind --url; its last line of output is the new sign-in link.
function restartServer(script) {
  if (!script) throw new Failure('the restart step needs --restart <script>');
  return new Promise((resolve, reject) => {
    execFile('bash', [script], { timeout: 60_000 }, (err, stdout) => {
      if (err) return reject(new Failure(`the restart script failed: ${err.message}`));
      resolve(stdout.trim().split('\n').pop());
    });
  });
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  mkdirSync(args.artifacts, { recursive: true });
  rmSync(join(args.artifacts, 'ui-chat-failure.png'), { force: true });
  let server = null;
  let base;
  const backend = new FakeBackend();
  if (args.embedded) {
    server = await startEmbeddedServer(args.embedded, { onSocket: (req, socket) => backend.accept(req, socket) });
    base = `http://127.0.0.1:${server.address().port}`;
  }
  const browser = await launchBrowser({ width: 1280, height: 820 });
  const findings = { csp: [], cspConsole: [], errors: [] };
  const problems = [];
  try {
    const page = browser.page;
    page.setDefaultTimeout(args.timeout);
    await watchPage(page, findings);
    if (args.url) {
      // Signing in at the printed address leaves a session cookie; the interface then loads at "/".
      await signInWithLink(page, args.url, args.timeout);
      base = new URL(page.url()).origin;
    }
    const socket = await journey(page, base, args, findings);
    if (args.url && args.steps.includes('tools')) {
      try {
        await toolsStep(page, base, socket, args, findings);
        if (args.steps.includes('reopen')) await reopenStep(page, base, args, findings);
        if (args.steps.includes('imported')) await importedStep(page, base, socket, args, findings);
        await serverExtrasStep(page, base, socket, args, findings);
      } finally {
        rmSync(findings.project, { recursive: true, force: true });
      }
    }
    if (args.steps.includes('restart')) {
      const restart = args.embedded ? () => backend.restart(2500).then(() => null) : () => restartServer(args.restart);
      await restartStep(page, base, socket, restart, args, findings);
    }
    if (args.steps.includes('codex')) await codexStep(page, base, socket, args, findings);
    if (args.steps.includes('narrow')) await narrowStep(page, base, findings.runId, args, findings);
    if (args.steps.includes('target')) await targetStep(page, base, socket, args.embedded ? backend : null, args, findings);
    if (args.steps.includes('target')) await addressTargetStep(page, base, socket, args, findings);
    if (args.embedded && args.steps.includes('burst')) await burstStep(page, base, backend.seedToolRun(['Bash', 'Bash', 'Bash', 'Bash']), args, findings);
    if (args.embedded && args.steps.includes('window')) await windowStep(page, base, backend.seedRun(250), args, findings);
    if (args.embedded && args.steps.includes('files')) await filesStep(page, base, backend.seedFileRun(), args, findings);
    if (args.embedded && args.steps.includes('panels')) await panelsStep(page, base, backend, backend.seedPanelRun(), args, findings);
    if (args.embedded && args.steps.includes('pipe')) {
      findings.pipeExpect = 'Pipe answer to: list the files please';
      findings.pipeStderr = 'warning: from the pipe';
      await pipeStep(page, base, socket, backend.seedPipeRun(), args, findings);
    }
    await page.waitForTimeout(300);
  } catch (err) {
    problems.push(err instanceof Failure ? err.message : String(err?.stack ?? err));
    await browser.page.screenshot({ path: join(args.artifacts, 'ui-chat-failure.png') }).catch(() => undefined);
  } finally {
    await browser.close();
    server?.close();
  }
  if (findings.csp.length + findings.cspConsole.length > 0) problems.push('content security policy violations');
  if (findings.errors.length > 0) problems.push(`${findings.errors.length} page error(s)`);
  console.log(JSON.stringify({ ok: problems.length === 0, problems, ...findings }));
  process.exit(problems.length === 0 ? 0 : 1);
}

await main();
