import { resolve } from 'node:path';
import { pipeStep } from './pipe.mjs';
import { expect, waitFor } from '../lib.mjs';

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

// Not named: it goes with the tools step.
export const step = { name: 'server-extras', backend: 'url', internal: true, when: (steps) => steps.includes('tools'), run: (c) => serverExtrasStep(c.page, c.base, c.socket, c.args, c.findings) };
