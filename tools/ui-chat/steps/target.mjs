import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { REMOTE_HOST, SESSION_SKILL } from '../../ui-fake-backend.mjs';
import { Failure, expect, waitIdle, send, screenshot, projectParent, waitFor } from '../lib.mjs';

// Where a new chat runs and what the composer offers beside the built-ins. The start screen offers the
// configured SSH host (named REMOTE_HOST by both backends; its folders are this machine's and its home
// folder the test's project parent): its folder browser opens at the home folder (`resolve_remote_home`),
// goes into a folder and up again (`list_remote_directory`), and the folder picked there is where the
// first message starts a run on that host, which answers. Back on this computer, the browser's folder
// picker opens a typed path and browses this machine's folders (`list_directory`). The "/" menu offers
// the project's command file and skill; with the scripted backend, a Codex run offers its skills (the
// project's and the live session's "skills_list") and sends the chosen one with the next message only.
async function targetStep(page, base, socket, backend, args, findings) {
  const t = args.timeout;
  const home = projectParent();
  if (backend) backend.remoteHome = home;
  const project = mkdtempSync(join(home, 'qd-chat-target-'));
  const name = basename(project);
  const file = (path, text) => {
    mkdirSync(join(project, ...path.slice(0, -1)), { recursive: true });
    writeFileSync(join(project, ...path), text);
  };
  mkdirSync(join(project, 'api'));
  file(['.claude', 'commands', 'deploy-app.md'], '---\ndescription: Deploy the app\n---\nDeploy it.\n');
  file(['.claude', 'skills', 'deep-review', 'SKILL.md'], '---\nname: deep-review\ndescription: Review deeply\n---\nReview.\n');
  file(['.agents', 'skills', 'lint-fix', 'SKILL.md'], '---\nname: lint-fix\ndescription: Fix lint\n---\nFix.\n');
  const picker = page.locator('[data-testid="folder-picker"]');
  const pickerAt = async (path, what) => {
    try {
      await page.waitForFunction((p) => document.querySelector('[data-testid="folder-picker-path"]')?.value === p, path, { timeout: t });
    } catch {
      const shown = await picker.locator('[data-testid="folder-picker-path"]').inputValue().catch(() => null);
      const error = await picker.locator('[data-testid="folder-picker-error"]').textContent().catch(() => null);
      throw new Failure(`the folder picker is not at ${what} ${path}: it shows ${shown} (${error ?? 'no error'})`);
    }
  };
  const folderButton = (folder) => picker.locator('[data-testid="folder-picker-list"] button', { hasText: new RegExp(`^${folder}/$`) });
  findings.target = {};
  try {
    // A remote host: browse its folders and start the first message there.
    await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector(`[data-testid="target-select"] option[value="${REMOTE_HOST}"]`, { state: 'attached', timeout: t });
    await page.selectOption('[data-testid="target-select"]', REMOTE_HOST);
    await page.locator('[data-testid="folder-change"]').click();
    await pickerAt(home, 'the host\'s home folder');
    expect(socket.sent('resolve_remote_home').some((p) => p.host_name === REMOTE_HOST), 'the remote folder picker did not ask for the home folder');
    await folderButton(name).click();
    await pickerAt(project, 'the folder chosen');
    await folderButton('api').waitFor({ timeout: t });
    await screenshot(page, join(args.artifacts, 'ui-chat-remote-folder.png'));
    await picker.locator('[data-testid="folder-picker-up"]').click();
    await pickerAt(home, 'the folder above');
    await folderButton(name).click();
    await pickerAt(project, 'the folder chosen again');
    await picker.locator('[data-testid="folder-picker-choose"]').click();
    await picker.waitFor({ state: 'detached', timeout: t });
    findings.target.remoteListings = socket.sent('list_remote_directory').map((p) => [p.host_name, p.path]);
    expect(findings.target.remoteListings.some(([h, p]) => h === REMOTE_HOST && p === project), `the remote folder was never listed: ${JSON.stringify(findings.target.remoteListings)}`);
    expect((await page.getAttribute('[data-testid="project-folder"]', 'title')) === project, 'the start screen does not show the remote folder picked');
    const prompt = 'hello from the remote host';
    await send(page, prompt);
    await page.waitForURL((u) => !!u.searchParams.get('run'), { timeout: t });
    const started = socket.sent('start_run').filter((p) => p.prompt === prompt);
    findings.target.remoteRun = started;
    expect(started.length === 1 && started[0].remote_host_name === REMOTE_HOST && started[0].cwd === project, `the run did not start on the host in its folder: ${JSON.stringify(started)}`);
    await page.waitForSelector('[data-testid="entry"][data-kind="assistant"]', { timeout: 3 * t });
    expect((await page.locator('[data-testid="run-error"]').count()) === 0, `the remote run shows an error: ${await page.locator('[data-testid="run-error"]').first().textContent().catch(() => '')}`);
    // The run says where it runs, in its header and in the status bar.
    findings.target.hostShown = [await page.locator('[data-testid="run-host"]').textContent().catch(() => null), await page.locator('[data-testid="status-host"]').textContent().catch(() => null)];
    expect(findings.target.hostShown.every((s) => s?.includes(REMOTE_HOST)), `the remote run does not show its host: ${JSON.stringify(findings.target.hostShown)}`);

    // A new chat runs on this computer (the remote target was that chat's): a typed path, then a folder in it.
    await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t });
    await page.waitForSelector(`[data-testid="target-select"] option[value="${REMOTE_HOST}"]`, { state: 'attached', timeout: t });
    expect((await page.locator('[data-testid="target-select"]').inputValue()) === '', 'a new chat kept the remote host of the last one');
    await page.locator('[data-testid="folder-change"]').click();
    await picker.waitFor({ timeout: t });
    await picker.locator('[data-testid="folder-picker-path"]').fill(home);
    await picker.locator('[data-testid="folder-picker-path"]').press('Enter');
    await folderButton(name).click();
    await pickerAt(project, 'the local folder chosen');
    await picker.locator('[data-testid="folder-picker-choose"]').click();
    await picker.waitFor({ state: 'detached', timeout: t });
    expect((await page.getAttribute('[data-testid="project-folder"]', 'title')) === project, 'the start screen does not show the local folder picked');
    findings.target.localListings = socket.sent('list_directory').map((p) => p.path);
    expect(findings.target.localListings.includes(home) && findings.target.localListings.includes(project), `the local folders were not listed: ${JSON.stringify(findings.target.localListings)}`);

    // The "/" menu: the project's command file and skill beside the built-ins.
    const input = page.locator('[data-testid="prompt-input"]');
    const menuFor = async (typed, wanted) => {
      await input.fill(typed);
      try {
        await page.locator('[data-testid="command-menu"] .cmd', { hasText: `/${wanted}` }).waitFor({ timeout: t });
      } catch {
        const shown = await page.locator('[data-testid="command-menu"]').textContent().catch(() => null);
        throw new Failure(`typing ${typed} does not offer /${wanted}: ${shown}`);
      }
    };
    await menuFor('/deploy', 'deploy-app');
    await menuFor('/deep', 'deep-review');
    await input.fill('');

    if (!backend) return;
    // A Codex run: its skills in the selector, the chosen one sent with the next message only.
    await page.goto(`${base}/chat?folder=${encodeURIComponent(project)}&agent=codex`, { waitUntil: 'load', timeout: t });
    await page.waitForURL((u) => !u.searchParams.has('agent'), { timeout: t });
    await send(page, 'hello codex');
    await page.waitForURL((u) => !!u.searchParams.get('run'), { timeout: t });
    const runId = new URL(page.url()).searchParams.get('run');
    await waitIdle(page, 3 * t);
    const options = page.locator('[data-testid="skill-select"] option');
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="skill-select"] option').length >= n, 3, { timeout: t }).catch(() => undefined);
    findings.target.skillChoices = await options.allTextContents();
    expect(['lint-fix', SESSION_SKILL.name].every((s) => findings.target.skillChoices.includes(s)), `the skill selector offers ${JSON.stringify(findings.target.skillChoices)}`);
    const lint = join(project, '.agents', 'skills', 'lint-fix', 'SKILL.md');
    await page.selectOption('[data-testid="skill-select"]', lint);
    await page.locator('[data-testid="chosen-skill"]', { hasText: '$lint-fix' }).waitFor({ timeout: t });
    const before = socket.sent('send_session_message').length;
    await send(page, 'fix the lint with the skill');
    await page.locator('[data-testid="chosen-skill"]').waitFor({ state: 'detached', timeout: t });
    // The next message goes once this turn is over (one sent during it would steer the turn instead).
    await waitFor(() => socket.sent('send_session_message').length > before, t, 'the message with the skill was not sent');
    await backend.busy.get(`${runId}:chain`);
    await waitIdle(page, 3 * t);
    await send(page, 'and now without it');
    await waitFor(() => socket.sent('send_session_message').length >= before + 2, t, 'the messages to the Codex run were not sent');
    const sent = socket.sent('send_session_message').slice(before).filter((p) => p.run_id === runId);
    findings.target.codexSkills = sent.map((p) => p.skills);
    expect(JSON.stringify(findings.target.codexSkills) === JSON.stringify([[{ name: 'lint-fix', path: lint }], null]), `the chosen skill did not go with the next message only: ${JSON.stringify(findings.target.codexSkills)}`);
  } finally {
    // The next start screen runs on this computer again.
    await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t }).catch(() => undefined);
    await page.selectOption('[data-testid="target-select"]', '', { timeout: 2000 }).catch(() => undefined);
    rmSync(project, { recursive: true, force: true });
  }
}

