import { LONG_WORDS } from '../../ui-fake-backend.mjs';
import { PROMPT_LONG, expect, expectedAnchors, send, shownAnchors, waitIdle } from '../lib.mjs';

// Reloading the page in the middle of a streamed reply shows the same conversation after catch-up, no
// entry twice and none missing.
async function reloadStep({ page, socket, runId, args, findings }) {
  const t = args.timeout;
  await send(page, PROMPT_LONG);
  // As soon as the reply shows; both backends stream it slowly enough to be still under way.
  await page.waitForFunction(() => (document.querySelector('[data-testid="streaming"]')?.textContent ?? '').trim() !== '', null, { timeout: t });
  const before = await shownAnchors(page);
  const streamedBefore = (await page.locator('[data-testid="streaming"]').textContent()) ?? '';
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('[data-testid="timeline"]', { timeout: t });
  await waitIdle(page, 3 * t);
  await page.waitForTimeout(300);
  const after = await shownAnchors(page);
  const expected = expectedAnchors(socket.log(runId));
  findings.reload = { before: before.length, after: after.length, expected: expected.length, streamedBefore: streamedBefore.trim().split(/\s+/).length, subscriptions: socket.sent('_subscribe') };
  // The reply was still streaming when the page went.
  expect(!streamedBefore.includes(`word${LONG_WORDS}`), 'the reply had ended before the reload');
  const doubled = after.filter((a, i) => after.indexOf(a) !== i);
  expect(doubled.length === 0, `entries shown twice after the reload: ${doubled.join(', ')}`);
  expect(JSON.stringify(after) === JSON.stringify(expected), `the conversation after the reload differs from its events:\n  shown    ${after.join(' ')}\n  expected ${expected.join(' ')}`);
  expect(before.every((a) => after.includes(a)), 'an entry shown before the reload is missing after it');
  const last = page.locator('[data-kind="assistant"]').last();
  expect((await last.textContent()).includes(`word${LONG_WORDS}`), 'the long reply is not complete after the reload');
}

export const step = { name: 'reload', run: reloadStep };
