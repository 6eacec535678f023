#!/usr/bin/env node
// Drives the application frame the way a user does, against a running `quillmoor-desktop --headless`
// on a home prepared by tools/ui-shell-home.mjs: the first-start setup wizard walked to the end (the
// start screen's sign-in picker then shows the provider saved there), every
// page of the sidebar, the conversations grouped by folder (a folder once pinned but without runs not
// listed, nor a removed one), a search, a conversation opened, the teams, files, git and memory of a project (a
// file picked opens in the explorer and stays highlighted; a project on an SSH host shows no local
// files), three palette commands (the about box among them), the working folder browsed from the palette
// (an empty folder chosen is listed only while it is the project), the files, git view and explorer of
// an open chat's own project whatever folder was chosen (over a reload, and in a fresh browser that
// opens the chat by its address), a shortcut changed (kept over a reload) and reset, a Claude CLI session
// imported and opened, the keyboard alone, and the layout at 900×600 and at phone width (where a pick
// in the sidebar closes it). Screenshots of
// the states in both languages and the three themes go to the artifacts folder.
//
//   ui-shell-check.mjs --url <login address> --seed <seed.json> --artifacts <folder> [--timeout ms]
// Prints one JSON line with the findings; exits 0 when every expectation holds.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { launchBrowser, watchPage } from './ui-browser-lib.mjs';

function parseArgs(argv) {
  const args = { timeout: 20_000 };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (key === '--url') args.url = value;
    else if (key === '--seed') args.seed = JSON.parse(readFileSync(value, 'utf8'));
    else if (key === '--artifacts') args.artifacts = value;
    else if (key === '--timeout') args.timeout = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  if (!args.url || !args.seed || !args.artifacts) throw new Error('--url, --seed and --artifacts are required');
  return args;
}

const args = parseArgs(process.argv.slice(2));
const t = args.timeout;
const findings = { steps: [], csp: [], cspConsole: [], errors: [] };
const expect = (ok, what) => {
  if (!ok) throw new Error(what);
};
const step = (name) => findings.steps.push(name);
const testid = (id) => `[data-testid="${id}"]`;

async function shot(page, name) {
  await page.waitForTimeout(150);
  await page.screenshot({ path: join(args.artifacts, `${name}.png`) });
}

async function paletteRun(page, text, id) {
  await page.keyboard.press('Control+k');
  await page.locator(testid('palette-input')).waitFor({ timeout: t });
  await page.locator(testid('palette-input')).fill(text);
  await page.locator(`${testid('palette-entry')}[data-id="${id}"]`).waitFor({ timeout: t });
  await page.keyboard.press('Enter');
  await page.locator(testid('palette')).waitFor({ state: 'detached', timeout: t });
}

async function wizard(page) {
  await page.locator(testid('setup-wizard')).waitFor({ timeout: t });
  await shot(page, 'wizard-agent');
  await page.locator(testid('wizard-agent-claude')).click();
  // The fake claude on PATH is found and not signed in.
  await page.locator(testid('wizard-step-auth')).waitFor({ timeout: t });
  await shot(page, 'wizard-auth');
  await page.locator(testid('wizard-api-key')).click();
  await page.locator(testid('wizard-provider')).selectOption('custom');
  await page.locator(testid('wizard-key')).fill('sk-test-key');
  await page.locator(testid('wizard-base-url')).fill('http://127.0.0.1:9/');
  await shot(page, 'wizard-api-key');
  await page.locator(testid('wizard-save-key')).click();
  await page.locator(testid('wizard-done')).waitFor({ timeout: t });
  await shot(page, 'wizard-done');
  await page.locator(testid('wizard-start')).click();
  await page.locator(testid('setup-wizard')).waitFor({ state: 'detached', timeout: t });
  // The start screen under the wizard signs the next session in the way just chosen.
  await page
    .waitForFunction(() => /^api:custom-/.test(document.querySelector('[data-testid="auth-select"]')?.value ?? ''), null, { timeout: t })
    .catch(() => undefined);
  findings.pickerAfterWizard = await page.evaluate(() => {
    const picker = document.querySelector('[data-testid="auth-select"]');
    return picker ? { value: picker.value, shown: picker.selectedOptions[0]?.textContent?.trim() ?? null } : null;
  });
  expect(/^api:custom-/.test(findings.pickerAfterWizard?.value ?? '') && findings.pickerAfterWizard.shown === 'Custom', `after the wizard the sign-in picker shows ${JSON.stringify(findings.pickerAfterWizard)}`);
  await shot(page, 'wizard-after-picker');
  step('wizard');
}

