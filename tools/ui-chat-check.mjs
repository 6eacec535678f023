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
// each time the user reaches the top, without moving what was on screen; a reply of 400 paragraphs is
// followed to its end, a message sent after scrolling up is in view with its reply, and a scroll up
// during a reply stops the following. The content security policy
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
//
// Each step is a module of tools/ui-chat/steps, listed in tools/ui-chat/registry.mjs; `--steps` names
// only steps listed there.
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { FakeBackend } from './ui-fake-backend.mjs';
import { launchBrowser, signInWithLink, startEmbeddedServer, watchPage } from './ui-browser-lib.mjs';
import { Failure } from './ui-chat/lib.mjs';
import { ON_PROJECT, chosenSteps, stepsToRun } from './ui-chat/registry.mjs';
import { startChat } from './ui-chat/start.mjs';

function parseArgs(argv) {
  const args = { timeout: 20_000, tool: 'Bash' };
  let steps = null;
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (key === '--url') args.url = value;
    else if (key === '--embedded') args.embedded = value;
    else if (key === '--artifacts') args.artifacts = value;
    else if (key === '--timeout') args.timeout = Number(value);
    else if (key === '--steps') steps = value;
    else if (key === '--tool') args.tool = value;
    else if (key === '--restart') args.restart = value;
    else if (key === '--model-log') args.modelLog = value;
    else if (key === '--model-url') args.modelUrl = value;
    else throw new Error(`unknown option ${key}`);
  }
  if (!args.url === !args.embedded) throw new Error('give exactly one of --url and --embedded');
  if (!args.artifacts) throw new Error('--artifacts is required');
  args.mode = args.url ? 'url' : 'embedded';
  args.steps = chosenSteps(steps, args.mode);
  return args;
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
    const steps = stepsToRun(args.steps, args.mode);
    const context = { page, base, backend, args, findings };
    try {
      Object.assign(context, await startChat(page, base, args, findings));
      for (const step of steps.filter((s) => ON_PROJECT.has(s.name))) await step.run(context);
    } finally {
      if (findings.project) rmSync(findings.project, { recursive: true, force: true });
    }
    for (const step of steps.filter((s) => !ON_PROJECT.has(s.name))) await step.run(context);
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
