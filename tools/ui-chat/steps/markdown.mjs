import { PROMPT_MARKDOWN, expect, recordStream, send, takeStreamRecord, waitIdle } from '../lib.mjs';

// A Markdown reply that tries to run scripts runs none, and grows in place while it streams: its top
// never moves, and the finished message takes its place exactly.
async function markdownStep({ page, args, findings }) {
  const t = args.timeout;
  await recordStream(page);
  await send(page, PROMPT_MARKDOWN);
  await page.waitForSelector('[data-testid="chat"][data-phase="running"]', { timeout: t });
  await waitIdle(page, t);
  const { tops } = await takeStreamRecord(page);
  const finalTop = await page.evaluate(() => {
    const entries = document.querySelectorAll('[data-testid="timeline"] [data-kind="assistant"]');
    const timeline = document.querySelector('[data-testid="timeline"]');
    return Math.round(entries[entries.length - 1].getBoundingClientRect().top - timeline.getBoundingClientRect().top);
  });
  findings.streamTops = { samples: tops.length, distinct: [...new Set(tops)], final: finalTop };
  expect(tops.length > 2 && tops.every((top) => top === finalTop), `the streamed reply moved: ${JSON.stringify(findings.streamTops)}`);
  const reply = page.locator('[data-kind="assistant"]').last();
  await reply.locator('.hljs-keyword').first().waitFor({ timeout: t });
  findings.markdown = await page.evaluate(() => ({
    ran: (window).__qdXss ?? null,
    scripts: document.querySelectorAll('[data-testid="timeline"] script').length,
    handlers: document.querySelectorAll('[data-testid="timeline"] [onerror], [data-testid="timeline"] [onclick]').length,
    inlineStyles: document.querySelectorAll('[data-testid="timeline"] .md [style]').length,
    table: document.querySelectorAll('[data-testid="timeline"] .md table').length
  }));
  const m = findings.markdown;
  expect(m.ran === null && m.scripts === 0 && m.handlers === 0 && m.inlineStyles === 0, `a script of a reply could run: ${JSON.stringify(m)}`);
  expect(m.table === 1, 'the Markdown table was not rendered');
}

export const step = { name: 'markdown', run: markdownStep };
