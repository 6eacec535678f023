import { join } from 'node:path';
import { expect, screenshot } from '../lib.mjs';

// The files panel of a run whose tools read, wrote and edited files: each operation in order, and a click
// brings its tool's card into view although it was older than the entries first rendered.
async function filesStep(page, base, runId, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="chat"][data-phase="completed"] [data-testid="entry"]', { timeout: t });
  await page.locator('[data-testid="panel-button"]').click();
  await page.locator('[data-testid="side-panel"] nav button', { hasText: 'Files' }).click();
  await page.waitForSelector('[data-testid="files-panel"]', { timeout: t });
  // The open panel lies beside the conversation: it covers neither the timeline nor the composer's
  // Send button nor the buttons of the bar above.
  const covered = await page.evaluate(() => {
    const side = document.querySelector('[data-testid="side-panel"]').getBoundingClientRect();
    const out = [];
    for (const sel of ['[data-testid="timeline"]', '[data-testid="send-button"]', '[data-testid="export-button"]', '[data-testid="panel-button"]']) {
      const el = document.querySelector(sel);
      if (!el) {
        out.push(`${sel} missing`);
        continue;
      }
      const b = el.getBoundingClientRect();
      if (b.right > side.left + 0.5 && b.left < side.right - 0.5 && b.bottom > side.top && b.top < side.bottom) out.push(sel);
    }
    return out;
  });
  findings.files = { covered };
  expect(covered.length === 0, `the side panel covers ${covered.join(', ')}`);
  const ops = await page.locator('[data-testid="file-op"]').evaluateAll((els) => els.map((el) => `${el.dataset.action} ${el.querySelector('.path')?.textContent}`));
  findings.files = { ...findings.files, ops };
  expect(JSON.stringify(ops) === JSON.stringify(['read src/parser.ts', 'edit src/parser.ts', 'write src/parser.test.ts']), `the files panel lists ${JSON.stringify(ops)}`);
  expect((await page.locator('[data-testid="tool-card"][data-tool="Write"]').count()) === 0, 'the first tool calls were rendered at once');
  await page.locator('[data-testid="file-op"]').nth(2).click();
  const card = page.locator('[data-testid="tool-card"][data-tool="Write"]');
  await card.waitFor({ timeout: t });
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid="tool-card"][data-tool="Write"]');
    const box = el?.getBoundingClientRect();
    return !!box && box.top >= 0 && box.bottom <= window.innerHeight;
  }, null, { timeout: t });
  await screenshot(page, join(args.artifacts, 'ui-chat-files-panel.png'));
}

export const step = { name: 'files', backend: 'embedded', run: (c) => filesStep(c.page, c.base, c.backend.seedFileRun(), c.args, c.findings) };
