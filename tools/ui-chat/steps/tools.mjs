import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Failure, expect, waitIdle, send, screenshot, waitFor } from '../lib.mjs';

// Files the composer step attaches: a one-pixel image, a tiny PDF document and a Word document.
const PNG_1PX = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

const PDF_TINY = Buffer.from('%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n');

const DOCX = new URL('../../../tests/fixtures/attachments/release-notes.docx', import.meta.url);

// Which side failed a side question: the request never sent or never answered, the answer's events
// never came or ended in an error, or they came and the page did not show the answer as done.
async function sideQuestionOutcome(page, socket) {
  const asked = socket.exchanges('side_question');
  if (asked.length === 0) return 'the page never sent side_question';
  const { reply } = asked[asked.length - 1];
  if (!reply) return 'side_question was sent, its answer never came';
  if ('error' in reply) return `side_question was refused: ${reply.error}`;
  const id = reply.result;
  const ofQuestion = (event) => socket.received(event).filter((p) => p?.btw_id === id);
  const deltas = ofQuestion('btw-delta').length;
  const errors = ofQuestion('btw-error').map((p) => p.error);
  if (errors.length > 0) return `the side question ${id} ended in an error after ${deltas} deltas: ${errors.join(' | ')}`;
  if (ofQuestion('btw-complete').length === 0) return `the side question ${id} got ${deltas} deltas and never its "btw-complete"`;
  const shown = await page.locator('[data-testid="btw-panel"]').textContent().catch(() => null);
  return `"btw-complete" of ${id} came after ${deltas} deltas, the page did not show it as done: ${shown?.trim()}`;
}

