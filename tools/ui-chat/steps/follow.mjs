import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { expect, projectParent, screenshot, send, waitIdle } from '../lib.mjs';

const PROMPT_PARAGRAPHS = '[[paragraphs]] write me a very long answer';

// Where the view stands: its distance from the end, and whether "Jump to latest" shows.
const viewState = (page) =>
  page.evaluate(() => {
    const el = document.querySelector('[data-testid="timeline-scroll"]');
    return { gap: Math.round(el.scrollHeight - el.scrollTop - el.clientHeight), jump: !!document.querySelector('.bottom .jump') };
  });

// Whether the last entry of a kind lies inside the view (a pixel's tolerance at each edge).
const lastInView = (page, kind) =>
  page.evaluate((k) => {
    const entries = document.querySelectorAll(`[data-testid="timeline"] [data-testid="entry"][data-kind="${k}"]`);
    const last = entries[entries.length - 1];
    const view = document.querySelector('[data-testid="timeline-scroll"]').getBoundingClientRect();
    const box = last?.getBoundingClientRect();
    return !!box && box.bottom > view.top + 1 && box.top < view.bottom - 1;
  }, kind);

// A reply of 400 paragraphs streamed fast is followed to its end (the view never stops part-way), and
// once the user has scrolled up, each message sent is in view at once, and its reply after it. While a
// reply streams, a scroll up by the user stops the following, and the view stays where the user put it.
async function followStep(page, base, args, findings) {
  const t = args.timeout;
  const project = mkdtempSync(join(projectParent(), 'qd-chat-follow-'));
  try {
    await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
    await page.waitForURL((u) => !u.searchParams.has('folder'), { timeout: t });
    // "Jump to latest" showing at any moment of the stream is the view no longer following.
    await page.evaluate(() => {
      window.__qdJumped = false;
      const observer = new MutationObserver(() => {
        if (document.querySelector('[data-testid="streaming"]') && document.querySelector('.bottom .jump')) window.__qdJumped = true;
      });
      observer.observe(document.body, { childList: true, subtree: true });
    });
    await send(page, PROMPT_PARAGRAPHS);
    await page.waitForURL((u) => !!u.searchParams.get('run'), { timeout: t });
    await page.waitForSelector('[data-testid="streaming"]', { timeout: t });
    await waitIdle(page, 6 * t);
    await page.waitForTimeout(300);
    const jumped = await page.evaluate(() => window.__qdJumped);
    const end = await viewState(page);
    findings.follow = { jumpedWhileStreaming: jumped, afterReply: end };
    expect(!jumped && end.gap < 80 && !end.jump, `the view stopped following the long reply: ${JSON.stringify(findings.follow)}`);

    // The user reads from the top, then sends two messages.
    const scroller = page.locator('[data-testid="timeline-scroll"]');
    await scroller.hover();
    await page.mouse.wheel(0, -200000);
    await page.locator('.bottom .jump').waitFor({ timeout: t });
    findings.follow.sent = [];
    for (const text of ['a first question after the long reply', 'a second question after the long reply']) {
      await send(page, text);
      await page.locator('[data-testid="entry"][data-kind="user"]', { hasText: text }).waitFor({ timeout: t });
      await page.waitForTimeout(100);
      const userShown = await lastInView(page, 'user');
      await waitIdle(page, 3 * t);
      await page.waitForTimeout(200);
      const replyShown = await lastInView(page, 'assistant');
      findings.follow.sent.push({ userShown, replyShown, ...(await viewState(page)) });
    }
    expect(findings.follow.sent.every((s) => s.userShown && s.replyShown && s.gap < 80 && !s.jump), `a message sent after scrolling up landed out of sight: ${JSON.stringify(findings.follow.sent)}`);

    // A scroll up by the user during a reply stops the following there.
    await send(page, '[[long]] another story');
    await page.waitForSelector('[data-testid="streaming"]', { timeout: t });
    await page.waitForTimeout(600);
    await scroller.hover();
    await page.mouse.wheel(0, -400);
    await page.locator('.bottom .jump').waitFor({ timeout: t });
    const held = await scroller.evaluate((el) => el.scrollTop);
    await waitIdle(page, 3 * t);
    const after = await scroller.evaluate((el) => el.scrollTop);
    findings.follow.userStop = { held, after };
    expect(Math.abs(after - held) <= 2, `the view moved after the user scrolled up: ${JSON.stringify(findings.follow.userStop)}`);
    await screenshot(page, join(args.artifacts, 'ui-chat-follow.png'));
  } finally {
    rmSync(project, { recursive: true, force: true });
  }
}

export const step = { name: 'follow', backend: 'embedded', run: (c) => followStep(c.page, c.base, c.args, c.findings) };