async function folderNames(page) {
  return page.locator(testid('folder')).evaluateAll((els) => els.map((e) => e.getAttribute('data-folder')));
}

async function sidebar(page) {
  const { alpha, beta, gone, pinned } = args.seed.folders;
  await page.locator(testid('runs')).waitFor({ timeout: t });
  const folders = await folderNames(page);
  findings.folders = folders;
  expect(folders.includes(alpha) && folders.includes(beta), `missing folders: ${JSON.stringify(folders)}`);
  expect(!folders.includes(gone), 'a removed folder is listed');
  expect(!folders.includes(pinned), 'a folder without chats that is not the project is listed');
  expect(folders.at(-1) === '', 'the runs without a folder are not last');
  // The alpha folder holds one conversation of two runs (titled by the newer name) and one of its own.
  const alphaToggle = page.locator(`${testid('folder')}[data-folder="${alpha}"]`);
  if ((await alphaToggle.getAttribute('aria-expanded')) !== 'true') await alphaToggle.click();
  const session = page.locator(`${testid('conversation')}[data-run="${args.seed.runs.alphaResumed}"]`);
  await session.waitFor({ timeout: t });
  expect((await session.textContent()).includes('Alpha login form'), 'the session is not titled by its newest name');
  expect((await page.locator(`${testid('conversation')}[data-run="${args.seed.runs.alphaFirst}"]`).count()) === 0, 'a resumed session is listed twice');
  await shot(page, 'sidebar-chats');
  step('sidebar grouping');

  // Search: the list narrows as one types, then the messages that match show marked.
  await page.locator(testid('chat-search')).fill('zebra');
  await page.locator(`${testid('conversation')}[data-run="${args.seed.runs.alphaSolo}"]`).waitFor({ timeout: t });
  expect((await page.locator(testid('conversation')).count()) === 1, 'the filter kept other conversations');
  await page.locator(`${testid('search-hit')} mark`).first().waitFor({ timeout: t });
  await shot(page, 'sidebar-search');
  await page.locator(testid('chat-search')).fill('');
  await page.locator(testid('search-results')).waitFor({ state: 'detached', timeout: t });
  step('search');

  // Opening a conversation.
  await session.click();
  await page.waitForURL((u) => u.searchParams.get('run') === args.seed.runs.alphaResumed, { timeout: t });
  await page.locator(testid('timeline')).waitFor({ timeout: t });
  step('open conversation');

  // Every page of the sidebar.
  for (const [id, path] of [['explorer', '/explorer'], ['plugins', '/plugins'], ['memory', '/memory'], ['usage', '/usage'], ['history', '/history'], ['settings', '/settings'], ['chat', '/chat']]) {
    await page.locator(testid(`nav-${id}`)).click();
    await page.waitForURL((u) => u.pathname === path, { timeout: t });
    // A page that is not built in yet loads afresh (the router knows no route for it).
    await page.locator(`${testid(`nav-${id}`)}[aria-current="page"]`).waitFor({ timeout: t });
  }
  step('navigation');

  // The teams tab, then the project's files, git changes and memory.
  await page.locator(testid('tab-teams')).click();
  await page.locator(testid('team')).filter({ hasText: 'reviewers' }).waitFor({ timeout: t });
  await shot(page, 'sidebar-teams');
  await page.locator(testid('tab-chats')).click();
  await page.locator(`${testid('folder')}[data-folder="${alpha}"]`).hover();
  await page.locator(`${testid('folder')}[data-folder="${alpha}"] ~ ${testid('folder-project')}`).click();
  await page.locator(testid('tab-files')).click();
  await page.locator(testid('tree-file')).filter({ hasText: 'README.md' }).waitFor({ timeout: t });
  await page.locator(testid('tree-dir')).filter({ hasText: 'src' }).click();
  await page.locator(testid('tree-file')).filter({ hasText: 'main.c' }).waitFor({ timeout: t });
  await page.locator(testid('git-file')).filter({ hasText: 'README.md' }).waitFor({ timeout: t });
  findings.gitSummary = await page.locator(testid('git-summary')).textContent();
  expect(findings.gitSummary.includes('6'), `git summary: ${findings.gitSummary}`);
  // The submodule with an edit inside shows as git shows it, and the file routed to the repository's
  // own filter comes with the note saying why it may show as changed.
  const submodule = page.locator(testid('git-file')).filter({ hasText: 'lib' });
  await submodule.waitFor({ timeout: t });
  const rowText = (row) => row.evaluate((b) => [...b.querySelectorAll('span')].map((s) => s.textContent.trim()).join(' '));
  findings.gitSubmoduleRow = await rowText(submodule);
  expect(findings.gitSubmoduleRow === 'm lib +0 −0', `submodule row: ${findings.gitSubmoduleRow}`);
  findings.gitFilterNote = await page.locator(testid('git-filter-note')).textContent();
  expect(findings.gitFilterNote.includes('(crypt)') && findings.gitFilterNote.includes('your own git configuration'), `filter note: ${findings.gitFilterNote}`);
  const untracked = await rowText(page.locator(testid('git-file')).filter({ hasText: 'notes.txt' }));
  expect(untracked === '? notes.txt +1 −0', `untracked row: ${untracked}`);
  expect((await page.locator(testid('memory-file')).count()) === 2, 'the two memory files are not listed');
  await shot(page, 'sidebar-files');
  // A file picked in the tree opens in the explorer and stays highlighted there.
  const readme = page.locator(testid('tree-file')).filter({ hasText: 'README.md' });
  await readme.click();
  await page.waitForURL((u) => u.pathname === '/explorer', { timeout: t });
  await page.locator(`${testid('tree-file')}[aria-current="true"]`).filter({ hasText: 'README.md' }).waitFor({ timeout: t });
  // A Markdown file opens rendered.
  await page.locator(testid('viewer-rendered')).getByText('Now with a second line.').waitFor({ timeout: t });
  expect((await page.locator(`${testid('tree-file')}[aria-current="true"]`).count()) === 1, 'more than one file is highlighted');
  await shot(page, 'sidebar-file-selected');
  // A changed file whose name is not ASCII is listed as the tree shows it, and opens as its diff.
  await page.locator(testid('git-file')).filter({ hasText: 'naïve doc.txt' }).click();
  await page.locator(`${testid('file-viewer')}[data-path="naïve doc.txt"] ${testid('viewer-diff-lines')}`).getByText('a second line').waitFor({ timeout: t });
  // The project chosen again (from the palette, the Files tab staying open) reads its changes anew,
  // without a reload.
  writeFileSync(join(alpha, 'later.txt'), 'later\n');
  await paletteRun(page, 'working directory', 'set-cwd');
  await page.waitForFunction((p) => document.querySelector('[data-testid="folder-picker-path"]')?.value === p, alpha, { timeout: t });
  await page.locator(testid('folder-picker-choose')).click();
  await page.locator(testid('folder-picker')).waitFor({ state: 'detached', timeout: t });
  await page.locator(testid('git-file')).filter({ hasText: 'later.txt' }).waitFor({ timeout: t });
  await page.locator(testid('tab-chats')).click();
  step('teams, files, git, memory');

  // A folder whose runs ran on an SSH host: its files are not on this machine.
  const { remote } = args.seed.folders;
  await page.locator(`${testid('folder')}[data-folder="${remote}"]`).hover();
  await page.locator(`${testid('folder')}[data-folder="${remote}"] ~ ${testid('folder-project')}`).click();
  await page.locator(testid('tab-files')).click();
  await page.locator(testid('remote-project')).filter({ hasText: 'Remote project — file tree unavailable' }).waitFor({ timeout: t });
  expect((await page.locator(testid('tree-file')).count()) === 0, 'a remote project lists local files');
  expect((await page.locator(testid('git-view')).count()) === 0, 'a remote project shows a local git view');
  await page.locator(testid('explorer-remote')).waitFor({ timeout: t });
  await shot(page, 'sidebar-remote-project');
  // Back to the local project for the steps that follow.
  await page.locator(testid('tab-chats')).click();
  await page.locator(`${testid('folder')}[data-folder="${alpha}"]`).hover();
  await page.locator(`${testid('folder')}[data-folder="${alpha}"] ~ ${testid('folder-project')}`).click();
  step('remote project');
}

