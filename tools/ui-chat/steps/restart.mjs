import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { shownAnchors, Failure, expect, projectParent, screenshot, send, waitIdle } from '../lib.mjs';

// The server restarts while the user writes: the page stays where it is, says it is disconnected and
// retrying, keeps the conversation and the draft, and, when the new server no longer knows this browser,
// offers a sign-in in place (the printed link pasted into it); afterwards the run is subscribed again
// from the last event seen, and the sign-in page takes a new link opened on it (a change after "#").
// `restart()` restarts the server and resolves with its new sign-in link (null when signing in again is
// not needed). Behind the real server the run is a chat of its own whose second turn waits for a
// permission when the server stops: the request then shows as ended, the chat goes on with a new
// process, and Session > Context counts the run's turns from its first, not from the new process's.
async function restartStep(page, base, socket, restart, args, findings) {
  const t = args.timeout;
  const served = !!args.url;
  const project = served ? mkdtempSync(join(projectParent(), 'qd-chat-restart-')) : null;
  try {
    const runId = served ? await chatWaitingOnPermission(page, base, project, t) : findings.runId;
    if (!served) {
      await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
      await page.waitForSelector('[data-testid="chat"][data-phase="idle"] [data-testid="entry"]', { timeout: t });
    }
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
    if (served) await endedAndGoesOn(page, runId, input, args, findings);
    if (loginUrl) {
      const link = new URL(loginUrl);
      await page.goto(`${link.origin}/login`, { waitUntil: 'load', timeout: t });
      await page.evaluate((hash) => (location.hash = hash), link.hash);
      await page.waitForURL((u) => u.pathname !== '/login', { timeout: t });
    }
  } finally {
    if (project) rmSync(project, { recursive: true, force: true });
  }
}

// A new chat in `project`: a first turn answered, then a second whose tool call waits for a permission.
async function chatWaitingOnPermission(page, base, project, t) {
  await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
  await page.waitForURL((u) => !u.searchParams.has('folder'), { timeout: t });
  await send(page, 'hello before the restart');
  await page.waitForURL((u) => u.pathname === '/chat' && !!u.searchParams.get('run'), { timeout: t });
  await waitIdle(page, 3 * t);
  await send(page, '[[bash]] one more command');
  await page.locator('[data-testid="permission-prompt"]').waitFor({ timeout: 3 * t });
  return new URL(page.url()).searchParams.get('run');
}

// After the restart the run's process is gone: its request shows as ended, with nothing to answer, and
// the run as stopped; the next message starts a new process, and the Context tab numbers its turn after
// the run's earlier ones, beside them, with the whole run's cost.
async function endedAndGoesOn(page, runId, input, args, findings) {
  const t = args.timeout;
  await page.waitForSelector('[data-testid="chat"][data-phase="stopped"]', { timeout: 3 * t }).catch(() => {
    throw new Failure('the chat whose process ended with the server does not show as stopped');
  });
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="permission-prompt"]').length === 0, null, { timeout: t }).catch(() => {
    throw new Failure('the permission request of the ended process still offers an answer');
  });
  const waiting = await page.locator('[data-testid="tool-card"][data-status="permission_prompt"]').count();
  expect(waiting === 0, `${waiting} tool card(s) still wait for a permission after the restart`);
  await screenshot(page, join(args.artifacts, 'ui-chat-restart-ended-request.png'));
  await input.fill('hello after the restart');
  await input.press('Enter');
  await page.locator('[data-testid="entry"][data-kind="user"]', { hasText: 'hello after the restart' }).waitFor({ timeout: t });
  await waitIdle(page, 3 * t);
  await page.locator('[data-testid="panel-button"]').click();
  const side = page.locator('[data-testid="side-panel"]');
  const turns = Number(((await side.locator('[data-testid="turn-count"]').textContent()) ?? '').trim());
  await side.locator('nav button', { hasText: 'Context' }).click();
  const last = side.locator('[data-testid="last-turn"]');
  await page.waitForFunction((n) => document.querySelector('[data-testid="last-turn"]')?.textContent?.includes(`(T${n})`), turns, { timeout: t }).catch(() => undefined);
  const byTurn = await side.locator('ul.turns li').allTextContents();
  findings.restartContext = { turns, last: ((await last.textContent()) ?? '').trim(), byTurn, cost: ((await side.locator('[data-testid="total-cost"]').textContent()) ?? '').trim() };
  expect(turns === 3, `Session > Info counts ${turns} turns for the run's three`);
  expect(findings.restartContext.last === `Last turn (T${turns})`, `Session > Context shows "${findings.restartContext.last}" for the run's turn ${turns}`);
  expect(byTurn.length === 2 && byTurn[0].startsWith('T1:') && byTurn[1].startsWith(`T${turns}:`), `Context by turn lists ${JSON.stringify(byTurn)}`);
  await side.locator('nav .close').click();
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

export const step = {
  name: 'restart',
  run: (c) => {
    const restart = c.args.embedded ? () => c.backend.restart(2500).then(() => null) : () => restartServer(c.args.restart);
    return restartStep(c.page, c.base, c.socket, restart, c.args, c.findings);
  }
};
