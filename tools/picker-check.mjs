#!/usr/bin/env node
// The preview window's element picker (src/platform/picker_bridge.js) in Debian's headless chromium,
// with a real pointer: the script is injected before the page's own scripts, as the window does, on a
// page served from 127.0.0.1. Checks the toolbar, the highlight and its label while picking, that the
// click on the element is swallowed (the page's own handler never sees it), the result panel, "Dismiss"
// and "Pick Again", and that "Insert to Chat" asks for the "qrl-bridge:" address carrying the element
// record: path, tag, text, attributes (an SVG element's class is null), viewport and style summary.
//
//   picker-check.mjs [--screenshot <file>]
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { launchBrowser, root } from './ui-browser-lib.mjs';

const args = process.argv.slice(2);
const screenshotAt = args[args.indexOf('--screenshot') + 1];
const PICKER = readFileSync(join(root, 'src', 'platform', 'picker_bridge.js'), 'utf8');

const PAGE = `<!doctype html><html><head><title>picker</title>
<style>.card{display:flex;gap:8px;padding:12px;margin:20px;border-radius:6px;background:#eee}</style></head>
<body>
  <section class="card  wide" id="">
    <button class="cta primary" aria-label="Buy now" role="button" name="buy">Buy &lt;now&gt; "today"</button>
    <svg class="icon" width="40" height="40"><circle cx="20" cy="20" r="10"></circle></svg>
  </section>
  <p id="own">page clicks: <span id="count">0</span></p>
  <script>document.addEventListener('click', () => { const c = document.getElementById('count'); c.textContent = String(Number(c.textContent) + 1); });</script>
</body></html>`;

class Failure extends Error {}
function expect(condition, message) {
  if (!condition) throw new Failure(message);
}

// The first address asked for that starts with `prefix`, once one is (none after `limit` ms).
async function bridgeRequest(requested, prefix, limit = 10000) {
  const end = Date.now() + limit;
  for (;;) {
    const found = requested.find((u) => u.startsWith(prefix));
    if (found || Date.now() > end) return found;
    await new Promise((r) => setTimeout(r, 20));
  }
}

const server = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(PAGE);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/page`;

const findings = {};
const browser = await launchBrowser({ width: 1024, height: 768 });
try {
  const { page } = browser;
  await page.addInitScript(PICKER);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Page.enable');
  const requested = [];
  cdp.on('Page.frameRequestedNavigation', (e) => requested.push(e.url));
  await page.goto(url);

  const toolbar = page.locator('#__qrl_toolbar');
  expect((await toolbar.textContent()).includes('Vq Ziva Preview'), 'no toolbar label');
  expect((await page.locator('#__qrl_btn_pick').textContent()) === 'Pick Element', 'no Pick Element button');
  expect(await page.evaluate(() => typeof window.__qrlPicker.activate === 'function'), 'no window.__qrlPicker');
  const padding = await page.evaluate(() => document.body.style.paddingBottom);
  expect(padding !== '' && padding !== '0px', `body padding ${padding}`);

  // Picking: the highlight follows the pointer and names the element.
  await page.click('#__qrl_btn_pick');
  expect((await page.locator('#__qrl_btn_pick').textContent()) === 'Cancel', 'the button does not read Cancel');
  expect(await page.evaluate(() => document.body.style.cursor === 'crosshair'), 'no crosshair');
  const button = page.locator('button.cta');
  await button.hover();
  await page.waitForFunction(() => document.getElementById('__qrl_label')?.textContent === 'button.cta');
  const box = await button.boundingBox();
  const overlay = await page.locator('#__qrl_overlay').boundingBox();
  expect(Math.abs(box.x - overlay.x) < 1 && Math.abs(box.width - overlay.width) < 1, 'the highlight does not cover the element');

  // A click on the element is swallowed and shows the result panel.
  await button.click();
  expect((await page.locator('#count').textContent()) === '0', "the page's own click handler saw the pick");
  const panel = page.locator('#__qrl_result');
  const panelText = await panel.textContent();
  expect(panelText.includes('button.cta') && panelText.includes('"Buy <now> "today""'), `panel: ${panelText}`);
  expect(await toolbar.isHidden(), 'the toolbar stays shown beside the panel');
  expect(
    (await page.$$eval('#__qrl_result button', (bs) => bs.map((b) => b.id))).join() === '__qrl_r_pick,__qrl_r_dismiss,__qrl_r_insert',
    'the panel buttons'
  );
  await page.click('#__qrl_r_dismiss');
  expect((await panel.count()) === 0 && (await toolbar.isVisible()), 'Dismiss did not restore the toolbar');

  // Pick Again on the SVG element, then Insert to Chat.
  await page.click('#__qrl_btn_pick');
  await page.locator('section.card').click({ position: { x: 5, y: 5 } });
  await page.click('#__qrl_r_pick');
  expect((await page.locator('#__qrl_btn_pick').textContent()) === 'Cancel', 'Pick Again did not start picking');
  await page.locator('svg circle').click();
  await page.click('#__qrl_r_insert');
  const bridge = await bridgeRequest(requested, 'qrl-bridge://element-selected#');
  expect(bridge, `no bridge navigation: ${JSON.stringify(requested)}`);
  const record = JSON.parse(decodeURIComponent(bridge.slice(bridge.indexOf('#') + 1)));
  expect(record.tagName === 'circle' && record.domPath === 'body > section.card.wide > svg > circle', `svg record ${JSON.stringify(record)}`);
  expect(record.attributes.class === null && record.attributes.id === null, `svg attributes ${JSON.stringify(record.attributes)}`);
  expect(record.url === url && record.viewport.width === 1024 && record.viewport.height === 768, 'url or viewport');
  expect(Object.keys(record).join() === 'url,viewport,domPath,tagName,textContent,attributes,outerHtmlSnippet,styleSummary', 'record keys');

  // The button's record, by picking it once more.
  requested.length = 0;
  await page.evaluate(() => window.__qrlPicker.activate());
  await button.click();
  await page.click('#__qrl_r_insert');
  const again = await bridgeRequest(requested, 'qrl-bridge:');
  expect(again, `no bridge navigation for the button: ${JSON.stringify(requested)}`);
  const second = JSON.parse(decodeURIComponent(again.split('#')[1]));
  expect(second.domPath === 'body > section.card.wide > button.cta.primary', `domPath ${second.domPath}`);
  expect(second.textContent === 'Buy <now> "today"', `text ${second.textContent}`);
  expect(
    JSON.stringify(second.attributes) === JSON.stringify({ id: null, class: 'cta primary', role: 'button', name: 'buy', ariaLabel: 'Buy now' }),
    `attributes ${JSON.stringify(second.attributes)}`
  );
  expect(second.outerHtmlSnippet.startsWith('<button class="cta primary"'), 'outer HTML');
  expect(second.styleSummary.display && !('opacity' in second.styleSummary && second.styleSummary.opacity === '0'), 'style summary');
  expect(!Object.values(second.styleSummary).some((v) => ['none', 'normal', 'auto', '0px', '0', ''].includes(v)), 'skipped style values kept');
  findings.record = second;
  if (screenshotAt) {
    await page.evaluate(() => window.__qrlPicker.activate());
    await button.hover();
    await page.screenshot({ path: screenshotAt });
  }
  findings.ok = true;
} catch (err) {
  findings.ok = false;
  findings.error = err.message;
} finally {
  await browser.close();
  server.close();
}
console.log(JSON.stringify(findings, null, 2));
process.exit(findings.ok ? 0 : 1);