async function palette(page) {
  await page.locator('body').click({ position: { x: 700, y: 300 } });
  await page.keyboard.press('Control+k');
  await page.locator(testid('palette-input')).waitFor({ timeout: t });
  await page.locator(testid('palette-input')).fill('git');
  await shot(page, 'palette');
  await page.keyboard.press('Escape');
  await page.locator(testid('palette')).waitFor({ state: 'detached', timeout: t });

  await paletteRun(page, 'git status', 'git-status');
  const status = await page.locator(testid('info-text')).textContent({ timeout: t });
  expect(status.includes('README.md'), `git status shows: ${status}`);
  await shot(page, 'palette-git-status');
  await page.keyboard.press('Escape');
  await page.locator(testid('info-box')).waitFor({ state: 'detached', timeout: t });

  // The about box: a browser is not served the update check, so its button says so instead of failing.
  await paletteRun(page, 'version', 'version');
  const version = await page.locator(testid('about-version')).textContent({ timeout: t });
  expect(/Vq Ziva \d/.test(version), `about box: ${version}`);
  expect(await page.locator(testid('about-check-updates')).isDisabled(), 'the update check is offered in a browser');
  expect((await page.locator(testid('about-box')).textContent()).includes('only available in the desktop app'), 'the about box gives no reason');
  await shot(page, 'about-box');
  await page.keyboard.press('Escape');
  await page.locator(testid('about-box')).waitFor({ state: 'detached', timeout: t });

  await paletteRun(page, 'go to settings', 'go-settings');
  await page.waitForURL((u) => u.pathname === '/settings', { timeout: t });
  step('palette');
}