// A Codex run started from the start screen: the server makes it a live session, so the page starts
// that session with the typed message (not the one-process-per-message command),
// shows the message and goes to the run's page, where the reply arrives.
// The conversation tools on the run the journey left idle (its first turn wrote note.txt): a message
// with an image, a PDF and a Word document attached, a long pasted block and an "@" mention of the
// written file; a side question answered beside the conversation; the agent's own "/compact"; the repeat
// loop for two iterations; the rewind to before the file was written, previewed first; a fork; and the
// conversation exported as HTML.
async function toolsStep(page, base, socket, args, findings) {
  const t = args.timeout;
  const runId = findings.runId;
  const note = join(findings.project, 'note.txt');
  const out = (findings.tools = {});
  const input = page.locator('[data-testid="prompt-input"]');
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  await waitIdle(page, t);

  // Attachments, a paste block and a mention, sent as one message.
  await page.setInputFiles('[data-testid="composer"] input[type="file"]', [
    { name: 'dot.png', mimeType: 'image/png', buffer: PNG_1PX },
    { name: 'brief.pdf', mimeType: 'application/pdf', buffer: PDF_TINY },
    { name: 'release-notes.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', buffer: readFileSync(DOCX) }
  ]);
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="composer"] .chip').length === 3, null, { timeout: t });
  const block = Array.from({ length: 8 }, (_, i) => `pasted line ${i + 1}`).join('\n');
  await input.focus();
  await page.evaluate((text) => {
    const data = new DataTransfer();
    data.setData('text/plain', text);
    document.querySelector('[data-testid="prompt-input"]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, block);
  await page.waitForSelector('[data-testid="paste-block"]', { timeout: t });
  expect((await input.inputValue()).startsWith('[Pasted #1 · '), `the paste left no token: ${await input.inputValue()}`);
  await input.press('End');
  await page.keyboard.type(' then read @no');
  await page.waitForSelector('[data-testid="mention-menu"]', { timeout: t });
  await page.keyboard.press('Tab');
  expect((await input.inputValue()).includes('@note.txt '), `the mention was not completed: ${await input.inputValue()}`);
  await screenshot(page, join(args.artifacts, 'ui-chat-composer-attachments.png'));
  const before = socket.sent('send_session_message').length;
  await input.press('Enter');
  await waitFor(() => socket.sent('send_session_message').length > before, t, 'the message with attachments was not sent');
  const sent = socket.sent('send_session_message').at(-1);
  out.attachments = (sent.attachments ?? []).map((a) => `${a.filename}:${a.media_type}`);
  expect(out.attachments.join(',') === 'dot.png:image/png,brief.pdf:application/pdf', `attachments sent: ${out.attachments}`);
  for (const part of ['Bump the version to 4.2 and tag it.', 'pasted line 8', '@note.txt', 'release-notes.docx']) {
    expect(sent.message.includes(part), `the message lacks "${part}": ${sent.message}`);
  }
  await waitIdle(page, 3 * t);
  // The sent image shows as a thumbnail in the message, once the agent has taken the message too.
  const thumbnail = page.locator('[data-testid="entry"][data-kind="user"] [data-testid="attachment-thumbnail"]').last();
  await thumbnail.waitFor({ timeout: t });
  out.thumbnail = await thumbnail.evaluate((img) => ({ alt: img.alt, width: img.naturalWidth, src: img.src.slice(0, 22) }));
  expect(out.thumbnail.alt === 'dot.png' && out.thumbnail.width === 1 && out.thumbnail.src === 'data:image/png;base64,', `the image's thumbnail: ${JSON.stringify(out.thumbnail)}`);

  // A side question: its answer streams beside the conversation, which stays as it was.
  const userEntries = () => page.locator('[data-testid="timeline"] [data-testid="entry"][data-kind="user"]').count();
  const users = await userEntries();
  await send(page, '/btw what did you just write?');
  try {
    await page.waitForSelector('[data-testid="btw-done"]', { timeout: 4 * t });
  } catch {
    throw new Failure(`the side question's answer did not show as done: ${await sideQuestionOutcome(page, socket)}`);
  }
  out.btw = (await page.locator('[data-testid="btw-panel"]').textContent())?.trim();
  expect(out.btw.includes('Hello from the fake model'), `the side question's answer: ${out.btw}`);
  expect(socket.sent('side_question').length === 1, 'side_question was not called once');
  expect((await userEntries()) === users, 'the side question was added to the conversation');
  expect((await page.locator('[data-testid="timeline"]', { hasText: 'what did you just write?' }).count()) === 0, 'the conversation shows the side question');
  await screenshot(page, join(args.artifacts, 'ui-chat-btw.png'));
  await page.locator('[data-testid="btw-panel"] button').click();

  // The agent's own /compact goes to the session; the turn ends.
  await send(page, '/compact');
  await waitFor(() => socket.sent('send_session_message').some((m) => m.message === '/compact'), t, '/compact was not sent to the session');
  await waitFor(() => {
    const log = socket.log(runId);
    const taken = log.findIndex((e) => e.type === 'user_message' && e.text === '/compact');
    return taken >= 0 && log.slice(taken).some((e) => e.type === 'run_state' && e.state === 'idle');
  }, 4 * t, 'the /compact turn did not end');
  await waitIdle(page, t);

  // The repeat loop, two iterations.
  await send(page, '/ralph say hello again --max-iterations 2');
  await waitFor(() => socket.sent('start_ralph_loop').length === 1, t, 'start_ralph_loop was not called');
  out.ralph = socket.sent('start_ralph_loop')[0];
  expect(out.ralph.run_id === runId && out.ralph.prompt === 'say hello again' && out.ralph.max_iterations === 2 && out.ralph.completion_promise === null, `start_ralph_loop: ${JSON.stringify(out.ralph)}`);
  await page.getByText(/Ralph Loop completed/).first().waitFor({ timeout: 8 * t });
  await waitIdle(page, 4 * t);

  // Rewind to before the first message: the preview lists the written file, the rewind removes it.
  expect(existsSync(note), 'note.txt is missing before the rewind');
  await send(page, '/rewind');
  await page.waitForSelector('[data-testid="rewind-dialog"]', { timeout: t });
  await page.locator('[data-testid="rewind-target"]').first().click();
  await page.waitForSelector('[data-testid="rewind-files"], [data-testid="rewind-note"], [data-testid="rewind-error"]', { timeout: 2 * t });
  out.rewindPreview = (await page.locator('[data-testid="rewind-dialog"]').textContent())?.trim();
  await screenshot(page, join(args.artifacts, 'ui-chat-rewind-preview.png'));
  expect((await page.locator('[data-testid="rewind-files"]').count()) === 1 && out.rewindPreview.includes('note.txt'), `the rewind preview: ${out.rewindPreview}`);
  const dryRuns = socket.sent('send_session_control').filter((c) => c.subtype === 'rewind_files');
  expect(dryRuns.length === 1 && dryRuns[0].params?.dry_run === true, `the preview was not a dry run: ${JSON.stringify(dryRuns)}`);
  await page.locator('[data-testid="rewind-confirm"]').click();
  await page.locator('[data-testid="entry"][data-kind="separator"]', { hasText: 'Rewound' }).first().waitFor({ timeout: 2 * t });
  const rewinds = socket.sent('send_session_control').filter((c) => c.subtype === 'rewind_files');
  expect(rewinds.length === 2 && rewinds[1].params?.dry_run === undefined, `the rewind: ${JSON.stringify(rewinds)}`);
  out.noteAfterRewind = existsSync(note);
  expect(!out.noteAfterRewind, 'note.txt is still there after the rewind');

  // The conversation as one HTML file, downloaded by the browser.
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: t }), page.locator('[data-testid="export-button"]').click()]);
  const exported = join(args.artifacts, 'chat-export.html');
  await download.saveAs(exported);
  const html = readFileSync(exported, 'utf8');
  out.exportName = download.suggestedFilename();
  expect(/^quillmoor-.+-\d{4}-\d{2}-\d{2}-\d{4}\.html$/.test(out.exportName), `export file name ${out.exportName}`);
  expect(html.includes('Hello from the fake model') && html.includes('<style>'), 'the export lacks the conversation or its styles');
  expect(!/<script|<button|<textarea/i.test(html), 'the export keeps scripts or controls');

  // A fork: a new run whose page names its parent.
  await page.locator('[data-testid="fork-button"]').click();
  await page.waitForURL((u) => !!u.searchParams.get('run') && u.searchParams.get('run') !== runId, { timeout: 6 * t });
  out.fork = new URL(page.url()).searchParams.get('run');
  expect(socket.sent('fork_session').length === 1 && socket.sent('fork_session')[0].run_id === runId, 'fork_session was not called for the run');
  await page.getByText('This session was forked from a previous conversation.').waitFor({ timeout: t });
  // Unnamed, it is titled as a fork, not as a second copy of its parent.
  out.forkTitle = ((await page.locator('[data-testid="status-bar"] .name').textContent()) ?? '').trim();
  expect(out.forkTitle.startsWith('Fork: '), `the fork is titled ${JSON.stringify(out.forkTitle)}`);
  await screenshot(page, join(args.artifacts, 'ui-chat-forked.png'));

  // The fork goes on like any run: its first message starts its session on the branched conversation,
  // and the reply arrives.
  const replies = await page.locator('[data-testid="timeline"] [data-testid="entry"][data-kind="assistant"]').count();
  await send(page, 'and in the fork?');
  await waitFor(() => socket.sent('start_session').some((p) => p.run_id === out.fork), t, 'the fork\'s first message did not start its session');
  out.forkStart = socket.sent('start_session').filter((p) => p.run_id === out.fork);
  expect(out.forkStart.length === 1 && out.forkStart[0].mode === 'resume' && out.forkStart[0].initial_message === 'and in the fork?', `start_session of the fork: ${JSON.stringify(out.forkStart)}`);
  await page.waitForFunction(
    (n) => document.querySelectorAll('[data-testid="timeline"] [data-testid="entry"][data-kind="assistant"]').length > n,
    replies,
    { timeout: 3 * t }
  );
  await waitIdle(page, 3 * t);
  expect((await page.locator('[data-testid="run-error"]').count()) === 0, `the fork shows an error: ${await page.locator('[data-testid="run-error"]').first().textContent().catch(() => '')}`);
}

export const step = { name: 'tools', backend: 'url', run: (c) => toolsStep(c.page, c.base, c.socket, c.args, c.findings) };
