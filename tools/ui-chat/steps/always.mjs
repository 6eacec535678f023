import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { expect, projectParent, send, waitIdle } from '../lib.mjs';

// "Always Allow" with the real `claude`'s own suggestion for a command that writes a file
// (`echo … > compound.txt && cat compound.txt`, the fake model server's "[[compound]]") keeps that
// command from asking again: the rule is stored where the CLI reads it, in a form it matches, and a new
// chat in the same project, once the user trusted the folder that now holds the rule, runs the command
// without a prompt.
async function alwaysStep({ page, base, socket, args, findings }) {
  const t = args.timeout;
  const project = mkdtempSync(join(projectParent(), 'qd-chat-always-'));
  const out = (findings.always = {});
  const chat = async () => {
    await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
    await page.waitForURL((u) => !u.searchParams.has('folder'), { timeout: t });
    await send(page, '[[compound]] write and print a greeting');
    // The rule stored by the first chat is the folder's own configuration now: the next start asks about
    // it first, and the user trusts the folder.
    const card = page.locator('[data-testid="folder-trust-prompt"]');
    const opened = page.waitForURL((u) => u.pathname === '/chat' && !!u.searchParams.get('run'), { timeout: t }).then(() => false);
    if (await Promise.race([opened, card.waitFor({ timeout: t }).then(() => true, () => false)])) {
      out.trusted = true;
      await page.locator('[data-testid="folder-trust-accept"]').click();
      await page.waitForURL((u) => u.pathname === '/chat' && !!u.searchParams.get('run'), { timeout: t });
    } else {
      await opened;
    }
    return new URL(page.url()).searchParams.get('run');
  };
  try {
    const first = await chat();
    const always = page.locator('[data-testid="permission-prompt"] button[data-choice^="rule-"]');
    await always.waitFor({ timeout: 3 * t });
    out.choice = (await always.textContent()).trim();
    await always.click();
    await page.waitForSelector('[data-testid="tool-card"][data-tool="Bash"][data-status="success"]', { timeout: 3 * t });
    await waitIdle(page, 3 * t);
    const stored = join(project, '.claude', 'settings.local.json');
    out.stored = existsSync(stored) ? JSON.parse(readFileSync(stored, 'utf8')).permissions?.allow ?? null : null;
    expect(Array.isArray(out.stored) && out.stored.some((r) => r.startsWith('Edit(')), `"Always Allow" stored ${JSON.stringify(out.stored)}`);

    const second = await chat();
    await page.waitForSelector('[data-testid="tool-card"][data-tool="Bash"][data-status="success"]', { timeout: 3 * t });
    await waitIdle(page, 3 * t);
    out.asked = [first, second].map((run) => socket.log(run).filter((e) => e.type === 'permission_prompt').length);
    expect(out.asked[0] === 1 && out.asked[1] === 0, `the command asked ${JSON.stringify(out.asked)} times in the two chats`);
    expect(out.trusted === true, 'the second chat did not ask about the folder that now holds the rule');
  } finally {
    rmSync(project, { recursive: true, force: true });
  }
}

export const step = { name: 'always', backend: 'url', namedOnly: true, run: alwaysStep };
