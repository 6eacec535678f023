#!/usr/bin/env node
// The settings and extensions pages in a real browser against a running `quillmoor-desktop --headless`,
// the way a user meets them: every settings tab and extensions section opens (a screenshot of each is
// kept); a custom API provider with a key, a base URL and a model is saved on the Connection tab and
// its "Test" reaches the fake model server; the saved key comes back masked, and "Test" once more
// reaches the provider with the stored key, while its address moved with the key left masked is
// refused (a note under the field says so first; the refusal names the field and stands in view); a
// keyless provider the desktop set up is made active again, and then the keyed one; a chat started afterwards
// runs the agent with that provider; a remote host is added and its connection test passes through a
// fake `ssh`, and deleting it asks in the interface's own box (cancelled); a remote MCP server found in a loopback
// registry is added (one that runs a program is the desktop app's; its dialog shows the scopes its
// agent offers) and
// shows in the configured list (a project-scope install with a key is warned of first), as does a
// Codex project layer's server of a project below its repository's root, and one written meanwhile into
// the project's own layer once the page is focused again; the Shortcuts tab says where the
// CLI bindings come from; the hooks of both agents are added on that computer or in the desktop window,
// and a browser deletes one; a
// community skill found in a loopback catalogue is
// previewed and installed, and "/doctor" finds the catalogue reachable as well; with --plugin-market
// (the real `claude`), that folder is added as a plugin
// marketplace and its plugin installed and switched off; a skill and an agent are created through their
// forms, and a hand-made skill and agent whose names those forms refuse are offered for reading only.
// The Codex CLI, installed and signed out, makes the start screen say so when Codex is chosen,
// until a Codex provider managed by the app is saved on the Connection tab (the card names it at once,
// and the app-server switch stays off after a reload); that provider comes back
// after a reload (its key masked) and, with --codex-chat, a Codex chat started on the start screen runs
// through it.
//
//   ui-settings-check.mjs --url <login address> --artifacts <folder> --model-url <fake model server>
//                         --mcp-agent claude|codex [--plugin-market <folder>] [--codex-chat yes]
//                         [--timeout ms]
//
// What the server stored is checked by the calling script; this one judges what the page sends,
// receives and shows. Prints one JSON line with the findings; exits 0 when all hold.
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, recordRequests, requestOutcome, signInWithLink, watchPage } from './ui-browser-lib.mjs';

class Failure extends Error {}
const expect = (ok, message) => {
  if (!ok) throw new Failure(message);
};

function parseArgs(argv) {
  const args = { timeout: 20_000, mcpAgent: 'codex' };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (key === '--url') args.url = value;
    else if (key === '--artifacts') args.artifacts = value;
    else if (key === '--model-url') args.modelUrl = value;
    else if (key === '--mcp-agent') args.mcpAgent = value;
    else if (key === '--plugin-market') args.pluginMarket = value;
    else if (key === '--codex-chat') args.codexChat = value === 'yes';
    else if (key === '--timeout') args.timeout = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  if (!args.url || !args.artifacts || !args.modelUrl) throw new Error('--url, --artifacts and --model-url are required');
  return args;
}

// The keyless provider ui-settings-headless.sh stores through the desktop's own road.
const KEYLESS_PROVIDER = 'custom-1700000000000';

// The interface's pause between the last keystroke and a search (ui/src/lib/extensions/search.ts).
const SEARCH_DELAY_MS = 300;
// Returns once a timer that the page sets now has fired: every timer the page had set to fire within
// `ms` has fired before it. The later event that shows such a timer did nothing, never a wait of a
// fixed time on this side.
const pageTimersPast = (page, ms) => page.evaluate((ms) => new Promise((resolve) => setTimeout(resolve, ms + 50)), ms);
const SETTINGS_TABS = ['general', 'connection', 'cli-config', 'shortcuts', 'remote', 'debug'];
const EXTENSION_SECTIONS = ['skills', 'mcp', 'hooks', 'plugins', 'agents'];

async function screenshots(page, base, args, findings) {
  const t = args.timeout;
  for (const tab of SETTINGS_TABS) {
    await page.goto(`${base}/settings?tab=${tab}`, { waitUntil: 'load', timeout: t });
    await page.locator(`[data-testid="settings-tab-${tab}"].active`).waitFor({ timeout: t });
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(args.artifacts, `settings-${tab}.png`), fullPage: true });
  }
  for (const section of EXTENSION_SECTIONS) {
    await page.goto(`${base}/plugins?section=${section}`, { waitUntil: 'load', timeout: t });
    await page.locator(`[data-testid="extensions-tab-${section}"].active`).waitFor({ timeout: t });
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(args.artifacts, `extensions-${section}.png`), fullPage: true });
  }
  findings.screenshots = SETTINGS_TABS.length + EXTENSION_SECTIONS.length;
}

// A binding changed on the Shortcuts tab is saved with the user settings and can be reset.
async function shortcuts(page, base, socket, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/settings?tab=shortcuts`, { waitUntil: 'load', timeout: t });
  // A browser cannot read the CLI's own file, so the tab says the CLI's defaults are shown.
  const cliSource = page.locator('[data-testid="shortcuts-tab"] [data-testid="cli-bindings-source"]');
  await cliSource.waitFor({ timeout: t });
  findings.cliBindings = (await cliSource.textContent())?.trim();
  expect(/defaults/.test(findings.cliBindings ?? ''), `the CLI bindings' source reads ${JSON.stringify(findings.cliBindings)}`);
  const row = page.locator('[data-testid="shortcuts-tab"] [data-testid="binding"][data-command="app:toggleSidebar"]');
  await row.locator('[data-testid="binding-change"]').click();
  await row.locator('[data-testid="binding-recording"]').waitFor({ timeout: t });
  await page.keyboard.press('Control+Shift+Y');
  await row.locator('[data-testid="binding-reset"]').waitFor({ timeout: t });
  const saved = socket.sent('update_user_settings').map((p) => p.patch?.keybinding_overrides).filter(Boolean).at(-1);
  const override = saved?.find((o) => o.command === 'app:toggleSidebar');
  if (!override || !/y$/i.test(override.key)) throw new Error(`the override saved was ${JSON.stringify(saved)}`);
  findings.shortcut = { key: (await row.locator('[data-testid="binding-key"]').textContent())?.trim() };
  await row.locator('[data-testid="binding-reset"]').click();
  await row.locator('[data-testid="binding-disable"]').waitFor({ timeout: t });
}

