import { join } from 'node:path';
import { screenshot } from '../lib.mjs';

// The conversation so far in each theme (the theme button cycles dark, light, high contrast, system).
async function themesStep({ page, args }) {
  const t = args.timeout;
  const theme = page.locator('[data-testid="theme-toggle"]');
  await page.locator('[data-testid="timeline-scroll"]').evaluate((el) => (el.scrollTop = el.scrollHeight));
  await screenshot(page, join(args.artifacts, 'ui-chat-dark.png'));
  await theme.click();
  await page.waitForFunction(() => !document.documentElement.classList.contains('dark'), null, { timeout: t });
  await screenshot(page, join(args.artifacts, 'ui-chat-light.png'));
  await theme.click();
  await page.waitForFunction(() => document.documentElement.classList.contains('theme-high-contrast'), null, { timeout: t });
  await screenshot(page, join(args.artifacts, 'ui-chat-high-contrast.png'));
  await theme.click();
  await theme.click();
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'), null, { timeout: t });
}

// Not named: the screenshots are always taken.
export const step = { name: 'themes', internal: true, run: themesStep };