// An address that names a configured host and a folder opens the start screen on that host with that
// folder, which is the host's and never looked for on this computer; a second such address followed
// from the start screen shows its folder too.
async function addressTargetStep(page, base, socket, args, findings) {
  const t = args.timeout;
  const [first, second] = ['/srv/only-on-the-host', '/srv/another-on-the-host'];
  const address = (folder) => `/chat?host=${REMOTE_HOST}&folder=${encodeURIComponent(folder)}`;
  const shown = () => page.evaluate(() => [document.querySelector('[data-testid="target-select"]')?.value, document.querySelector('[data-testid="project-folder"]')?.title]);
  const showing = async (folder) => {
    await page.waitForURL((u) => !u.searchParams.has('host') && !u.searchParams.has('folder'), { timeout: t });
    await page.waitForFunction(([h, f]) => document.querySelector('[data-testid="target-select"]')?.value === h && document.querySelector('[data-testid="project-folder"]')?.title === f, [REMOTE_HOST, folder], { timeout: t })
      .catch(async () => { throw new Failure(`the addressed host and folder ${folder} are not shown: ${JSON.stringify(await shown())}`); });
  };
  await page.goto(`${base}${address(first)}`, { waitUntil: 'load', timeout: t });
  await showing(first);
  // Followed inside the page, as a link of the interface would be.
  await page.evaluate((href) => {
    const link = Object.assign(document.createElement('a'), { href });
    document.body.append(link);
    link.click();
    link.remove();
  }, address(second));
  await showing(second);
  findings.addressedTarget = { shown: await shown(), lookedUp: socket.sent('check_is_directory').filter((p) => p.path === first || p.path === second).length };
  expect(findings.addressedTarget.lookedUp === 0, "the host's folder was looked for on this computer");
  await page.selectOption('[data-testid="target-select"]', '');
}

export const step = {
  name: 'target',
  run: async (c) => {
    await targetStep(c.page, c.base, c.socket, c.args.embedded ? c.backend : null, c.args, c.findings);
    await addressTargetStep(c.page, c.base, c.socket, c.args, c.findings);
  }
};