// The palette's "Set Working Directory" in a browser browses this computer's folders (`list_directory`):
// it opens at the project, goes up, into another folder there, and makes that the project.
async function folderChooserStep(page) {
  const { alpha, beta } = args.seed.folders;
  const picker = page.locator(testid('folder-picker'));
  const at = (path) => page.waitForFunction((p) => document.querySelector('[data-testid="folder-picker-path"]')?.value === p, path, { timeout: t });
  await paletteRun(page, 'working directory', 'set-cwd');
  await at(alpha);
  await picker.locator(testid('folder-picker-up')).click();
  await at(dirname(alpha));
  await picker.locator(`${testid('folder-picker-list')} button`, { hasText: /^beta\/$/ }).click();
  await at(beta);
  await picker.locator(testid('folder-picker-choose')).click();
  await picker.waitFor({ state: 'detached', timeout: t });
  findings.chosenProject = await page.evaluate(() => localStorage.getItem('qrl:project-cwd'));
  expect(findings.chosenProject === beta, `the folder chosen is not the project: ${findings.chosenProject}`);
  // The alpha project again for the steps that follow.
  await page.locator(`${testid('folder')}[data-folder="${alpha}"]`).hover();
  await page.locator(`${testid('folder')}[data-folder="${alpha}"] ~ ${testid('folder-project')}`).click();
  step('folder chooser');
}

// The files of a project in the sidebar's Files tab: a file of its tree and its git view's summary (or
// refusal), then back to the chats.
async function filesTabShows(page, file, git) {
  await page.locator(testid('tab-files')).click();
  await page.locator(testid('tree-file')).filter({ hasText: file }).waitFor({ timeout: t });
  await page.locator(testid('git-view')).filter({ hasText: git }).waitFor({ timeout: t });
  await page.locator(testid('tab-chats')).click();
}

