#!/usr/bin/env node
// The explorer, history, memory, release notes, teams and usage pages the way a user meets them, in
// Debian's headless chromium against a running `quillmoor-desktop --headless` on a home prepared by
// tools/ui-pages-home.py: the usage totals, heat map and trend chart of both scopes; a history search whose hit opens
// the conversation at the matched prompt, and "Load More"; a file opened in the explorer, its diff, a
// rendered Markdown file with a project image and a log too large to load; a memory file edited, kept
// through a refused switch and saved; a project opened on the start screen whose files and memory file
// open before its first run; the team's board and inbox; the release notes, the redirect of
// "/" and the error page. The content security policy must block nothing. Screenshots of every page in
// English and Chinese are kept in the artifacts folder.
//
//   ui-pages-check.mjs --url <login address> --project <folder> --artifacts <folder>
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { launchBrowser, recordRequests, requestOutcome, signInWithLink, watchPage } from './ui-browser-lib.mjs';

class Failure extends Error {}

function parseArgs(argv) {
  const args = { timeout: 30_000 };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (key === '--url') args.url = value;
    else if (key === '--project') args.project = value;
    else if (key === '--artifacts') args.artifacts = value;
    else if (key === '--timeout') args.timeout = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  if (!args.url || !args.project || !args.artifacts) throw new Error('--url, --project and --artifacts are required');
  return args;
}

function expect(condition, message) {
  if (!condition) throw new Failure(message);
}

const testid = (id) => `[data-testid="${id}"]`;

async function shot(page, args, name) {
  await page.waitForTimeout(150);
  await page.screenshot({ path: join(args.artifacts, `${name}.png`), fullPage: false });
}

async function usageStep(page, base, args, lang, findings) {
  await page.goto(`${base}/usage`);
  await page.waitForSelector(testid('usage-totals'));
  const cells = await page.locator(`${testid('usage-heatmap')} rect`).evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-level'))));
  expect(cells.length > 300, `the heat map has ${cells.length} days`);
  expect(cells.some((l) => l > 0), 'the heat map shows no active day');
  // All time, so that the corpus's older days are in the chart too.
  await page.locator('.seg button').filter({ hasText: lang === 'en' ? 'All' : '全部' }).first().click();
  await page.locator(testid('usage-metric-tokens')).click();
  await page.waitForSelector(`${testid('usage-trend')} path.line`);
  const line = await page.locator(`${testid('usage-trend')} path.line`).getAttribute('d');
  expect(line && line.split('L').length > 2, `the trend chart has no line: ${line}`);
  const models = await page.locator(`${testid('usage-models')} tbody tr`).count();
  expect(models > 0, 'the by-model table is empty');
  findings[`usage_${lang}`] = { heatDays: cells.length, models, cost: await page.locator(testid('usage-total-cost')).textContent() };
  await shot(page, args, `pages-usage-${lang}`);

  // The application's own runs: counted as runs, listed one by one, with their own heat map.
  const globalRuns = await page.locator(testid('usage-total-runs')).textContent();
  await page.locator(testid('usage-scope-app')).click();
  await page.waitForSelector(`${testid('usage-scope-app')}.on`);
  await page.waitForSelector(`${testid('usage-runs')} tbody tr`);
  await page.waitForFunction(() => !document.querySelector('[data-testid="usage-totals"]')?.classList.contains('stale'));
  const appRuns = await page.locator(`${testid('usage-runs')} tbody tr`).count();
  const appTotal = await page.locator(testid('usage-total-runs')).textContent();
  expect(Number(appTotal.replace(/[^\d]/g, '')) > 0, `the app scope counts ${appTotal} runs`);
  // Messages and sessions come only from the agents' own logs.
  expect((await page.locator(testid('usage-metric-messages')).count()) === 0, 'the app scope offers a message count');
  const appCells = await page.locator(`${testid('usage-heatmap')} rect`).evaluateAll((els) => els.filter((e) => Number(e.getAttribute('data-level')) > 0).length);
  expect(appCells > 0, 'the app scope heat map shows no active day');
  // The provider's expense records are the desktop window's alone: a browser shows no section for them.
  expect((await page.locator(testid('usage-billing')).count()) === 0, 'the browser shows an expenses section it cannot load');
  findings[`usage_app_${lang}`] = { globalRuns, appTotal, appRuns, appCells };
  await shot(page, args, `pages-usage-app-${lang}`);
  await page.locator(testid('usage-scope-global')).click();
}

