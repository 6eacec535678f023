import { execFile } from 'node:child_process';
import { join, resolve } from 'node:path';
import { shownAnchors, Failure, expect, screenshot } from '../lib.mjs';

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
