import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { expect, projectParent, recordStream, recordSocket, screenshot, send, toolPrompt, waitFor, waitIdle } from './lib.mjs';

// The start screen on a fresh project folder, and its first prompt: it starts a run (`start_run`,
// `start_session`) in the permission mode the start screen showed, and the address becomes the run's
// chat route. Answers what the steps after it work on: the page's socket record, the project and the run.
export async function startChat(page, base, args, findings) {
  const socket = recordSocket(page);
  const project = mkdtempSync(join(projectParent(), 'qd-chat-project-'));
  findings.project = project;
  const t = args.timeout;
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
  // Without the bash step nobody answers the first turn's request here: it is left to end.
  if (!args.steps.includes('bash')) await waitIdle(page, t);
  return { socket, project, runId };
}