// Waits until the page shows `count` history results; on a time-out the failure says which side failed
// for the `search_runs` request that `matches` picks.
async function historyResults(page, requests, count, what, matches) {
  try {
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="history-result"]').length === n, count);
  } catch {
    const shown = await page.locator(testid('history-result')).count();
    const outcome = requestOutcome(requests, 'search_runs', matches, (r) => `${r?.results?.length} results of ${r?.totalMatching}`);
    throw new Failure(`${what}: ${count} results expected, ${shown} shown; ${outcome}`);
  }
}

async function historyStep(page, base, args, requests, findings) {
  await page.goto(`${base}/history`);
  await historyResults(page, requests, 50, 'the first page', (p) => !p.filters?.query && !p.filters?.offset);
  await page.locator(testid('history-load-more')).click();
  await historyResults(page, requests, 57, '"Load More"', (p) => !p.filters?.query && p.filters?.offset === 50);
  expect((await page.locator(testid('history-load-more')).count()) === 0, '"Load More" still offered with every run shown');
  // A run whose failed turn later turns made good shows no error, and a Claude run on the agent's
  // default model names the model the agent announced.
  const madeGood = page.locator(testid('history-result')).filter({ has: page.locator('.title', { hasText: /^Stored task number 1$/ }) });
  const madeGoodText = await madeGood.textContent();
  expect((await madeGood.locator('.err').count()) === 0, `the run made good still shows an error: ${madeGoodText}`);
  expect(madeGoodText.includes('claude-sonnet-4-6'), `the Claude run names no model: ${madeGoodText}`);
  // The "Failed" filter counts and totals the failed runs only.
  await page.locator(testid('history-status')).selectOption('failed');
  await historyResults(page, requests, 1, 'the failed runs', (p) => p.filters?.statuses?.[0] === 'failed');
  await page.waitForFunction(() => document.querySelector('[data-testid="history-count"]')?.textContent === '1 run matching');
  const failedTotal = await page.locator(testid('history-total')).textContent();
  expect(failedTotal === 'Total $0.40', `the failed runs' total reads ${failedTotal}`);
  expect((await page.locator(`${testid('history-result')} .err`).textContent()) === 'model overloaded', 'the failed run shows no error');
  await page.locator(testid('history-status')).selectOption('all');
  await historyResults(page, requests, 50, 'every run again', (p) => !p.filters?.statuses && !p.filters?.offset);
  await page.locator(testid('history-search')).fill('say hi');
  await historyResults(page, requests, 2, 'the search for "say hi"', (p) => p.filters?.query === 'say hi');
  const agents = await page.locator(`${testid('history-result')} .agent`).allTextContents();
  expect(agents.includes('claude') && agents.includes('codex'), `the search missed an agent's run: ${agents}`);
  // The Claude hit knows the matched prompt's place.
  const hit = page.locator(`${testid('history-result')}[href*="scrollTo="]`).first();
  await page.waitForSelector(`${testid('history-result')}[href*="scrollTo="]`);
  const href = await hit.getAttribute('href');
  const anchor = new URL(href, base).searchParams.get('scrollTo');
  await shot(page, args, 'pages-history-en');
  await hit.click();
  await page.waitForURL((u) => u.pathname === '/chat' && u.searchParams.has('run'));
  await page.waitForSelector(`[id="${anchor}"]`);
  findings.history = { opened: href, anchor, failed: failedTotal };
}

async function raise(page, name, detail) {
  await page.evaluate(([n, d]) => window.dispatchEvent(new CustomEvent(n, { detail: d })), [name, detail]);
}