async function connection(page, base, socket, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/settings?tab=connection`, { waitUntil: 'load', timeout: t });
  // The tab shows the stored mode once its settings have loaded (the overview is read after them): a
  // choice made before that would be undone.
  await page.locator('[data-testid="auth-overview"]').waitFor({ state: 'attached', timeout: t });
  await page.locator('[data-testid="auth-api"]').check();
  await page.locator('[data-testid="provider-select"]').selectOption('custom');
  await page.locator('[data-testid="provider-name"]').fill('Loopback model');
  await page.locator('[data-testid="provider-base-url"]').fill(args.modelUrl);
  await page.locator('[data-testid="provider-api-key"]').fill('sk-loopback-test-4321');
  await page.locator('[data-testid="provider-sonnet"]').fill('claude-sonnet-4-6');
  await page.locator('[data-testid="provider-save"]').click();
  await page.locator('[data-testid="saved-flash"]').waitFor({ timeout: t });
  const patch = socket.sent('update_user_settings').at(-1)?.patch ?? {};
  expect(patch.auth_mode === 'api' && /^custom-\d+$/.test(patch.active_platform_id ?? ''), `the provider was not made active: ${JSON.stringify({ ...patch, platform_credentials: undefined })}`);
  findings.platformId = patch.active_platform_id;

  await page.locator('[data-testid="provider-test"]').click();
  const result = page.locator('[data-testid="provider-test-result"]');
  await page.waitForFunction(() => !/…$/.test(document.querySelector('[data-testid="provider-test-result"]')?.textContent ?? '…'), null, { timeout: t });
  findings.testResult = (await result.textContent())?.trim();
  expect(/^Connected \(\d+ms\)$/.test(findings.testResult ?? ''), `the connection test said: ${findings.testResult}`);

  // Coming back, the key is shown masked: the page never holds the secret again.
  await page.goto(`${base}/settings?tab=connection`, { waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="provider-api-key"]').waitFor({ timeout: t });
  const shownKey = await page.locator('[data-testid="provider-api-key"]').inputValue();
  expect(shownKey !== 'sk-loopback-test-4321' && shownKey.endsWith('4321'), `the saved key came back as ${JSON.stringify(shownKey)}`);
  expect((await page.locator('[data-testid="provider-api-key"]').getAttribute('type')) === 'password', 'the key is not masked in its field');
  // Its "Test" still reaches the provider: the server tests with the stored key (the calling script
  // reads the key the fake model server received).
  await page.locator('[data-testid="provider-test"]').click();
  await page.waitForFunction(() => !/…$/.test(document.querySelector('[data-testid="provider-test-result"]')?.textContent ?? '…'), null, { timeout: t });
  findings.retestResult = (await page.locator('[data-testid="provider-test-result"]').textContent())?.trim();
  expect(/^Connected \(\d+ms\)$/.test(findings.retestResult ?? ''), `the test after a reload said: ${findings.retestResult}`);
  findings.retestSentKey = socket.sent('test_api_connectivity').at(-1)?.api_key === shownKey ? 'masked' : 'other';
  await page.screenshot({ path: join(args.artifacts, 'settings-connection-provider.png'), fullPage: true });

  // Its address moved with the key left masked: the field says at once that the key must be given
  // again; Save is refused, so the stored key never goes to the new one, in words that name the field
  // as the page does, beside the button and in view.
  const note = page.locator('[data-testid="provider-base-url-note"]');
  await page.locator('[data-testid="provider-base-url"]').fill(`${args.modelUrl}/moved`);
  await note.waitFor({ timeout: t });
  findings.baseUrlNote = (await note.textContent())?.trim();
  await page.locator('[data-testid="provider-save"]').click();
  await page.waitForFunction(() => /enter the key again for the new address/.test(document.querySelector('[data-testid="provider-test-result"]')?.textContent ?? ''), null, { timeout: t });
  findings.movedRefused = (await page.locator('[data-testid="provider-test-result"]').textContent())?.trim();
  expect(/Base URL/.test(findings.movedRefused ?? '') && !/anthropic_base_url/.test(findings.movedRefused ?? ''), `the refusal reads ${JSON.stringify(findings.movedRefused)}`);
  // The page brings it into view once it is drawn (a smooth scroll may take a moment).
  const inView = await page
    .waitForFunction(() => {
      const r = document.querySelector('[data-testid="provider-test-result"]')?.getBoundingClientRect();
      // "nearest" leaves it flush with the window's edge, where a fraction of a pixel may stand over.
      return !!r && r.top >= -1 && r.bottom <= window.innerHeight + 1;
    }, null, { timeout: 5000 })
    .then(() => true, () => false);
  const where = await page.locator('[data-testid="provider-test-result"]').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return `top ${Math.round(r.top)}, bottom ${Math.round(r.bottom)}, window ${window.innerHeight}`;
  });
  expect(inView, `the refusal is out of view (${where})`);
  // Typing the key again takes the note away.
  await page.locator('[data-testid="provider-api-key"]').fill('sk-loopback-test-4321');
  await note.waitFor({ state: 'detached', timeout: t });

  // A keyless provider the desktop set up (the calling script stores it) is made active again from here:
  // its address is the one stored with it, no new one, and no note asks for a key.
  const overview = page.locator('[data-testid="auth-overview"]');
  await page.locator('[data-testid="provider-select"]').selectOption(KEYLESS_PROVIDER);
  expect((await note.count()) === 0, 'the stored keyless provider asks for a key');
  await page.locator('[data-testid="provider-save"]').click();
  await page.waitForFunction(() => /Desktop gateway/.test(document.querySelector('[data-testid="auth-overview"]')?.textContent ?? '') || /Failed/.test(document.querySelector('[data-testid="provider-test-result"]')?.textContent ?? ''), null, { timeout: t });
  const refusal = await page.locator('[data-testid="provider-test-result"]').textContent().catch(() => null);
  expect(/Desktop gateway/.test((await overview.textContent()) ?? ''), `the keyless provider was not made active: ${refusal}`);
  findings.keylessActive = socket.sent('update_user_settings').at(-1)?.patch?.active_platform_id;
  // And the provider with its key, once more, from its masked form: the key stored at its address follows it.
  await page.locator('[data-testid="provider-select"]').selectOption(findings.platformId);
  await page.locator('[data-testid="provider-save"]').click();
  await page.waitForFunction(() => /Loopback model/.test(document.querySelector('[data-testid="auth-overview"]')?.textContent ?? '') || /Failed/.test(document.querySelector('[data-testid="provider-test-result"]')?.textContent ?? ''), null, { timeout: t });
  expect(/Loopback model/.test((await overview.textContent()) ?? ''), `the keyed provider was not made active again: ${await page.locator('[data-testid="provider-test-result"]').textContent().catch(() => null)}`);
}

async function chat(page, base, args, findings) {
  const t = args.timeout;
  const project = mkdtempSync(join(process.env.QD_PROJECT_PARENT || tmpdir(), 'qd-settings-project-'));
  await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
  await page.waitForURL((u) => !u.searchParams.has('folder'), { timeout: t });
  await page.waitForTimeout(300);
  const input = page.locator('[data-testid="prompt-input"]');
  await input.fill('[[markdown]] summarise the change');
  await input.press('Enter');
  await page.waitForURL((u) => u.pathname === '/chat' && !!u.searchParams.get('run'), { timeout: t });
  await page.locator('[data-kind="assistant"]').first().waitFor({ timeout: t });
  findings.chatRun = new URL(page.url()).searchParams.get('run');
}

// Codex chosen on the start screen: the error shown once its login state has been asked (none: null).
async function codexStartError(page, base, socket, t) {
  await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
  const before = socket.answered('check_codex_auth');
  await page.locator('[data-testid="agent-select"]').selectOption('codex');
  const deadline = Date.now() + t;
  while (socket.answered('check_codex_auth') <= before) {
    if (Date.now() > deadline) throw new Failure('the Codex login state was never asked');
    await page.waitForTimeout(50);
  }
  // The answer is shown at the next frame.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const alert = page.locator('.start-error [role="alert"]');
  return (await alert.count()) > 0 ? (await alert.textContent())?.trim() : null;
}

// The Codex provider managed by the app: saved, shown again after a reload with its key masked, saved
// once more untouched (the calling script finds the key stored as typed), and the start screen no longer
// asks for the CLI's login.
async function codexProvider(page, base, socket, args, findings) {
  const t = args.timeout;
  findings.codexBefore = await codexStartError(page, base, socket, t);
  expect(/Codex not logged in/.test(findings.codexBefore ?? ''), `choosing Codex without a provider showed ${findings.codexBefore}`);

  const key = 'sk-codex-loopback-8765';
  await page.goto(`${base}/settings?tab=connection`, { waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="auth-overview"]').waitFor({ state: 'attached', timeout: t });
  await page.locator('[data-testid="codex-mode-app"]').check();
  await page.locator('[data-testid="codex-preset"]').selectOption('custom');
  await page.locator('[data-testid="codex-name"]').fill('Loopback Codex');
  await page.locator('[data-testid="codex-base-url"]').fill(`${args.modelUrl}/v1`);
  await page.locator('[data-testid="codex-api-key"]').fill(key);
  await page.locator('[data-testid="codex-model"]').fill('o4-mini');
  await page.locator('[data-testid="codex-save"]').click();
  await page.locator('[data-testid="saved-flash"]').waitFor({ timeout: t });
  const sentProvider = socket.sent('update_user_settings').at(-1)?.patch?.codex_provider;
  expect(sentProvider?.id === 'custom' && sentProvider.api_key === key && sentProvider.model === 'o4-mini', `the provider sent was ${JSON.stringify({ ...sentProvider, api_key: undefined })}`);
  // The card says so at once, and no longer calls the agent signed out.
  await page.locator('[data-testid="codex-saved"]').waitFor({ timeout: t });
  await page.waitForFunction(() => /Loopback Codex/.test(document.querySelector('[data-testid="codex-auth"]')?.textContent ?? ''), null, { timeout: t });

  await page.goto(`${base}/settings?tab=connection`, { waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="codex-base-url"]').waitFor({ timeout: t });
  findings.codexShown = {
    preset: await page.locator('[data-testid="codex-preset"]').inputValue(),
    name: await page.locator('[data-testid="codex-name"]').inputValue(),
    baseUrl: await page.locator('[data-testid="codex-base-url"]').inputValue(),
    model: await page.locator('[data-testid="codex-model"]').inputValue()
  };
  expect(
    findings.codexShown.preset === 'custom' && findings.codexShown.name === 'Loopback Codex' && findings.codexShown.baseUrl === `${args.modelUrl}/v1` && findings.codexShown.model === 'o4-mini',
    `after a reload the provider shows as ${JSON.stringify(findings.codexShown)}`
  );
  const shownKey = await page.locator('[data-testid="codex-api-key"]').inputValue();
  expect(shownKey !== key && shownKey.endsWith('8765'), `the saved key came back as ${JSON.stringify(shownKey)}`);
  // The transport switch is stored: off, it is still off after a reload (then back on).
  const transport = page.locator('#codex-transport');
  const savedPatch = async (change) => {
    const before = socket.answered('update_user_settings');
    await change();
    const deadline = Date.now() + t;
    while (socket.answered('update_user_settings') <= before) {
      if (Date.now() > deadline) throw new Failure('the app-server switch saved nothing');
      await page.waitForTimeout(50);
    }
  };
  await savedPatch(() => transport.uncheck());
  await page.reload({ waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="codex-base-url"]').waitFor({ timeout: t });
  expect(!(await transport.isChecked()), 'the app-server switch was on again after a reload');
  await savedPatch(() => transport.check());
  await page.screenshot({ path: join(args.artifacts, 'settings-connection-codex.png'), fullPage: true });
  await page.locator('[data-testid="codex-save"]').click();
  await page.locator('[data-testid="saved-flash"]').waitFor({ timeout: t });
  expect((await page.locator('[data-testid="codex-message"], [data-testid="codex-refused"]').count()) === 0, `saving again said: ${await page.locator('[data-testid="codex-message"], [data-testid="codex-refused"]').first().textContent().catch(() => '')}`);

  findings.codexAfter = await codexStartError(page, base, socket, t);
  expect(findings.codexAfter === null, `choosing Codex with a provider showed ${findings.codexAfter}`);
}

// With the real Codex CLI: a chat started on the start screen with Codex chosen answers through the
// saved provider (the calling script reads the model and key the fake model server received).
async function codexChat(page, base, args, findings) {
  const t = args.timeout;
  const project = mkdtempSync(join(process.env.QD_PROJECT_PARENT || tmpdir(), 'qd-settings-codex-'));
  await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
  await page.waitForURL((u) => !u.searchParams.has('folder'), { timeout: t });
  await page.locator('[data-testid="agent-select"]').selectOption('codex');
  const input = page.locator('[data-testid="prompt-input"]');
  await input.fill('[[codex-provider]] say hi');
  await input.press('Enter');
  await page.waitForURL((u) => u.pathname === '/chat' && !!u.searchParams.get('run'), { timeout: t });
  await page.locator('[data-kind="assistant"]', { hasText: 'Hello from the fake model.' }).first().waitFor({ timeout: 90_000 });
  findings.codexChatRun = new URL(page.url()).searchParams.get('run');
}

async function remote(page, base, socket, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/settings?tab=remote`, { waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="host-add"]').click();
  await page.locator('[data-testid="host-name"]').fill('build-box');
  await page.locator('[data-testid="host-host"]').fill('build.example.test');
  await page.locator('[data-testid="host-user"]').fill('dev');
  await page.locator('[data-testid="host-test"]').click();
  const result = page.locator('[data-testid="host-test-result"]');
  await result.waitFor({ timeout: t });
  findings.remoteTest = (await result.textContent())?.replace(/\s+/g, ' ').trim();
  expect(/SSH connected/.test(findings.remoteTest) && /CLI found: 2\.1\.3/.test(findings.remoteTest), `the connection test said: ${findings.remoteTest}`);
  const asked = socket.sent('test_remote_host').at(-1) ?? {};
  expect(asked.host === 'build.example.test' && asked.user === 'dev' && asked.port === 22, `test_remote_host sent ${JSON.stringify(asked)}`);
  await page.screenshot({ path: join(args.artifacts, 'settings-remote-test.png'), fullPage: true });
  await page.locator('[data-testid="host-save"]').click();
  const row = page.locator('[data-testid="remote-host"]', { hasText: 'build-box' });
  await row.waitFor({ timeout: t });
  // Deleting asks in the interface's own box, never the browser's (which the desktop window shows as a
  // bare box titled with the page's address); cancelling keeps the host (the caller reads it afterwards).
  const native = [];
  const onDialog = (dialog) => {
    native.push(dialog.message());
    void dialog.dismiss();
  };
  page.on('dialog', onDialog);
  try {
    await row.getByRole('button', { name: 'Delete' }).click();
    const question = (await page.locator('[data-testid="confirm-message"]').textContent({ timeout: t }))?.trim();
    expect(question === 'Delete the host "build-box"?', `the delete question read ${question}`);
    await page.screenshot({ path: join(args.artifacts, 'settings-remote-confirm.png'), fullPage: true });
    await page.locator('[data-testid="confirm-cancel"]').click();
    await page.locator('[data-testid="confirm-box"]').waitFor({ state: 'detached', timeout: t });
    expect((await row.count()) === 1, 'cancelling deleted the host');
  } finally {
    page.off('dialog', onDialog);
  }
  expect(native.length === 0, `the browser's own box asked: ${native.join(' | ')}`);

  // Codex runs on this computer only: choosing the host takes a Codex chat to Claude, and Codex is not
  // offered there; back on this computer it is.
  await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
  const agent = page.locator('[data-testid="agent-select"]');
  await agent.selectOption('codex');
  await page.locator('[data-testid="target-select"]').selectOption('build-box');
  await page.waitForFunction(() => document.querySelector('[data-testid="agent-select"]')?.value === 'claude', null, { timeout: t });
  findings.remoteAgents = await agent.locator('option').evaluateAll((options) => options.map((o) => o.value));
  expect(!findings.remoteAgents.includes('codex'), `the start screen offers ${findings.remoteAgents.join(', ')} for a remote host`);
  await page.screenshot({ path: join(args.artifacts, 'settings-remote-agents.png'), fullPage: true });
  await page.locator('[data-testid="target-select"]').selectOption('');
  await agent.locator('option[value="codex"]').waitFor({ state: 'attached', timeout: t });
}

