#!/usr/bin/env node
// Renders the application icon (src/platform/icons/icon.svg) to the PNG sizes the window and the tray
// use, in Debian's chromium. The PNGs are committed: run this after changing the drawing.
//   node tools/render-icon.mjs
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, root } from './ui-browser-lib.mjs';

const dir = join(root, 'src', 'platform', 'icons');
const svg = readFileSync(join(dir, 'icon.svg'), 'utf8');
const sizes = { '32x32.png': 32, '128x128.png': 128 };
const browser = await launchBrowser({ width: 128, height: 128 });
try {
  const page = browser.page;
  for (const [name, size] of Object.entries(sizes)) {
    await page.setViewportSize({ width: size, height: size });
    const image = `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
    await page.setContent(`<html><body style="margin:0;background:transparent"><img src="${image}" width="${size}" height="${size}"></body></html>`);
    await page.locator('img').screenshot({ path: join(dir, name), omitBackground: true });
  }
} finally {
  await browser.close();
}