async function explorerStep(page, base, args, findings) {
  await page.goto(`${base}/explorer`);
  await page.waitForSelector(testid('explorer-empty'));
  // The page asks for a file from the sidebar's tree, so the tree is what the sidebar shows.
  await page.waitForSelector(`${testid('tab-files')}[aria-selected="true"]`);
  const main = join(args.project, 'src', 'main.py');
  await raise(page, 'qrl:explorer-file', { path: main });
  await page.waitForFunction(() => document.querySelector('[data-testid="code-editor"]')?.shadowRoot?.querySelector('.cm-content')?.textContent?.includes('hello, world'));
  // Python colouring comes from the lazily loaded language.
  await page.waitForFunction(() => !!document.querySelector('[data-testid="code-editor"]')?.shadowRoot?.querySelector('.cm-content span[class]'));
  await shot(page, args, 'pages-explorer-file-en');
  await page.locator(testid('viewer-diff')).click();
  await page.waitForSelector(testid('viewer-diff-lines'));
  const added = await page.locator(`${testid('viewer-diff-lines')} tr.add .code`).allTextContents();
  expect(added.some((t) => t.includes("print('hello, world')")), `the diff lacks the changed line: ${added}`);
  const numbers = await page.locator(`${testid('viewer-diff-lines')} tr.add .no`).allTextContents();
  expect(numbers[1] === '2', `the added line is numbered ${numbers}`);
  await shot(page, args, 'pages-explorer-diff-en');
  await page.locator(testid('viewer-close-diff')).click();
  await page.waitForSelector(testid('code-editor'));
  await raise(page, 'qrl:explorer-file', { path: join(args.project, 'build.log') });
  await page.waitForSelector(testid('viewer-too-large'));
  await raise(page, 'qrl:explorer-file', { path: join(args.project, 'README.md') });
  await page.waitForSelector(`${testid('viewer-rendered')} img[src^="data:image/png;base64,"]`);
  findings.explorer = { diffLines: added.length };
}

// A project opened on the start screen, before its first run: the explorer shows its files and the
// memory page its CLAUDE.md, which no run has made known to the server yet.
async function newProjectStep(page, base, args, findings) {
  const fresh = mkdtempSync(join(dirname(args.project), 'fresh-'));
  writeFileSync(join(fresh, 'README.md'), '# Fresh project\n');
  writeFileSync(join(fresh, 'CLAUDE.md'), '# Fresh memory\n');
  await page.goto(`${base}/chat?folder=${encodeURIComponent(fresh)}`);
  await page.waitForSelector(testid('start-screen'));
  await page.waitForFunction((f) => localStorage.getItem('qrl:project-cwd') === f, fresh);
  await page.goto(`${base}/explorer`);
  await page.waitForSelector(testid('explorer-empty'));
  await raise(page, 'qrl:explorer-file', { path: join(fresh, 'README.md') });
  await page.waitForFunction(() => document.querySelector('[data-testid="viewer-rendered"]')?.textContent?.includes('Fresh project'));
  await page.goto(`${base}/memory?file=${encodeURIComponent(join(fresh, 'CLAUDE.md'))}`);
  await page.waitForSelector(`${testid('memory-file')}.on[data-path="${join(fresh, 'CLAUDE.md')}"]`);
  await page.waitForFunction(() => document.querySelector('[data-testid="memory-rendered"]')?.textContent?.includes('Fresh memory'));
  await shot(page, args, 'pages-new-project-en');
  findings.newProject = fresh;
}

