import { expect } from '../lib.mjs';

// Four Bash calls in a row fold into one group that counts them; opening it shows their four cards.
async function burstStep(page, base, runId, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="chat"][data-phase="completed"] [data-kind="assistant"]', { timeout: t });
  const shape = () =>
    page.$$eval('[data-testid="timeline"] [data-testid="tool-group"], [data-testid="timeline"] [data-testid="tool-card"]', (els) =>
      els.map((el) => (el.dataset.testid === 'tool-group' ? `${el.dataset.kind}:${el.dataset.count}:${el.querySelectorAll('[data-testid="entry"]').length}` : `card:${el.closest('[data-testid="tool-group"]') ? 'in' : 'out'}`))
    );
  const folded = await shape();
  await page.locator('[data-testid="tool-group"] button.head').click();
  await page.waitForSelector('[data-testid="tool-group"] [data-testid="tool-card"]', { timeout: t });
  const opened = await shape();
  findings.burst = { folded, opened };
  expect(JSON.stringify(folded) === JSON.stringify(['burst:4:4']), `four Bash calls did not fold into one group: ${JSON.stringify(folded)}`);
  expect(JSON.stringify(opened) === JSON.stringify(['burst:4:4', 'card:in', 'card:in', 'card:in', 'card:in']), `the opened group does not show its four cards: ${JSON.stringify(opened)}`);
}

export const step = { name: 'burst', backend: 'embedded', run: (c) => burstStep(c.page, c.base, c.backend.seedToolRun(['Bash', 'Bash', 'Bash', 'Bash']), c.args, c.findings) };