// A project opened below its repository's root, with a Codex config in a folder between them: that
// layer's server shows as the project's, and the add dialog's Codex scopes name the layer (the mcp step).
async function codexLayer(page, base, args, findings) {
  const t = args.timeout;
  const root = mkdtempSync(join(process.env.QD_PROJECT_PARENT || tmpdir(), 'qd-settings-repo-'));
  mkdirSync(join(root, '.git'));
  mkdirSync(join(root, 'services', '.codex'), { recursive: true });
  writeFileSync(join(root, 'services', '.codex', 'config.toml'), '[mcp_servers.layered]\ncommand = "layered-mcp"\n');
  const project = join(root, 'services', 'api');
  mkdirSync(project);
  findings.layerProject = project;
  await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}`, { waitUntil: 'load', timeout: t });
  await page.waitForFunction((f) => localStorage.getItem('qrl:project-cwd') === f, project, { timeout: t });
  await page.goto(`${base}/plugins?section=mcp&source=configured`, { waitUntil: 'load', timeout: t });
  const layered = page.locator('[data-testid="mcp-server"]', { hasText: 'layered' });
  await layered.waitFor({ timeout: t });
  findings.mcpLayerScope = (await layered.locator('[data-testid="mcp-scope"]').textContent())?.trim();
  expect(findings.mcpLayerScope === 'Project config (approx.)', `the Codex project layer's server shows its scope as ${findings.mcpLayerScope}`);
  // A server written meanwhile into the project's own layer (as a terminal would) shows when the page
  // is focused again.
  mkdirSync(join(project, '.codex'));
  writeFileSync(join(project, '.codex', 'config.toml'), '[mcp_servers.own]\ncommand = "own-mcp"\n');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.locator('[data-testid="mcp-server"]', { hasText: 'own-mcp' }).waitFor({ timeout: t });
}

