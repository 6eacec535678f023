import { expect } from '../lib.mjs';

// A conversation of 250 entries shows its newest 100; reaching the top shows 100 more, then the
// rest, each time without moving what was on screen.
async function windowStep(page, base, runId, args, findings) {
  const t = args.timeout;
  const count = () => page.$$eval('[data-testid="timeline"] [data-testid="entry"]', (els) => els.length);
  await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="chat"][data-phase="completed"] [data-testid="entry"]', { timeout: t });
  await page.waitForTimeout(300);
  const counts = [await count()];
  for (let i = 0; i < 3; i++) {
    const before = counts[counts.length - 1];
    const firstShown = await page.$eval('[data-testid="timeline"] [data-testid="entry"]', (el) => el.id);
    await page.locator('[data-testid="timeline-scroll"]').evaluate((el) => (el.scrollTop = 0));
    if (before < 250) await page.waitForFunction((n) => document.querySelectorAll('[data-testid="timeline"] [data-testid="entry"]').length > n, before, { timeout: t });
    else await page.waitForTimeout(400);
    counts.push(await count());
    if (counts[counts.length - 1] > before) {
      // The entry that was at the top stays where the user was looking.
      const top = await page.evaluate((id) => {
        const el = document.getElementById(id);
        const scroller = document.querySelector('[data-testid="timeline-scroll"]');
        return Math.round(el.getBoundingClientRect().top - scroller.getBoundingClientRect().top);
      }, firstShown);
      expect(top >= -5 && top < 200, `revealing older entries moved the view: the former first entry is at ${top}px`);
    }
  }
  findings.window = counts;
  expect(JSON.stringify(counts) === JSON.stringify([100, 200, 250, 250]), `the window of a 250-entry conversation showed ${counts.join(', ')} entries`);
}

export const step = { name: 'window', backend: 'embedded', run: (c) => windowStep(c.page, c.base, c.backend.seedRun(250), c.args, c.findings) };
