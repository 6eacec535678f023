import { join } from 'node:path';
import { expect, send, screenshot, waitFor } from '../lib.mjs';

// A run of one agent process per message: a message sent from the composer goes through
// `send_chat_message`, and the process's output streams into the terminal view (its standard error in
// red) under the page's content security policy; the end of the process reloads the run.
export async function pipeStep(page, base, socket, runId, args, findings) {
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

export const step = {
  name: 'pipe',
  backend: 'embedded',
  run: (c) => {
    c.findings.pipeExpect = 'Pipe answer to: list the files please';
    c.findings.pipeStderr = 'warning: from the pipe';
    return pipeStep(c.page, c.base, c.socket, c.backend.seedPipeRun(), c.args, c.findings);
  }
};
