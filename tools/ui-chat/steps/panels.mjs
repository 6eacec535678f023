import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, screenshot, waitFor } from '../lib.mjs';

// The side panels of a live Codex session: the context tab with its warning level, wall time, code
// changes and the categories of a context snapshot in their colours; the tool calls newest first,
// leading to their cards; the panel's width dragged and kept over a reload; the MCP servers of the Codex
// reply by their sign-in state and answer, with their tools; the goal's tokens and time used; a
// background task that finishes announced for a few seconds, clear of Send; an export of the chosen
// entries only; and, the session ended, the goal's Save disabled with the reason beside it. The
// context tab shows the last turn's tokens and wall time (a Codex thread's totals taken apart) next to
// the run's total cost, and after a turn reads only what the run's log gained.
async function panelsStep(page, base, backend, socket, runId, args, findings) {
  const t = args.timeout;
  const out = (findings.panels = {});
  const side = page.locator('[data-testid="side-panel"]');
  const tab = (name) => side.locator('nav button', { hasText: name }).click();
  const open = async () => {
    await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="chat"][data-phase="idle"] [data-testid="entry"]', { timeout: t });
    await page.locator('[data-testid="panel-button"]').click();
  };
  await open();

  await tab('Context');
  out.context = {
    percent: (await side.locator('[data-testid="context-percent"]').textContent()).replace(/\s+/g, ' ').trim(),
    wall: (await side.locator('[data-testid="wall-time"]').textContent()).trim(),
    changes: (await side.locator('[data-testid="code-changes"]').textContent()).replace(/\s+/g, ' ').trim(),
    cost: (await side.locator('[data-testid="total-cost"]').textContent()).trim(),
    lastTurn: await side.locator('[data-testid="last-turn"], [data-testid="last-turn-input"], [data-testid="last-turn-output"]').allTextContents(),
    byTurn: await side.locator('.turns li').allTextContents()
  };
  expect(out.context.percent === '75% High', `the context shows ${out.context.percent}`);
  // The tokens and times are the last turn's (what the thread's total grew by), next to the run's cost.
  expect(out.context.wall === '7.0 s' && out.context.cost === '$0.4200', `the wall time and cost show ${out.context.wall}, ${out.context.cost}`);
  expect(JSON.stringify(out.context.lastTurn) === JSON.stringify(['Last turn (T2)', '40000', '400']), `the last turn shows ${JSON.stringify(out.context.lastTurn)}`);
  expect(JSON.stringify(out.context.byTurn) === JSON.stringify(['T1: 150000 / 900', 'T2: 40000 / 400']), `the turns show ${JSON.stringify(out.context.byTurn)}`);
  expect(out.context.changes === '2 files +4 −1', `the code changes show ${out.context.changes}`);
  // A snapshot of the context, as the desktop's internal context turn reports it.
  const snapshot = ['Model: gpt-5.5', 'Tokens: 150k / 200k (75%)', '', '| Category | Tokens | Percentage |', '|---|---|---|',
    '| System prompt | 3k | 1.5% |', '| Messages | 140k | 70% |', '| Free space | 50k | 25% |', '| Autocompact buffer | 7k | 3.5% |'].join('\n');
  backend.live(runId, 'context-snapshot', { runId, content: snapshot, turnIndex: 1, ts: Date.now() });
  await side.locator('[data-testid="context-categories"] li').first().waitFor({ timeout: t });
  out.colours = await side.locator('[data-testid="context-categories"] li').evaluateAll((items) =>
    items.map((li) => [li.querySelector('.name').textContent.trim(), getComputedStyle(li.querySelector('.swatch')).backgroundColor])
  );
  const colour = Object.fromEntries(out.colours);
  expect(colour['System prompt'] !== colour.Messages && !/rgba\(0, 0, 0, 0\)/.test(colour.Messages), `the categories' colours: ${JSON.stringify(out.colours)}`);
  expect(colour['Free space'] === 'rgba(0, 0, 0, 0)', `the free space is drawn as ${colour['Free space']}`);
  await screenshot(page, join(args.artifacts, 'ui-chat-panel-context.png'));
  // A turn that starts and ends reads only what the log gained since the tab's reading, not the log again.
  const logReads = () => socket.sent('get_bus_events_page').filter((p) => p.id === runId);
  const readsBefore = logReads().length;
  backend.emit(runId, { type: 'run_state', state: 'running', error: null, exit_code: null });
  backend.emit(runId, { type: 'run_state', state: 'idle', error: null, exit_code: null });
  await waitFor(() => logReads().length > readsBefore, t, 'the context tab did not read the log after a turn');
  await page.waitForTimeout(300);
  out.contextRereads = logReads().slice(readsBefore).map((p) => p.since_seq);
  expect(out.contextRereads.every((since) => since > 0), `the context tab read the log from its start again: ${JSON.stringify(out.contextRereads)}`);

  await tab('Activity');
  const rows = side.locator('[data-testid="activity-row"]');
  await rows.first().waitFor({ timeout: t });
  out.activity = await rows.evaluateAll((els) => els.map((el) => `${el.dataset.tool}:${el.dataset.status}`));
  expect(JSON.stringify(out.activity) === JSON.stringify(['Bash:success', 'Edit:success', 'Write:success']), `the tool activity lists ${JSON.stringify(out.activity)}`);
  await side.locator('[data-testid="activity-row"][data-tool="Write"]').click();
  await page.locator('.jumped[data-kind="tool"]').waitFor({ timeout: t });

  // Dragged 120 px wider by its left edge, kept over a reload.
  const widthOf = () => side.evaluate((el) => Math.round(el.getBoundingClientRect().width));
  const before = await widthOf();
  const handle = await side.locator('[data-testid="side-panel-resize"]').boundingBox();
  await page.mouse.move(handle.x + 2, handle.y + 100);
  await page.mouse.down();
  await page.mouse.move(handle.x - 60, handle.y + 100, { steps: 4 });
  await page.mouse.move(handle.x - 118, handle.y + 100, { steps: 4 });
  await page.mouse.up();
  const dragged = await widthOf();
  await open();
  out.width = { before, dragged, afterReload: await widthOf(), stored: await page.evaluate(() => localStorage.getItem('qrl:toolactivity-width')) };
  expect(before === 420 && dragged === 540 && out.width.afterReload === 540 && out.width.stored === '540', `the panel's width: ${JSON.stringify(out.width)}`);

  await tab('MCP');
  const servers = side.locator('.servers li');
  await servers.first().waitFor({ timeout: t });
  out.mcp = (await servers.evaluateAll((els) => els.map((el) => `${el.querySelector('.name').textContent.trim()} ${el.querySelector('[data-testid="mcp-status"]').textContent.trim()}`)));
  expect(
    JSON.stringify(out.mcp) === JSON.stringify(['docs connected · 2 tools', 'tracker needs-auth · 0 tools', 'broken failed · 0 tools']),
    `the MCP servers show ${JSON.stringify(out.mcp)}`
  );

  await tab('Goal');
  out.goal = (await side.locator('[data-testid="goal-used"]').textContent()).replace(/\s+/g, ' ').trim();
  expect(out.goal === '1200 tokens used 2m 5s used', `the goal shows ${out.goal}`);
  await screenshot(page, join(args.artifacts, 'ui-chat-panel-goal.png'));

  // The background task finishes while the run is shown: announced, then gone by itself.
  backend.emit(runId, { type: 'task_notification', task_id: 'task-nightly', status: 'completed', data: { summary: 'Nightly build' } });
  const notice = page.getByText('Background task completed: Nightly build', { exact: true });
  await notice.waitFor({ timeout: t });
  // It lies clear of the composer's Send button.
  const over = await page.evaluate(() => {
    const a = [...document.querySelectorAll('.toast')].map((el) => el.getBoundingClientRect());
    const b = document.querySelector('[data-testid="send-button"], [data-testid="stop-button"]')?.getBoundingClientRect();
    return !b || a.some((r) => r.right > b.left && r.left < b.right && r.bottom > b.top && r.top < b.bottom);
  });
  expect(!over, 'the background task notice covers the Send button');
  await notice.waitFor({ state: 'detached', timeout: 10_000 });

  // Only the chosen entries are exported: the question and the written file, not the answer.
  await side.locator('nav .close').click();
  await page.locator('[data-testid="export-choose-button"]').click();
  const choose = page.locator('[data-testid="timeline"] [data-testid="export-choose"]');
  await choose.first().waitFor({ timeout: t });
  out.choices = await choose.count();
  await choose.nth(0).check();
  await choose.nth(1).check();
  expect((await page.locator('[data-testid="export-chosen"]').textContent()).trim() === '2 chosen', 'the chosen entries are not counted');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: t }), page.locator('[data-testid="export-chosen-button"]').click()]);
  const file = join(args.artifacts, 'chat-export-chosen.html');
  await download.saveAs(file);
  const html = readFileSync(file, 'utf8');
  out.exported = { question: html.includes('tidy the parser'), lexer: html.includes('lexer.ts'), answer: html.includes('The parser is tidy.'), bash: html.includes('npm test') };
  expect(out.exported.question && out.exported.lexer && !out.exported.answer && !out.exported.bash, `the export of the chosen entries holds ${JSON.stringify(out.exported)}`);
  expect(!/<input/i.test(html), 'the export keeps the choice boxes');
  await page.waitForSelector('[data-testid="export-choose-button"]', { timeout: t });

  // Once the session has ended, the goal's Save is disabled and says why.
  backend.emit(runId, { type: 'run_state', state: 'completed', error: null, exit_code: 0 });
  await page.waitForSelector('[data-testid="chat"][data-phase="completed"]', { timeout: t });
  await page.locator('[data-testid="panel-button"]').click();
  await tab('Goal');
  await side.locator('textarea').fill('Parser without warnings');
  const save = side.locator('[data-testid="goal-save"]');
  out.goalSave = { disabled: await save.isDisabled(), title: await save.getAttribute('title'), note: (await side.locator('[data-testid="goal-needs-session"]').textContent())?.trim() };
  expect(out.goalSave.disabled && /live session/.test(out.goalSave.title ?? '') && out.goalSave.note === out.goalSave.title, `the goal's Save without a session: ${JSON.stringify(out.goalSave)}`);
  await side.locator('nav .close').click();
}

export const step = { name: 'panels', backend: 'embedded', run: (c) => panelsStep(c.page, c.base, c.backend, c.socket, c.backend.seedPanelRun(), c.args, c.findings) };
