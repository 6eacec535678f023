import { execFile } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Failure, expect, waitIdle, send, screenshot, projectParent, waitFor, importFromBrowser, reopenedAlike, stopMarksTheTurn } from '../lib.mjs';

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
      await codexErrorStrip(page, socket, runId, args, findings);
      await stopMarksTheTurn(page, args, 'codex');
      await codexImported(page, base, socket, project, args, findings);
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

// A turn the model refuses fails with its error; the next turn succeeds and shows no error strip: a
// turn's error is that turn's alone.
async function codexErrorStrip(page, socket, runId, args, findings) {
  const t = args.timeout;
  await waitIdle(page, 3 * t);
  const refused = 'refused on purpose';
  await send(page, '[[refuse]] fail this turn');
  const shownError = (text) => {
    const strip = document.querySelector('[data-testid="run-error"]')?.textContent ?? '';
    const lines = [...document.querySelectorAll('[data-testid="entry"][data-kind="command_output"]')].map((e) => e.textContent ?? '');
    return strip.includes(text) || lines.some((l) => l.includes(text));
  };
  await page.waitForFunction(shownError, refused, { timeout: 3 * t }).catch(() => {
    throw new Failure('the refused Codex turn shows no error');
  });
  await waitIdle(page, 3 * t);
  const prompt = 'say hi after the failure';
  await send(page, prompt);
  await waitFor(() => {
    const log = socket.log(runId);
    const taken = log.findIndex((e) => e.type === 'user_message' && e.text === prompt);
    return taken >= 0 && log.slice(taken).some((e) => e.type === 'run_state' && e.state === 'idle');
  }, 4 * t, 'the Codex turn after the failed one did not end');
  await waitIdle(page, t);
  const strip = await page.locator('[data-testid="run-error"]').allTextContents();
  findings.codexErrorStrip = { strip };
  expect(strip.length === 0, `the failed turn's error shows under the next reply: ${JSON.stringify(strip)}`);
}

// A Codex session made in a terminal in the project with a provider of the CLI's own configuration (not
// the one the settings manage), imported from the import browser and continued on the page: the thread
// goes on with its own provider, shown as a conversation, without a terminal and without an error.
async function codexImported(page, base, socket, project, args, findings) {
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
  // The message went to one Codex process, whose every protocol line and reply the log keeps beside the
  // bus events: reopened and reloaded, the conversation shows the bus events' reply and no raw line.
  // (Opening an imported run also brings in the thread's turns from the CLI's own files.)
  const shown = () => page.$$eval('[data-testid="timeline"] [data-testid="entry"]', (els) => els.map((el) => ({ id: el.dataset.id ?? '', text: el.textContent.trim() })));
  await reopenedAlike(page, base, runId, t, async (when) => {
    const entries = await shown();
    const logged = entries.filter((e) => /^legacy-(assistant|stdout|stderr)-/.test(e.id));
    expect(logged.length === 0, `${when}: the process's logged output is shown: ${JSON.stringify(logged.slice(0, 2)).slice(0, 300)}`);
    const raw = entries.filter((e) => /"type":"(thread|turn|item)\./.test(e.text));
    expect(raw.length === 0, `${when}: the Codex CLI's protocol lines are shown: ${JSON.stringify(raw.slice(0, 2)).slice(0, 300)}`);
  });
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

export const step = { name: 'codex', run: (c) => codexStep(c.page, c.base, c.socket, c.args, c.findings) };