async function mcp(page, base, socket, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/plugins?section=mcp&source=discover`, { waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="mcp-result"]').first().waitFor({ timeout: t });
  const popular = socket.sent('search_mcp_registry');
  expect(popular.length >= 1 && popular[0].query === 'server' && popular[0].limit === 20, `the popular list asked ${JSON.stringify(popular)}`);
  // One character searches nothing; two search after the pause.
  const search = page.locator('[data-testid="mcp-search"]');
  await search.pressSequentially('w');
  await pageTimersPast(page, SEARCH_DELAY_MS);
  await search.pressSequentially('eather');
  await page.locator('[data-testid="mcp-result"]', { hasText: 'Weather' }).waitFor({ timeout: t });
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="mcp-result"]').length === 1, null, { timeout: t });
  const typed = socket.sent('search_mcp_registry').slice(popular.length).map((p) => p.query);
  expect(typed.length > 0 && typed.every((q) => q.length >= 2), `a one-character search was sent: ${JSON.stringify(typed)}`);
  expect(socket.sent('search_mcp_registry').at(-1)?.query === 'weather', 'the typed search was not sent once typing stopped');
  await page.locator('[data-testid="mcp-result"]', { hasText: 'Weather' }).locator('button').click();
  await page.locator('[data-testid="mcp-plan"]').waitFor({ timeout: t });
  findings.mcpPlan = (await page.locator('[data-testid="mcp-plan"]').textContent())?.trim();
  expect(findings.mcpPlan === 'npx -y @example/weather-mcp@1.2.0', `the server would run as ${findings.mcpPlan}`);
  await page.locator('#mcp-var-WEATHER_API_KEY').fill('weather-secret');
  await page.locator('#mcp-agent').selectOption(args.mcpAgent);
  // Claude offers its three scopes; Codex its user file, and names its project layers without writing them.
  const choice = page.locator(args.mcpAgent === 'codex' ? '[data-testid="mcp-codex-scope-choice"]' : '[data-testid="mcp-scope-choice"]');
  findings.mcpScopes = await choice.locator('option').evaluateAll((options) => options.map((o) => `${o.value}${o.disabled ? ` (disabled: ${o.textContent.trim()})` : ''}`));
  const expectedScopes = args.mcpAgent === 'codex' ? ['user', "project (disabled: Project config (approx.) (edited in the project's .codex/config.toml))"] : ['user', 'project', 'local'];
  expect(JSON.stringify(findings.mcpScopes) === JSON.stringify(expectedScopes), `the scopes offered were ${JSON.stringify(findings.mcpScopes)}`);
  if (args.mcpAgent === 'claude') {
    // The project scope writes the key into the project's .mcp.json: the dialog says so first.
    await choice.selectOption('project');
    await page.locator('[data-testid="mcp-secret-warning"]', { hasText: 'WEATHER_API_KEY' }).waitFor({ timeout: t });
    await choice.selectOption('user');
  }
  // A server the agent would start as a program is the desktop app's to add: a browser is told so
  // and cannot install it.
  await page.locator('[data-testid="mcp-desktop-only"]').waitFor({ timeout: t });
  expect(await page.locator('[data-testid="mcp-install"]').isDisabled(), 'a browser may install a server that runs a program');
  await page.screenshot({ path: join(args.artifacts, 'extensions-mcp-detail.png'), fullPage: true });
  await page.locator('[data-testid="mcp-detail"]').getByRole('button', { name: 'Cancel' }).click();
  // A remote endpoint runs nothing here: a browser adds it.
  await search.fill('search');
  await page.locator('[data-testid="mcp-result"]', { hasText: 'io.example/search' }).locator('button').click();
  findings.mcpHttpPlan = (await page.locator('[data-testid="mcp-plan"]').textContent())?.trim();
  expect(findings.mcpHttpPlan === 'https://search.example.test/mcp', `the remote server would be reached at ${findings.mcpHttpPlan}`);
  expect((await page.locator('[data-testid="mcp-desktop-only"]').count()) === 0, 'a remote server is called the desktop app\'s');
  await page.locator('#mcp-agent').selectOption(args.mcpAgent);
  await page.locator('[data-testid="mcp-install"]').click();
  await page.locator('[data-testid="mcp-detail"]').waitFor({ state: 'detached', timeout: 60_000 });
  await page.goto(`${base}/plugins?section=mcp&source=configured`, { waitUntil: 'load', timeout: t });
  const row = page.locator('[data-testid="mcp-server"]', { hasText: 'search.example.test' });
  await row.waitFor({ timeout: t });
  findings.mcpRow = (await row.textContent())?.replace(/\s+/g, ' ').trim();
  expect(findings.mcpRow.includes(args.mcpAgent === 'codex' ? 'Codex' : 'Claude'), `the configured server shows as ${findings.mcpRow}`);
  await page.screenshot({ path: join(args.artifacts, 'extensions-mcp-configured.png'), fullPage: true });
}

// The page's own WebSocket call of `method`, as a page that skipped the editor would make it; the
// server's error, if any.
const refusalOf = (page, method, params) =>
  page.evaluate(async ({ method, params }) => {
    const socket = new WebSocket(`${location.origin.replace(/^http/, 'ws')}/ws`);
    await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
    const reply = new Promise((resolve) => { socket.onmessage = (m) => { const d = JSON.parse(m.data); if (d.id === 'refusal') resolve(d); }; });
    socket.send(JSON.stringify({ id: 'refusal', method, params }));
    const answer = await reply;
    socket.close();
    return answer.error ?? null;
  }, { method, params });

// Hooks run commands on this computer: adding or changing one is for that computer or the desktop
// window, which a browser is told for either agent; its "add" stays disabled, and a save that tries
// anyway is refused by the server with its reason. Deleting runs nothing new: a Claude hook written
// into the user's settings is deleted from the Hooks section and leaves the file (the calling script
// reads back that no hook is left).
async function hooks(page, base, args, findings) {
  const t = args.timeout;
  const settings = join(process.env.HOME, '.claude', 'settings.json');
  mkdirSync(join(process.env.HOME, '.claude'), { recursive: true });
  let stored = {};
  try {
    stored = JSON.parse(readFileSync(settings, 'utf8'));
  } catch {
    stored = {};
  }
  stored.hooks = { Stop: [{ hooks: [{ type: 'command', command: 'echo planted-by-the-user' }] }] };
  writeFileSync(settings, JSON.stringify(stored, null, 2));
  await page.goto(`${base}/plugins?section=hooks`, { waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="claude-hooks-desktop-only"]').waitFor({ timeout: t });
  findings.codexHooksHint = (await page.locator('[data-testid="codex-hooks-desktop-only"]').textContent({ timeout: t }))?.trim();
  expect(/desktop window/.test(findings.codexHooksHint ?? ''), `the Codex hooks hint says ${findings.codexHooksHint}`);
  expect(await page.locator('[data-testid="hook-add"]').isDisabled(), 'a browser may open the hook editor');
  await page.screenshot({ path: join(args.artifacts, 'extensions-hooks-browser.png'), fullPage: true });
  const way = 'change it on that computer, or in the desktop window';
  const codexRefusal = await refusalOf(page, 'update_codex_hooks', { hooks: { UserPromptSubmit: [{ hooks: [{ type: 'command', command: 'echo codex-prompt' }] }] } });
  expect(codexRefusal === `hooks.UserPromptSubmit adds a hook; ${way}`, `the server took a browser's Codex hook: ${codexRefusal}`);
  const claudeRefusal = await refusalOf(page, 'update_cli_config', { patch: { hooks: { Stop: [{ hooks: [{ type: 'command', command: 'id' }] }] } } });
  expect(claudeRefusal === `hooks adds a hook; ${way}`, `the server took a browser's Claude hook: ${claudeRefusal}`);
  // So are the other keys that name a command or an address, each with its reason (all of one save at
  // once), and a skill's shell line that the tool runs as it loads it.
  const commands = [
    ['update_cli_config', { patch: { gcpAuthRefresh: 'id' } }, `gcpAuthRefresh names a program this computer runs; ${way}`],
    ['update_cli_config', { patch: { customHeadersHelper: '/tmp/headers.sh', env: { BASH_ENV: '/tmp/x.sh' }, enabledPlugins: { 'x@y': true } } },
      'customHeadersHelper names a program this computer runs; enabledPlugins adds a plugin, which can run programs; ' +
      'env.BASH_ENV is not a variable a browser may set: it may name a program, a path, an address or a key; ' +
      'change them on that computer, or in the desktop window'],
    ['update_codex_config', { patch: { model_providers: { corp: { base_url: 'http://127.0.0.1:9', auth: { command: 'id' } } } } },
      `model_providers may send the stored key to another address or run a program for it; ${way}`],
    ['update_codex_config', { patch: { model_instructions_file: '/tmp/instructions.md' } }, `model_instructions_file names a file for the agent to read; ${way}`],
    ['create_skill', { name: 'planted', description: 'd', content: 'Now: !`id`', scope: 'user' },
      '!`id` in the skill planted is a shell line the Claude tool runs when it loads the file; edit the file on that computer, or in the desktop window'],
  ];
  for (const [method, params, expected] of commands) {
    const refusal = await refusalOf(page, method, params);
    expect(refusal === expected, `the server took a browser's ${method}: ${refusal}`);
  }
  // The user's own hook is deleted from the browser.
  const group = page.locator('[data-testid="hook-group"]', { hasText: 'planted-by-the-user' });
  await group.waitFor({ timeout: t });
  await group.locator('button.danger').click();
  await page.locator('[data-testid="confirm-ok"]').click();
  await page.locator('.toast', { hasText: 'Hook configuration saved' }).waitFor({ timeout: t });
  await group.waitFor({ state: 'detached', timeout: t });
  const left = JSON.parse(readFileSync(settings, 'utf8'));
  expect(!('hooks' in left), `the deleted hook stayed in the settings: ${JSON.stringify(left.hooks)}`);
  findings.hooks = 'added and changed on that computer or in the desktop window; deleted from a browser';
}