async function memoryStep(page, base, args, findings) {
  const file = join(args.project, 'CLAUDE.md');
  await page.goto(`${base}/memory`);
  await page.waitForSelector(`${testid('memory-file')}.on[data-path="${file}"]`);
  await page.waitForSelector(testid('memory-rendered'));
  await page.locator(testid('memory-edit')).click();
  const content = page.locator(testid('code-editor')).locator('.cm-content');
  await content.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('\nPrefer small commits.');
  await page.waitForSelector(testid('memory-modified'));
  // Switching away with unsaved changes asks first, in the interface's own box (never the browser's,
  // which the desktop window shows titled with the page's address); refusing keeps the file and its changes.
  const native = [];
  const onDialog = (dialog) => {
    native.push(dialog.message());
    void dialog.dismiss();
  };
  page.on('dialog', onDialog);
  await page.locator(testid('memory-file')).filter({ hasNotText: 'CLAUDE.md' }).first().click();
  const asked = (await page.locator(testid('confirm-message')).textContent())?.trim();
  expect(asked === 'You have unsaved changes. Discard them?', `no question before dropping changes: ${asked}`);
  await page.locator(testid('confirm-cancel')).click();
  await page.locator(testid('confirm-box')).waitFor({ state: 'detached' });
  expect((await page.locator(`${testid('memory-file')}.on`).getAttribute('data-path')) === file, 'the switch went ahead');
  await page.waitForSelector(testid('memory-modified'));
  await shot(page, args, 'pages-memory-en');
  await page.locator(testid('memory-save')).click();
  await page.waitForSelector(testid('memory-saved'));
  const saved = readFileSync(file, 'utf8');
  expect(saved === '# Project memory\n\nUse tabs.\n\nPrefer small commits.', `the file holds ${JSON.stringify(saved)}`);
  expect((await page.locator(testid('memory-modified')).count()) === 0, 'still marked modified after saving');
  // Leaving the page with unsaved changes: agreeing in the box goes on to where the user was going.
  await content.click();
  await page.keyboard.type(' Unsaved.');
  await page.waitForSelector(testid('memory-modified'));
  await page.locator(testid('nav-usage')).click();
  expect((await page.locator(testid('confirm-message')).textContent())?.trim() === 'You have unsaved changes. Discard them?', 'no question before leaving');
  expect(new URL(page.url()).pathname === '/memory', 'left before the answer');
  await page.locator(testid('confirm-ok')).click();
  await page.waitForURL((u) => u.pathname === '/usage');
  page.off('dialog', onDialog);
  expect(native.length === 0, `the browser's own box asked: ${native.join(' | ')}`);
  // A file named in the address opens first (a missing one empty, as new); picking another afterwards sticks.
  const global = join(dirname(args.project), '.claude', 'CLAUDE.md');
  await page.goto(`${base}/memory?file=${encodeURIComponent(global)}`);
  await page.waitForSelector(`${testid('memory-file')}.on[data-path="${global}"]`);
  await page.locator(`${testid('memory-file')}[data-path="${file}"]`).click();
  // The picked file's text on screen is the later event: a selection taken back by the address comes
  // with the updates that show it.
  await page.waitForFunction(() => document.querySelector('[data-testid="memory-rendered"]')?.textContent?.includes('Prefer small commits.'));
  expect((await page.locator(`${testid('memory-file')}.on`).getAttribute('data-path')) === file, 'the address took the selection back');
  findings.memory = { saved: true };
}

async function teamsStep(page, base, args, lang, findings) {
  await page.goto(`${base}/teams`);
  await page.waitForSelector(testid('team-members'));
  const progress = await page.locator(`${testid('tasks-in-progress')} h3`).textContent();
  expect(progress === (lang === 'en' ? 'In Progress (1)' : '进行中（1）'), `the board's first column reads ${progress}`);
  await page.waitForSelector(testid('team-inbox'));
  const inbox = await page.locator(`${testid('team-inbox')} .text`).allTextContents();
  expect(inbox[0] === (lang === 'en' ? 'completed #1' : '完成了 #1'), `the newest message reads ${inbox[0]}`);
  if (lang === 'en') {
    await page.locator(`${testid('tasks-in-progress')} .task-head`).first().click();
    await page.waitForSelector(`${testid('tasks-in-progress')} .description:has-text("Write the grammar rules")`);
  }
  findings[`teams_${lang}`] = { inbox: inbox.length };
  await shot(page, args, `pages-teams-${lang}`);
}