// The sidebar's files and git view and the explorer show the open chat's project, not the folder chosen
// last; a folder without chats is in the chats list only while it is the project.
async function chatProjectStep(page) {
  const { alpha, pinned } = args.seed.folders;
  const picker = page.locator(testid('folder-picker'));
  await paletteRun(page, 'working directory', 'set-cwd');
  await page.waitForFunction((p) => document.querySelector('[data-testid="folder-picker-path"]')?.value === p, alpha, { timeout: t });
  await picker.locator(testid('folder-picker-up')).click();
  await picker.locator(`${testid('folder-picker-list')} button`, { hasText: /^pinned-empty\/$/ }).click();
  await page.waitForFunction((p) => document.querySelector('[data-testid="folder-picker-path"]')?.value === p, pinned, { timeout: t });
  await picker.locator(testid('folder-picker-choose')).click();
  await picker.waitFor({ state: 'detached', timeout: t });
  await page.locator(`${testid('folder')}[data-folder="${pinned}"]`).waitFor({ timeout: t });

  const alphaToggle = page.locator(`${testid('folder')}[data-folder="${alpha}"]`);
  if ((await alphaToggle.getAttribute('aria-expanded')) !== 'true') await alphaToggle.click();
  await page.locator(`${testid('conversation')}[data-run="${args.seed.runs.alphaResumed}"]`).click();
  await page.waitForURL((u) => u.searchParams.get('run') === args.seed.runs.alphaResumed, { timeout: t });
  await page.locator(testid('timeline')).waitFor({ timeout: t });
  await filesTabShows(page, 'README.md', 'changed files');
  const explorerHasProject = () =>
    page.waitForFunction(() => {
      const text = document.querySelector('[data-testid="explorer-page"]')?.textContent ?? '';
      return text.trim() !== '' && !text.includes('Set a project working directory first');
    }, null, { timeout: t });
  await page.locator(testid('nav-explorer')).click();
  await page.waitForURL((u) => u.pathname === '/explorer', { timeout: t });
  await explorerHasProject();
  await page.reload({ waitUntil: 'load' });
  await explorerHasProject();
  await filesTabShows(page, 'README.md', 'changed files');
  await shot(page, 'chat-project-explorer');

  // A browser that never chose a folder opens the chat by its address.
  const fresh = await page.context().browser().newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await fresh.addCookies(await page.context().cookies());
    const other = await fresh.newPage();
    await watchPage(other, findings);
    await other.goto(new URL(`/chat?run=${encodeURIComponent(args.seed.runs.alphaResumed)}`, page.url()).href, { waitUntil: 'load', timeout: t });
    await other.locator(testid('timeline')).waitFor({ timeout: t });
    await filesTabShows(other, 'README.md', 'changed files');
    await other.locator(testid('nav-explorer')).click();
    await other.waitForURL((u) => u.pathname === '/explorer', { timeout: t });
    await other.waitForFunction(() => {
      const text = document.querySelector('[data-testid="explorer-page"]')?.textContent ?? '';
      return text.trim() !== '' && !text.includes('Set a project working directory first');
    }, null, { timeout: t });
  } finally {
    await fresh.close();
  }

  // The start screen: the chosen folder again, empty and outside git.
  await page.locator(testid('new-chat')).click();
  await page.waitForURL((u) => u.pathname === '/chat' && !u.searchParams.has('run'), { timeout: t });
  await page.locator(testid('tab-files')).click();
  await page.locator(testid('files-panel')).filter({ hasText: 'Empty folder' }).waitFor({ timeout: t });
  await page.locator(testid('git-view')).filter({ hasText: 'Not a git repository' }).waitFor({ timeout: t });
  expect((await page.locator(testid('tree-file')).count()) === 0, 'the start screen lists the last chat\'s files');
  await page.locator(testid('tab-chats')).click();
  // Another project chosen: the empty folder leaves the chats list.
  await alphaToggle.hover();
  await page.locator(`${testid('folder')}[data-folder="${alpha}"] ~ ${testid('folder-project')}`).click();
  await page.locator(`${testid('folder')}[data-folder="${pinned}"]`).waitFor({ state: 'detached', timeout: t });
  step('chat project');
}

async function bindingKey(page, command) {
  return page.locator(`${testid('binding')}[data-command="${command}"] ${testid('binding-key')}`).textContent({ timeout: t });
}