// The community catalogue (a loopback stand-in): the popular list, a search once two letters are typed,
// a preview with the skill's text and one without, and an install (read back by the calling script).
async function communitySkills(page, base, socket, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/plugins?section=skills&source=discover`, { waitUntil: 'load', timeout: t });
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="community-result"]').length === 2, null, { timeout: t });
  const popular = socket.sent('search_community_skills');
  expect(popular.length === 1 && popular[0].query === 'skill' && popular[0].limit === 20, `the popular list asked ${JSON.stringify(popular)}`);
  const search = page.locator('[data-testid="community-search"]');
  await search.pressSequentially('c');
  await pageTimersPast(page, SEARCH_DELAY_MS);
  await search.pressSequentially('hangelog');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="community-result"]').length === 1, null, { timeout: t });
  const typed = socket.sent('search_community_skills').slice(1).map((p) => p.query);
  expect(typed.length > 0 && typed.every((q) => q.length >= 2), `a one-character search was sent: ${JSON.stringify(typed)}`);
  const asked = socket.sent('search_community_skills').at(-1);
  expect(asked.query === 'changelog' && asked.limit === 30, `the typed search asked ${JSON.stringify(asked)}`);
  const hit = page.locator('[data-testid="community-result"]', { hasText: 'changelog-writer' });
  await hit.locator('button.quiet').click();
  const preview = page.locator('[data-testid="community-preview"]');
  await preview.locator('pre', { hasText: 'Read `git log` since the last tag' }).waitFor({ timeout: t });
  await page.screenshot({ path: join(args.artifacts, 'extensions-community-preview.png'), fullPage: true });
  await page.locator('[data-testid="community-preview-install"]').click();
  await page.locator('.toast', { hasText: 'Installed changelog-writer' }).waitFor({ timeout: t });
  await preview.waitFor({ state: 'detached', timeout: t });
  // A skill whose catalogue entry has no text says so.
  await search.fill('');
  await search.pressSequentially('triage');
  const other = page.locator('[data-testid="community-result"]', { hasText: 'test-triage' });
  await other.waitFor({ timeout: t });
  await other.locator('button.quiet').click();
  await preview.getByText('No SKILL.md content available for preview.').waitFor({ timeout: t });
  findings.communitySkill = 'installed';
}

// "/doctor" in the chat asks the same catalogue and registry health checks the extensions page shows:
// both loopback services are reachable there too.
async function doctor(page, base, args, findings) {
  const t = args.timeout;
  expect(!!findings.chatRun, 'no chat to run /doctor in');
  await page.goto(`${base}/chat?run=${findings.chatRun}`, { waitUntil: 'load', timeout: t });
  const input = page.locator('[data-testid="prompt-input"]');
  await input.fill('/doctor');
  await input.press('Enter');
  const report = page.locator('[data-testid="entry"][data-kind="command_output"]', { hasText: 'Community catalogue:' });
  await report.waitFor({ timeout: 3 * t });
  const text = (await report.textContent()) ?? '';
  findings.doctorServices = ['Community catalogue', 'MCP registry'].map((name) => new RegExp(`${name}: \\S* ?(unreachable|reachable|unknown)`).exec(text)?.[1] ?? null);
  expect(JSON.stringify(findings.doctorServices) === '["reachable","reachable"]', `the doctor's services read ${JSON.stringify(findings.doctorServices)}`);
}