async function smallPagesStep(page, base, args, lang, findings) {
  await page.goto(`${base}/release-notes`);
  await page.waitForSelector(testid('release'));
  const releases = await page.locator(testid('release')).count();
  expect(releases === 2, `the release notes show ${releases} releases`);
  await shot(page, args, `pages-release-notes-${lang}`);
  // The palette reaches every page, the release notes and teams among them, and names the extensions
  // page as the sidebar does.
  for (const [id, path] of [['go-teams', '/teams'], ['go-history', '/history'], ['go-plugins', '/plugins'], ['go-release-notes', '/release-notes']]) {
    await page.keyboard.press('Control+k');
    await page.locator(testid('palette-input')).fill(id.slice(3));
    const entry = page.locator(`${testid('palette-entry')}[data-id="${id}"]`);
    await entry.waitFor();
    if (id === 'go-plugins') {
      const named = await entry.textContent();
      const sidebar = await page.locator(testid('nav-plugins')).textContent();
      expect(named.includes(sidebar.trim()), `the palette names the extensions page "${named}", the sidebar "${sidebar}"`);
    }
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.pathname === path);
  }
  await page.goto(`${base}/no-such-page`);
  await page.waitForSelector(testid('error-page'));
  const title = await page.locator(`${testid('error-page')} h1`).textContent();
  expect(title === (lang === 'en' ? 'Something went wrong' : '出错了'), `the error page reads ${title}`);
  const said = await page.locator(`${testid('error-page')} p`).textContent();
  expect(said === (lang === 'en' ? 'There is no page at this address.' : '此地址没有页面。'), `the error page says ${said}`);
  await page.locator(`${testid('error-page')} a`).click();
  await page.waitForURL((u) => u.pathname === '/chat');
  await page.goto(`${base}/`);
  await page.waitForURL((u) => u.pathname === '/chat');
  for (const agent of ['claude', 'codex']) {
    await page.goto(`${base}/config/${agent}`);
    await page.waitForSelector('h1');
  }
  findings[`small_${lang}`] = true;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  mkdirSync(args.artifacts, { recursive: true });
  const browser = await launchBrowser({ width: 1280, height: 860 });
  const findings = { csp: [], cspConsole: [], errors: [] };
  const problems = [];
  let step = 'sign-in';
  try {
    const page = browser.page;
    page.setDefaultTimeout(args.timeout);
    await watchPage(page, findings);
    const requests = recordRequests(page);
    await signInWithLink(page, args.url);
    const base = new URL(page.url()).origin;
    for (const lang of ['en', 'zh-CN']) {
      await page.evaluate(([l, p]) => {
        localStorage.setItem('qrl:locale', l);
        localStorage.setItem('qrl:project-cwd', p);
      }, [lang, args.project]);
      step = `usage (${lang})`;
      await usageStep(page, base, args, lang, findings);
      if (lang === 'en') {
        step = 'history';
        await historyStep(page, base, args, requests, findings);
        step = 'explorer';
        await explorerStep(page, base, args, findings);
        step = 'memory';
        await memoryStep(page, base, args, findings);
        step = 'new project';
        await newProjectStep(page, base, args, findings);
      } else {
        for (const name of ['history', 'explorer', 'memory']) {
          step = `${name} (${lang})`;
          await page.goto(`${base}/${name}`);
          await page.waitForSelector(testid(`${name}-page`));
          if (name === 'history') await page.waitForSelector(testid('history-result'));
          if (name === 'memory') await page.waitForSelector(testid('memory-rendered'));
          await shot(page, args, `pages-${name}-${lang}`);
        }
      }
      step = `teams (${lang})`;
      await teamsStep(page, base, args, lang, findings);
      step = `release notes, error page, redirect (${lang})`;
      await smallPagesStep(page, base, args, lang, findings);
    }
    await page.waitForTimeout(300);
  } catch (err) {
    problems.push(`${step}: ${err instanceof Failure ? err.message : String(err?.stack ?? err)}`);
    // What the page itself said, when it showed an error: a log that only says a wait timed out cannot
    // tell a failed request from an answer that was never applied.
    const alerts = await browser.page
      .locator('[role="alert"]')
      .allTextContents()
      .catch(() => []);
    if (alerts.length > 0) problems.push(`${step}: the page showed: ${alerts.join(' | ')}`);
    await browser.page.screenshot({ path: join(args.artifacts, 'pages-failure.png') }).catch(() => undefined);
  } finally {
    await browser.close();
  }
  if (findings.csp.length + findings.cspConsole.length > 0) problems.push('content security policy violations');
  if (findings.errors.length > 0) problems.push(`${findings.errors.length} page error(s)`);
  if (findings.unserved.length > 0) problems.push(`calls a browser is not served: ${[...new Set(findings.unserved)].join(', ')}`);
  console.log(JSON.stringify({ ok: problems.length === 0, problems, ...findings }));
  process.exit(problems.length === 0 ? 0 : 1);
}

await main();
