import { execFile } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Failure, expect, waitIdle, send, waitFor, settledAnchors, reopenedAlike, importFromBrowser, stopMarksTheTurn } from '../lib.mjs';

// A session the real `claude` held in a terminal in the project, imported from the import browser and
// continued twice on the page, then once more in the terminal and synced from the import browser (the
// open chat shows the terminal's turn at once); then left, reopened from History and reloaded (each
// reopening syncs it with the CLI's transcript, which now holds the continued turns too): it loads,
// every prompt and reply shows once, and History counts four turns. A fork of its stopped reply keeps
// the reply's "interrupted" mark.
async function importedStep(page, base, socket, args, findings) {
  const t = args.timeout;
  const project = findings.project;
  const sessionId = randomUUID();
  const prompts = ['say hi from the terminal', 'go on once', 'go on twice'];
  const terminal = (argv) =>
    new Promise((done, fail) =>
      execFile(
        process.env.QD_REAL_CLAUDE,
        argv,
        { cwd: project, timeout: 4 * t, env: { ...process.env, ANTHROPIC_BASE_URL: args.modelUrl, ANTHROPIC_API_KEY: 'dummy' } },
        (err) => (err ? fail(new Failure(`claude in the terminal failed: ${err.message}`)) : done())
      )
    );
  await terminal(['-p', prompts[0], '--session-id', sessionId]);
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
  const synced = 'and once more from the terminal';
  await terminal(['-p', synced, '--resume', sessionId]);
  findings.importSync = await syncFromBrowser(page, project, sessionId, synced, t);
  prompts.push(synced);
  const shown = (kind) => page.$$eval(`[data-testid="timeline"] [data-testid="entry"][data-kind="${kind}"]`, (els) => els.map((el) => el.textContent.trim()));
  const reopened = await reopenedAlike(page, base, runId, t, async (when) => {
    const users = await shown('user');
    for (const prompt of prompts) {
      expect(users.filter((u) => u.includes(prompt)).length === 1, `${when}: "${prompt}" is not shown once among ${JSON.stringify(users)}`);
    }
    const replies = (await shown('assistant')).filter((a) => a.includes('Hello from the fake model'));
    expect(replies.length === prompts.length, `${when}: ${replies.length} replies shown for ${prompts.length} prompts`);
  });
  expect(reopened.row.includes(`${prompts.length} turns`), `History shows the imported run as: ${reopened.row}`);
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
  // A fork of the run whose last reply was stopped shows that reply marked as well.
  await page.locator('[data-testid="fork-button"]').click();
  await page.waitForURL((u) => u.searchParams.get('run') !== runId, { timeout: 2 * t });
  await page.locator('[data-testid="timeline"] [data-testid="interrupted"]').first().waitFor({ timeout: 2 * t }).catch(() => {
    throw new Failure('the fork of a stopped reply lost its "interrupted" mark');
  });
}

// Sync of the imported session from the import browser while its chat is open: the notice says what it
// brought, on lines of their own, and the open chat shows the terminal's turn without a reload.
async function syncFromBrowser(page, project, sessionId, prompt, t) {
  // A mark on the page's window, gone if the page is loaded again.
  await page.evaluate(() => (window.__qdBeforeSync = true));
  const url = page.url();
  const folder = `[data-testid="folder"][data-folder="${project}"]`;
  await page.locator(folder).hover();
  await page.locator(`${folder} ~ [data-testid="folder-import"]`).click();
  await page.locator('[data-testid="import-agent-claude"]').click();
  const row = page.locator(`[data-testid="cli-session"][data-session="${sessionId}"]`);
  await row.waitFor({ timeout: 2 * t });
  await row.locator('[data-testid="cli-session-sync"]').click();
  const notice = page.locator('[data-testid="import-notice"]');
  await notice.waitFor({ timeout: 2 * t });
  const text = ((await notice.textContent()) ?? '').trim();
  expect(/^Imported [1-9]\d* new events$/m.test(text) && !text.includes('/'), `the sync says: ${JSON.stringify(text)}`);
  await page.keyboard.press('Escape');
  await page.locator('[data-testid="timeline"] [data-testid="entry"][data-kind="user"]', { hasText: prompt }).waitFor({ timeout: 2 * t }).catch(() => {
    throw new Failure('the synced turn does not show in the open chat without a reload');
  });
  expect(page.url() === url && (await page.evaluate(() => window.__qdBeforeSync === true)), 'the page was loaded again for the sync');
  return { notice: text };
}

export const step = { name: 'imported', backend: 'url', namedOnly: true, needs: 'tools', run: (c) => importedStep(c.page, c.base, c.socket, c.args, c.findings) };