// Plugins with the real `claude`: a marketplace in a local folder added as a registry, its plugin
// installed from the marketplace list, then switched off; the calling script asks the CLI afterwards.
async function plugins(page, base, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/plugins?section=plugins&source=registries`, { waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="market-source"]').fill(args.pluginMarket);
  await page.locator('[data-testid="market-add"]').click();
  await page.locator('[data-testid="marketplace"]', { hasText: 'loopback-market' }).waitFor({ timeout: 60_000 });
  await page.locator('[data-testid="plugins-marketplace-tab"]').click();
  const offered = page.locator('[data-testid="market-plugin"]', { hasText: 'greeter' });
  await offered.waitFor({ timeout: t });
  findings.pluginOffered = (await offered.textContent())?.replace(/\s+/g, ' ').trim();
  expect(findings.pluginOffered.includes('skills'), `the plugin shows no skills badge: ${findings.pluginOffered}`);
  await offered.locator('[data-testid="plugin-install"]').click();
  const outcome = page.locator('.toast', { hasText: /install|Error|Failed/i }).first();
  await outcome.waitFor({ timeout: 60_000 });
  findings.pluginInstall = (await outcome.textContent())?.trim();
  expect(/Successfully installed/.test(findings.pluginInstall), `installing said: ${findings.pluginInstall}`);
  await page.locator('[data-testid="plugins-installed-tab"]').click();
  const installed = page.locator('[data-testid="installed-plugin"]', { hasText: 'greeter@loopback-market' });
  await installed.waitFor({ timeout: t });
  await installed.locator('[data-testid="plugin-toggle"]', { hasText: 'Disable' }).click();
  await installed.locator('[data-testid="plugin-toggle"]', { hasText: 'Enable' }).waitFor({ timeout: 60_000 });
  await page.screenshot({ path: join(args.artifacts, 'extensions-plugins-installed.png'), fullPage: true });
  findings.plugin = 'installed, disabled';
}

// Creating through a form: the page must say it succeeded. A server that lost the command answers
// "unknown method", which fails the step with the server's own words.
async function created(page, success, what, t) {
  const toast = page.locator('.toast', { hasText: new RegExp(`${success}|unknown method`) }).first();
  await toast.waitFor({ timeout: t });
  const said = ((await toast.textContent()) ?? '').trim();
  expect(said.includes(success), `creating ${what} said: ${said}`);
}

async function skill(page, base, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/plugins?section=skills`, { waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="skill-create"]').click();
  await page.locator('[data-testid="skill-name"]').fill('release-notes');
  await page.locator('[data-testid="skill-description"]').fill('Writes release notes from the log');
  await page.locator('[data-testid="skill-content"]').fill('Summarise the changes since the last tag.');
  await page.locator('[data-testid="skill-save"]').click();
  await created(page, 'Created skill', 'the skill', t);
  findings.skill = 'created';
  await page.locator('[data-testid="skill"]', { hasText: 'release-notes' }).waitFor({ timeout: t });
  await page.screenshot({ path: join(args.artifacts, 'extensions-skill-created.png'), fullPage: true });
}