async function shortcutsStep(page) {
  await page.locator(testid('shortcuts-open')).click();
  await page.locator(testid('shortcut-help')).waitFor({ timeout: t });
  const row = page.locator(`${testid('binding')}[data-command="app:commandPalette"]`);
  await row.locator(testid('binding-change')).click();
  await row.locator(testid('binding-recording')).waitFor({ timeout: t });
  // A reserved key is refused.
  await page.keyboard.press('Control+c');
  await page.locator(testid('shortcut-problem')).waitFor({ timeout: t });
  await row.locator(testid('binding-change')).click();
  await row.locator(testid('binding-recording')).waitFor({ timeout: t });
  await page.keyboard.press('Alt+j');
  await page.waitForFunction(() => document.querySelector('[data-command="app:commandPalette"] [data-testid="binding-key"]')?.textContent === 'Alt+J', null, { timeout: t });
  await shot(page, 'shortcut-help');
  await page.keyboard.press('Escape');
  await page.locator(testid('shortcut-help')).waitFor({ state: 'detached', timeout: t });

  // Kept over a reload: Ctrl+K no longer opens the palette, Alt+J does.
  await page.reload({ waitUntil: 'load' });
  await page.locator(testid('sidebar')).waitFor({ timeout: t });
  await page.waitForTimeout(800);
  await page.locator('body').click({ position: { x: 700, y: 300 } });
  // The keys and the palette's appearance, in the order the page saw them: the palette that Alt+J opens is
  // the later event that shows Ctrl+K opened none before it.
  await page.evaluate(() => {
    const seen = (window.__qdPaletteLog = []);
    addEventListener('keydown', (e) => seen.push(`key:${e.code}`), true);
    new MutationObserver(() => {
      if (document.querySelector('[data-testid="palette"]') && !seen.includes('palette')) seen.push('palette');
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.keyboard.press('Control+k');
  await page.keyboard.press('Alt+j');
  await page.locator(testid('palette')).waitFor({ timeout: t });
  const seen = await page.evaluate(() => window.__qdPaletteLog);
  expect(seen.indexOf('key:KeyK') >= 0 && seen.indexOf('palette') > seen.indexOf('key:KeyJ'), `the old key still opens the palette: ${seen.join(' ')}`);
  await page.keyboard.press('Escape');

  // Reset through "?" (the shortcut help's own key).
  await page.locator('body').click({ position: { x: 700, y: 300 } });
  await page.keyboard.press('Shift+?');
  await page.locator(testid('shortcut-help')).waitFor({ timeout: t });
  await page.locator(`${testid('binding')}[data-command="app:commandPalette"] ${testid('binding-reset')}`).click();
  await page.waitForFunction(() => document.querySelector('[data-command="app:commandPalette"] [data-testid="binding-key"]')?.textContent === 'Ctrl+K', null, { timeout: t });
  await page.keyboard.press('Escape');
  await page.locator(testid('shortcut-help')).waitFor({ state: 'detached', timeout: t });
  await page.keyboard.press('Control+k');
  await page.locator(testid('palette')).waitFor({ timeout: t });
  await page.keyboard.press('Escape');
  findings.resetKey = 'Ctrl+K';
  step('shortcut change and reset');
}

async function importStep(page) {
  const { beta } = args.seed.folders;
  const folder = page.locator(`${testid('folder')}[data-folder="${beta}"]`);
  const openBrowser = async () => {
    await folder.hover();
    await page.locator(`${testid('folder')}[data-folder="${beta}"] ~ ${testid('folder-import')}`).click();
  };
  await openBrowser();
  const row = page.locator(`${testid('cli-session')}[data-session="${args.seed.sessionId}"]`);
  await row.waitFor({ timeout: t });
  await shot(page, 'import-browser');
  // The CLI's record of a session this program ran is that run's: it opens the run and has nothing to
  // sync.
  const own = page.locator(`${testid('cli-session')}[data-session="${args.seed.ownSessionId}"]`);
  await own.locator(testid('cli-session-own')).waitFor({ timeout: t });
  expect((await own.locator(testid('cli-session-sync')).count()) === 0, 'a session this program ran offers a sync');
  await own.locator(testid('cli-session-open-own')).click();
  await page.waitForURL((u) => u.searchParams.get('run') === args.seed.runs.beta, { timeout: t });
  await openBrowser();
  await row.waitFor({ timeout: t });
  await row.locator(testid('cli-session-import')).click();
  await page.waitForURL((u) => !!u.searchParams.get('run') && !Object.values(args.seed.runs).includes(u.searchParams.get('run')), { timeout: t });
  findings.importedRun = new URL(page.url()).searchParams.get('run');
  await page.locator(testid('timeline')).getByText('say hi').first().waitFor({ timeout: t });
  await page.locator(`${testid('conversation')}[data-run="${findings.importedRun}"]`).waitFor({ timeout: t });
  await shot(page, 'import-opened');
  step('import');
}

async function keyboardOnly(page) {
  // From the top of the page, Tab reaches the new chat link and then the pages; Enter follows one.
  await page.goto(new URL('/chat', page.url()).href, { waitUntil: 'load' });
  await page.locator(testid('sidebar')).waitFor({ timeout: t });
  await page.evaluate(() => (document.activeElement instanceof HTMLElement ? document.activeElement.blur() : undefined));
  let reached = null;
  for (let i = 0; i < 6 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate(() => (document.activeElement?.getAttribute('data-testid') === 'nav-explorer' ? 'nav-explorer' : null));
  }
  expect(reached === 'nav-explorer', 'Tab never reached the pages of the sidebar');
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  expect(ring !== 'none', 'the focused link shows no focus ring');
  await page.keyboard.press('Enter');
  await page.waitForURL((u) => u.pathname === '/explorer', { timeout: t });
  step('keyboard');
}

async function layouts(page) {
  for (const [name, size] of [['900x600', { width: 900, height: 600 }], ['phone', { width: 390, height: 844 }]]) {
    await page.setViewportSize(size);
    await page.goto(new URL('/chat', page.url()).href, { waitUntil: 'load' });
    await page.locator(testid('new-chat') + ',' + testid('sidebar-toggle')).first().waitFor({ timeout: t });
    if (name === 'phone') {
      // The side column starts hidden and opens over the page.
      expect((await page.locator(testid('sidebar')).count()) === 0, 'the sidebar covers the page at phone width');
      await page.locator(testid('sidebar-toggle')).click();
      await page.locator(testid('sidebar')).waitFor({ timeout: t });
    }
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(overflow <= 0, `the page is wider than the window at ${name}: ${overflow}px`);
    await shot(page, `layout-${name}`);
    if (name === 'phone') {
      // A pick gets the column out of the way: a page, then a conversation.
      await page.locator(testid('nav-usage')).click();
      await page.waitForURL((u) => u.pathname === '/usage', { timeout: t });
      await page.locator(testid('sidebar')).waitFor({ state: 'detached', timeout: t });
      await page.locator(testid('sidebar-toggle')).click();
      const conversation = page.locator(`${testid('conversation')}[data-run="${args.seed.runs.beta}"]`);
      const betaToggle = page.locator(`${testid('folder')}[data-folder="${args.seed.folders.beta}"]`);
      if ((await betaToggle.getAttribute('aria-expanded', { timeout: t })) !== 'true') await betaToggle.click();
      await conversation.click();
      await page.waitForURL((u) => u.searchParams.get('run') === args.seed.runs.beta, { timeout: t });
      await page.locator(testid('sidebar')).waitFor({ state: 'detached', timeout: t });
      await shot(page, 'layout-phone-after-pick');
    }
  }
  // Folded at 700 px, the sidebar's button sits at the bottom left: the status bar starts after it.
  await page.setViewportSize({ width: 700, height: 700 });
  await page.goto(new URL(`/chat?run=${encodeURIComponent(args.seed.runs.beta)}`, page.url()).href, { waitUntil: 'load' });
  await page.locator(testid('status-bar')).waitFor({ timeout: t });
  if ((await page.locator(testid('sidebar')).count()) > 0) await page.keyboard.press('Control+b');
  await page.locator(testid('sidebar')).waitFor({ state: 'detached', timeout: t });
  const covered = await page.evaluate(() => {
    const button = document.querySelector('[data-testid="sidebar-toggle"]')?.getBoundingClientRect();
    const first = document.querySelector('[data-testid="status-bar"] > *')?.getBoundingClientRect();
    if (!button || !first) return 'the folded sidebar\'s button or the status bar is missing';
    const apart = first.left >= button.right || first.bottom <= button.top || first.top >= button.bottom;
    return apart ? null : `the folded sidebar's button (${button.left}-${button.right}px) covers the status bar from ${first.left}px`;
  });
  expect(covered === null, covered);
  await shot(page, 'layout-700-folded');
  await page.locator(testid('sidebar-toggle')).click();
  await page.locator(testid('sidebar')).waitFor({ timeout: t });
  await page.setViewportSize({ width: 1280, height: 800 });
  step('layouts');
}

// The main states in both languages and the three themes.
async function gallery(page) {
  await page.goto(new URL('/chat', page.url()).href, { waitUntil: 'load' });
  await page.locator(testid('sidebar')).waitFor({ timeout: t });
  for (const language of ['en', 'zh-CN']) {
    await page.locator(testid(`language-${language}`)).click();
    for (const theme of ['dark', 'light', 'high-contrast']) {
      await page.evaluate((th) => {
        localStorage.setItem('qrl:theme', th);
      }, theme);
      await page.reload({ waitUntil: 'load' });
      await page.locator(testid('runs')).waitFor({ timeout: t });
      await shot(page, `shell-${language}-${theme}`);
      await page.locator(testid('tab-files')).click();
      await page.locator(testid('git-view')).waitFor({ timeout: t });
      await shot(page, `files-${language}-${theme}`);
      await page.locator(testid('tab-chats')).click();
      await page.keyboard.press('Control+k');
      await page.locator(testid('palette')).waitFor({ timeout: t });
      await shot(page, `palette-${language}-${theme}`);
      await page.keyboard.press('Escape');
      await page.locator(testid('shortcuts-open')).click();
      await page.locator(testid('shortcut-help')).waitFor({ timeout: t });
      await shot(page, `shortcuts-${language}-${theme}`);
      await page.keyboard.press('Escape');
    }
  }
  await page.evaluate(() => localStorage.setItem('qrl:theme', 'dark'));
  await page.locator(testid('language-en')).click();
  step('gallery');
}

async function main() {
  mkdirSync(args.artifacts, { recursive: true });
  rmSync(join(args.artifacts, 'failure.png'), { force: true });
  const browser = await launchBrowser();
  const page = browser.page;
  try {
    await watchPage(page, findings);
    // The sidebar's stored folders, as an earlier session left them: one pinned, one removed.
    await page.addInitScript(({ pinned, gone }) => {
      if (localStorage.getItem('qd-test-seeded')) return;
      localStorage.setItem('qd-test-seeded', '1');
      localStorage.setItem('qrl:pinned-cwds', JSON.stringify([pinned]));
      localStorage.setItem('qrl:hidden-cwds', JSON.stringify([gone + '/']));
    }, args.seed.folders);
    await page.goto(args.url, { waitUntil: 'load', timeout: t });
    await page.waitForURL((u) => u.pathname === '/chat', { timeout: t });
    await wizard(page);
    await sidebar(page);
    await palette(page);
    await folderChooserStep(page);
    await chatProjectStep(page);
    await shortcutsStep(page);
    await importStep(page);
    await keyboardOnly(page);
    await layouts(page);
    await gallery(page);
    findings.removedMigrated = await page.evaluate(() => [localStorage.getItem('qrl:hidden-cwds'), localStorage.getItem('qrl:removed-cwds')]);
    expect(findings.removedMigrated[0] === null, 'the older removed-folders key was kept');
  } catch (err) {
    findings.failure = String(err?.stack ?? err);
    await page.screenshot({ path: join(args.artifacts, 'failure.png') }).catch(() => undefined);
  } finally {
    await browser.close();
  }
  const problems = [];
  if (findings.failure) problems.push(findings.failure);
  if (findings.csp.length + findings.cspConsole.length > 0) problems.push('content security policy violations');
  if (findings.errors.length > 0) problems.push(`${findings.errors.length} page error(s)`);
  findings.url = args.url.replace(/#token=.*/, '#token=…');
  console.log(JSON.stringify({ ok: problems.length === 0, problems, ...findings }));
  process.exit(problems.length === 0 ? 0 : 1);
}

await main();
