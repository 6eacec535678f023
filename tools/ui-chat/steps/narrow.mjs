import { join } from 'node:path';
import { expect, send, screenshot } from '../lib.mjs';

// At 700 px wide, the start screen and a run's page fit: the sidebar is folded away, nothing sticks out
// of the window, the composer's toolbar, its Send button last, lies within the composer, and its
// placeholder shows whole. The Session panel opened there lies above the conversation: it covers neither
// the conversation nor the composer, whose Send button can still be clicked.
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
      // The placeholder's height, laid out like the field's text, against the field's room for it.
      const field = document.querySelector('[data-testid="prompt-input"]');
      const style = getComputedStyle(field);
      const probe = document.createElement('div');
      for (const key of ['fontFamily', 'fontSize', 'lineHeight', 'letterSpacing', 'paddingLeft', 'paddingRight', 'boxSizing']) probe.style[key] = style[key];
      Object.assign(probe.style, { position: 'absolute', visibility: 'hidden', whiteSpace: 'pre-wrap', overflowWrap: 'break-word', width: `${field.clientWidth}px` });
      probe.textContent = field.placeholder;
      document.body.append(probe);
      const placeholder = [Math.round(probe.getBoundingClientRect().height), field.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) + 1];
      probe.remove();
      return {
        sidebar: !!document.querySelector('[data-testid="sidebar"]'),
        placeholder,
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
    expect(!f.sidebar, `${where}: the sidebar stays open at 700 px`);
    expect(f.placeholder[0] <= f.placeholder[1], `${where}: the placeholder is cut: ${JSON.stringify(f)}`);
  };
  try {
    await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="start-screen"] [data-testid="composer"]', { timeout: t });
    const startEmpty = await fits();
    await page.locator('[data-testid="prompt-input"]').fill('a message long enough to enable the Send button');
    const start = await fits();
    await screenshot(page, join(args.artifacts, 'ui-chat-start-700.png'));
    await page.goto(`${base}/chat?run=${encodeURIComponent(runId)}`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="timeline"] [data-testid="entry"]', { timeout: t });
    const runEmpty = await fits();
    await page.locator('[data-testid="prompt-input"]').fill('a reply');
    const run = await fits();
    await screenshot(page, join(args.artifacts, 'ui-chat-700.png'));
    await page.locator('[data-testid="panel-button"]').click();
    await page.waitForSelector('[data-testid="side-panel"]', { timeout: t });
    const panel = await page.evaluate(() => {
      const side = document.querySelector('[data-testid="side-panel"]').getBoundingClientRect();
      const covered = [];
      for (const sel of ['[data-testid="timeline-scroll"]', '[data-testid="composer"]', '[data-testid="send-button"]']) {
        const b = document.querySelector(sel)?.getBoundingClientRect();
        if (!b || (b.right > side.left + 0.5 && b.left < side.right - 0.5 && b.bottom > side.top + 0.5 && b.top < side.bottom - 0.5)) covered.push(sel);
      }
      const send = document.querySelector('[data-testid="send-button"]').getBoundingClientRect();
      const hit = document.elementFromPoint(send.left + send.width / 2, send.top + send.height / 2);
      const scroll = document.querySelector('[data-testid="timeline-scroll"]').getBoundingClientRect();
      return { covered, sendReachable: !!hit?.closest('[data-testid="send-button"]'), conversationHeight: Math.round(scroll.height) };
    });
    await screenshot(page, join(args.artifacts, 'ui-chat-700-panel.png'));
    await page.locator('[data-testid="side-panel"] nav .close').click();
    findings.narrow = { startEmpty, start, runEmpty, run, panel };
    judge('start screen', startEmpty);
    judge('start screen', start);
    judge('run page', runEmpty);
    judge('run page', run);
    expect(panel.covered.length === 0 && panel.sendReachable && panel.conversationHeight >= 120, `the Session panel at 700 px: ${JSON.stringify(panel)}`);
  } finally {
    await page.setViewportSize(size);
  }
}

export const step = { name: 'narrow', run: (c) => narrowStep(c.page, c.base, c.findings.runId, c.args, c.findings) };