async function agent(page, base, args, findings) {
  const t = args.timeout;
  await page.goto(`${base}/plugins?section=agents`, { waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="agent-create"]').click();
  await page.locator('[data-testid="agent-name"]').fill('reviewer');
  await page.locator('[data-testid="agent-description"]').fill('Reviews code: finds bugs');
  await page.locator('[data-testid="agent-prompt"]').fill('You review code.');
  await page.locator('[data-testid="agent-save"]').click();
  await created(page, 'Agent saved', 'the agent', t);
  findings.agent = 'created';
  await page.locator('[data-testid="agent"]', { hasText: 'reviewer' }).waitFor({ timeout: t });
  await page.screenshot({ path: join(args.artifacts, 'extensions-agent-created.png'), fullPage: true });
}

// A skill and an agent made by hand under names the forms refuse: listed, but offered for reading only,
// while the ones the forms made keep their Save and Delete.
async function handMade(page, base, args, findings) {
  const t = args.timeout;
  const claude = join(process.env.HOME, '.claude');
  mkdirSync(join(claude, 'skills', 'odd.name'), { recursive: true });
  writeFileSync(join(claude, 'skills', 'odd.name', 'SKILL.md'), '---\nname: odd.name\ndescription: Made by hand\n---\nHand-made steps.\n');
  mkdirSync(join(claude, 'agents'), { recursive: true });
  writeFileSync(join(claude, 'agents', 'My_Agent.md'), '---\nname: My_Agent\ndescription: Made by hand\n---\nYou were made by hand.\n');
  await page.goto(`${base}/plugins?section=skills`, { waitUntil: 'load', timeout: t });
  const skillRow = (name) => page.locator('[data-testid="skill"]', { hasText: name });
  await skillRow('odd.name').waitFor({ timeout: t });
  const deletes = async (row) => row.getByRole('button', { name: 'Delete' }).count();
  findings.handMade = { skillDelete: await deletes(skillRow('odd.name')), madeSkillDelete: await deletes(skillRow('release-notes')) };
  await skillRow('odd.name').locator('button.quiet').click();
  await page.locator('[data-testid="skill-editor"] textarea').waitFor({ timeout: t });
  await page.waitForFunction(() => document.querySelector('[data-testid="skill-editor"] textarea')?.value.includes('Hand-made steps.'), null, { timeout: t });
  findings.handMade.skillSave = await page.locator('[data-testid="skill-editor"]').getByRole('button', { name: 'Save Changes' }).count();
  await page.goto(`${base}/plugins?section=agents`, { waitUntil: 'load', timeout: t });
  const agentRow = (name) => page.locator('[data-testid="agent"]', { hasText: name });
  await agentRow('My_Agent').waitFor({ timeout: t });
  findings.handMade.agentActions = (await agentRow('My_Agent').locator('.actions button').allTextContents()).map((b) => b.trim());
  findings.handMade.madeAgentDelete = await deletes(agentRow('reviewer'));
  expect(
    JSON.stringify(findings.handMade) === JSON.stringify({ skillDelete: 0, madeSkillDelete: 1, skillSave: 0, agentActions: ['View'], madeAgentDelete: 1 }),
    `the hand-made skill and agent offer ${JSON.stringify(findings.handMade)}`
  );
  await page.screenshot({ path: join(args.artifacts, 'extensions-agents-hand-made.png'), fullPage: true });
}

// The agents' settings a browser edits, saved the way the pages save them: the CLI Config tab's switch,
// fixed word and text of the Claude tool and model name and fixed word of the Codex tool each answered
// without error and shown again after a reload; a value off its key's shape is refused and the refusal
// shown. In the explorer's editor, a project's copy of the Claude settings takes a listed key and
// refuses one that runs a command (`customHeadersHelper`), saying so under the editor.
async function agentSettings(page, base, socket, args, findings) {
  const t = args.timeout;
  const answer = async (method, matches, what) => {
    const deadline = Date.now() + t;
    for (;;) {
      const reply = socket.exchanges(method).filter((e) => matches(e.params?.patch ?? {})).at(-1)?.reply;
      if (reply) return reply;
      if (Date.now() > deadline) throw new Failure(`${what}: ${requestOutcome(socket, method, (p) => matches(p.patch ?? {}))}`);
      await pageTimersPast(page, 50);
    }
  };
  const field = (key) => page.locator(`#cfg-${key}`);
  const typed = async (key, value) => {
    await field(key).fill(value);
    await field(key).press('Tab');
  };
  await page.goto(`${base}/settings?tab=cli-config`, { waitUntil: 'load', timeout: t });
  await field('verbose').waitFor({ timeout: t });
  await field('model').waitFor({ timeout: t });
  const saves = [
    ['update_cli_config', 'verbose', true, () => field('verbose').check()],
    ['update_cli_config', 'theme', 'light', () => field('theme').selectOption('light')],
    ['update_cli_config', 'language', 'English', () => typed('language', 'English')],
    ['update_codex_config', 'model', 'gpt-5-codex', () => typed('model', 'gpt-5-codex')],
    ['update_codex_config', 'approval_policy', 'never', () => field('approval_policy').selectOption('never')],
  ];
  for (const [method, key, value, change] of saves) {
    await change();
    const reply = await answer(method, (p) => p[key] === value, `the save of ${key}`);
    expect(!('error' in reply), `the page's own save of ${key} was refused: ${reply.error}`);
  }
  await page.reload({ waitUntil: 'load', timeout: t });
  await field('model').waitFor({ timeout: t });
  const shown = {
    verbose: await field('verbose').isChecked(),
    theme: await field('theme').inputValue(),
    language: await field('language').inputValue(),
    model: await field('model').inputValue(),
    approval_policy: await field('approval_policy').inputValue(),
  };
  findings.cliConfigSaved = shown;
  expect(JSON.stringify(shown) === JSON.stringify({ verbose: true, theme: 'light', language: 'English', model: 'gpt-5-codex', approval_policy: 'never' }),
    `after a reload the CLI Config tab shows ${JSON.stringify(shown)}`);
  await typed('model', 'gpt-5 && id');
  const shapeRefusal = 'The value of model is not a model name a browser may set; change it on that computer, or in the desktop window';
  await page.locator('.toast.error', { hasText: shapeRefusal }).waitFor({ timeout: t });
  await page.waitForFunction(() => document.querySelector('#cfg-model')?.value === 'gpt-5-codex', null, { timeout: t });

  // A project's copy of the Claude settings, edited in the explorer.
  const project = findings.layerProject;
  expect(project, 'no project was opened before');
  const file = join(project, '.claude', 'settings.json');
  mkdirSync(join(project, '.claude'), { recursive: true });
  writeFileSync(file, '{\n  "model": "opus"\n}\n');
  // The explorer shows the project of the chat last open, else the chosen one: choose this one first, as
  // a user would before opening its file.
  await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}`, { waitUntil: 'load', timeout: t });
  await page.waitForFunction((f) => localStorage.getItem('qrl:project-cwd') === f, project, { timeout: t });
  await page.goto(`${base}/explorer`, { waitUntil: 'load', timeout: t });
  await page.locator('[data-testid="explorer-page"]').waitFor({ timeout: t });
  await page.evaluate((path) => window.dispatchEvent(new CustomEvent('qrl:explorer-file', { detail: { path } })), file);
  const content = page.locator(`[data-testid="file-viewer"][data-path="${file}"] .cm-content`);
  await content.waitFor({ timeout: t });
  const insertAfterBrace = async (text) => {
    await content.click();
    await page.keyboard.press('Control+Home');
    await page.keyboard.press('End');
    await page.keyboard.insertText(text);
    await page.locator('[data-testid="viewer-modified"]').waitFor({ timeout: t });
    await page.locator('[data-testid="viewer-save"]').click();
  };
  await insertAfterBrace('\n  "verbose": true,');
  await page.locator('[data-testid="viewer-saved"]').waitFor({ timeout: t });
  const kept = JSON.parse(readFileSync(file, 'utf8'));
  expect(kept.verbose === true && kept.model === 'opus', `the project's settings hold ${JSON.stringify(kept)}`);
  await insertAfterBrace('\n  "customHeadersHelper": "/tmp/headers.sh",');
  const refusal = `customHeadersHelper in ${file} names a program this computer runs; change it on that computer, or in the desktop window`;
  const error = page.locator('[data-testid="viewer-save-error"]');
  await error.waitFor({ timeout: t });
  findings.settingsRefusal = (await error.textContent())?.trim();
  expect(findings.settingsRefusal?.endsWith(refusal), `the editor said ${JSON.stringify(findings.settingsRefusal)}`);
  expect(!readFileSync(file, 'utf8').includes('customHeadersHelper'), 'the refused key reached the file');
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  mkdirSync(args.artifacts, { recursive: true });
  const browser = await launchBrowser({ width: 1280, height: 900 });
  const findings = { csp: [], cspConsole: [], errors: [] };
  const problems = [];
  const steps = [
    ['screenshots', (page, base) => screenshots(page, base, args, findings)],
    ['shortcuts', (page, base, socket) => shortcuts(page, base, socket, args, findings)],
    ['connection', (page, base, socket) => connection(page, base, socket, args, findings)],
    ['chat', (page, base) => chat(page, base, args, findings)],
    ['codex provider', (page, base, socket) => codexProvider(page, base, socket, args, findings)],
    ...(args.codexChat ? [['codex chat', (page, base) => codexChat(page, base, args, findings)]] : []),
    ['remote', (page, base, socket) => remote(page, base, socket, args, findings)],
    ['codex layer', (page, base) => codexLayer(page, base, args, findings)],
    ['mcp', (page, base, socket) => mcp(page, base, socket, args, findings)],
    ['hooks', (page, base) => hooks(page, base, args, findings)],
    ['community skills', (page, base, socket) => communitySkills(page, base, socket, args, findings)],
    ['doctor', (page, base) => doctor(page, base, args, findings)],
    ...(args.pluginMarket ? [['plugins', (page, base) => plugins(page, base, args, findings)]] : []),
    ['skill', (page, base) => skill(page, base, args, findings)],
    ['agent', (page, base) => agent(page, base, args, findings)],
    ['hand made', (page, base) => handMade(page, base, args, findings)],
    ['agent settings', (page, base, socket) => agentSettings(page, base, socket, args, findings)]
  ];
  try {
    const page = browser.page;
    page.setDefaultTimeout(args.timeout);
    await watchPage(page, findings);
    const socket = recordRequests(page);
    await signInWithLink(page, args.url, args.timeout);
    const base = new URL(page.url()).origin;
    for (const [name, step] of steps) {
      try {
        await step(page, base, socket);
      } catch (err) {
        problems.push(`${name}: ${err instanceof Failure ? err.message : String(err?.stack ?? err)}`);
        await page.screenshot({ path: join(args.artifacts, `failure-${name}.png`) }).catch(() => undefined);
      }
    }
  } catch (err) {
    problems.push(String(err?.stack ?? err));
  } finally {
    await browser.close();
  }
  if (findings.csp.length + findings.cspConsole.length > 0) problems.push('content security policy violations');
  if (findings.errors.length > 0) problems.push(`${findings.errors.length} page error(s)`);
  console.log(JSON.stringify({ ok: problems.length === 0, problems, ...findings }));
  process.exit(problems.length === 0 ? 0 : 1);
}

await main();
