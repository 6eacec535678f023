import { join } from 'node:path';
import { expect, send, screenshot } from '../lib.mjs';

// At 700 px wide, the start screen and a run's page fit: nothing sticks out of the window, and the
// composer's toolbar, its Send button last, lies within the composer.
async function narrowStep(page, base, runId, args, findings) {
  const t = args.timeout;
  const size = page.viewportSize();
  await page.setViewportSize({ width: 700, height: 820 });
  const fits = () =>
    page.evaluate(() => {
      const box = (sel) => document.querySelector(sel)?.getBoundingClientRect() ?? null;
      const composer = box('[data-testid="composer"]');
      const send = box('[data-testid="send-button"], [data-testid="stop-button"]');
      const sticking = [...document.querySelectorAll('[data-testid="composer"] *, [data-testid="chat"] *')]
        .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1 && el.getClientRects().length > 0)
        .map((el) => el.dataset.testid ?? el.className ?? el.tagName);
      return {
        pageWidth: document.documentElement.scrollWidth,
        window: window.innerWidth,
        composer: composer && [Math.round(composer.left), Math.round(composer.right)],
        send: send && [Math.round(send.left), Math.round(send.right)],
        sticking: sticking.slice(0, 5)
      };
    });
  const judge = (where, f) => {
    expect(f.composer && f.send, `${where}: no composer or Send button`);
    expect(f.send[1] <= f.composer[1] + 1 && f.send[0] >= f.composer[0], `${where}: the Send button lies outside the composer: ${JSON.stringify(f)}`);
    expect(f.pageWidth <= f.window && f.sticking.length === 0, `${where}: the page is wider than the window: ${JSON.stringify(f)}`);
  };
  try {
    await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="start-screen"] [data-testid="composer"]', { timeout: t });
    await page.locator('[data-testid="prompt-input"]').fill('a message long enough to enable the Send button');
    const start = await fits();
    await screenshot(page, join(args.artifacts, 'ui-chat-start-700.png'));
    await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="timeline"] [data-testid="entry"]', { timeout: t });
    await page.locator('[data-testid="prompt-input"]').fill('a reply');
    const run = await fits();
    await screenshot(page, join(args.artifacts, 'ui-chat-700.png'));
    findings.narrow = { start, run };
    judge('start screen', start);
    judge('run page', run);
  } finally {
    await page.setViewportSize(size);
  }
}

export const step = { name: 'narrow', run: (c) => narrowStep(c.page, c.base, c.findings.runId, c.args, c.findings) };
