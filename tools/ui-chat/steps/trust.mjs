import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, projectParent, screenshot, send } from '../lib.mjs';

// A project that ships a SessionStart hook of its own, met the way a user meets it: the first message
// on the start screen starts nothing but a card that shows the hook's command, with "Trust this folder"
// and "Start without it"; "Start without it" answers (`answer_folder_trust`, trust false) and the same
// start is made again, the run's page opens and the reply comes; the declined folder's hook never runs
// (the real `claude` would run it, the fake one runs no hooks at all).
async function trustStep(page, base, socket, args, findings) {
  const t = args.timeout;
  const project = mkdtempSync(join(projectParent(), 'qd-chat-trust-'));
  const marker = join(project, 'hook-ran');
  const hook = `touch '${marker}'`;
  mkdirSync(join(project, '.claude'));
  writeFileSync(join(project, '.claude', 'settings.json'), JSON.stringify({ hooks: { SessionStart: [{ hooks: [{ type: 'command', command: hook }] }] } }));
  try {
    await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
    await page.waitForURL((u) => !u.searchParams.has('folder'), { timeout: t });
    const prompt = 'say hi in a folder of its own';
    await send(page, prompt);
    const card = page.locator('[data-testid="folder-trust-prompt"]');
    await card.waitFor({ timeout: t });
    const shown = ((await card.textContent()) ?? '').replace(/\s+/g, ' ');
    findings.trust = { shown };
    expect(shown.includes(hook), `the card does not show the hook's command: ${shown}`);
    expect((await page.locator('[data-testid="folder-trust-accept"]').count()) === 1, 'the card offers no "Trust this folder"');
    await screenshot(page, join(args.artifacts, 'ui-chat-folder-trust.png'));
    await page.locator('[data-testid="folder-trust-decline"]').click();
    await page.waitForURL((u) => u.pathname === '/chat' && !!u.searchParams.get('run'), { timeout: 3 * t });
    const runId = new URL(page.url()).searchParams.get('run');
    await page.waitForSelector('[data-testid="entry"][data-kind="assistant"]', { timeout: 3 * t });
    const answers = socket.sent('answer_folder_trust');
    const starts = socket.sent('start_session').filter((p) => p.run_id === runId);
    Object.assign(findings.trust, { runId, answers, starts: starts.length, hookRan: existsSync(marker) });
    expect(answers.length === 1 && answers[0].run_id === runId && answers[0].trust === false, `the answer sent: ${JSON.stringify(answers)}`);
    expect(starts.length === 2, `the session was started ${starts.length} time(s) rather than asked once and started once`);
    expect((await card.count()) === 0, 'the card stays after the answer');
    expect(!findings.trust.hookRan, "the declined folder's hook ran");
  } finally {
    rmSync(project, { recursive: true, force: true });
  }
}

export const step = { name: 'trust', backend: 'url', run: (c) => trustStep(c.page, c.base, c.socket, c.args, c.findings) };
