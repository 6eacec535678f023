import { execFile } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Failure, expect, waitIdle, send, waitFor, settledAnchors, reopenedAlike, importFromBrowser, stopMarksTheTurn } from '../lib.mjs';

// A session the real `claude` held in a terminal in the project, imported from the import browser and
// continued twice on the page; then left, reopened from History and reloaded (each reopening syncs it
// with the CLI's transcript, which now holds the continued turns too): it loads, every prompt and reply
// shows once, and History counts three turns.
async function importedStep(page, base, socket, args, findings) {
  const t = args.timeout;
  const project = findings.project;
  const sessionId = randomUUID();
  const prompts = ['say hi from the terminal', 'go on once', 'go on twice'];
  await new Promise((done, fail) =>
    execFile(
      process.env.QD_REAL_CLAUDE,
      ['-p', prompts[0], '--session-id', sessionId],
      { cwd: project, timeout: 4 * t, env: { ...process.env, ANTHROPIC_BASE_URL: args.modelUrl, ANTHROPIC_API_KEY: 'dummy' } },
      (err) => (err ? fail(new Failure(`claude in the terminal failed: ${err.message}`)) : done())
    )
  );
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
  const shown = (kind) => page.$$eval(`[data-testid="timeline"] [data-testid="entry"][data-kind="${kind}"]`, (els) => els.map((el) => el.textContent.trim()));
  const reopened = await reopenedAlike(page, base, runId, t, async (when) => {
    const users = await shown('user');
    for (const prompt of prompts) {
      expect(users.filter((u) => u.includes(prompt)).length === 1, `${when}: "${prompt}" is not shown once among ${JSON.stringify(users)}`);
    }
    const replies = (await shown('assistant')).filter((a) => a.includes('Hello from the fake model'));
    expect(replies.length === prompts.length, `${when}: ${replies.length} replies shown for ${prompts.length} prompts`);
  });
  expect(reopened.row.includes('3 turns'), `History shows the imported run as: ${reopened.row}`);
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
}

export const step = { name: 'imported', backend: 'url', namedOnly: true, needs: 'tools', run: (c) => importedStep(c.page, c.base, c.socket, c.args, c.findings) };
