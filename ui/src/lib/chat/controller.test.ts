import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { log } from '$lib/debug/log';
import { allTools } from '$lib/session/timeline';
import { MemoryStorage } from '$lib/browser/storage';
import { detach, harness, openRun, runMeta, stored, type Harness } from '$lib/testing/session';
import { toasts } from '$lib/shell/toasts.svelte';
import { ChatController } from './controller.svelte';
import { permissionChoices, questionsOf } from './permissions';

let h: Harness;
let navigations: Array<[string, boolean | undefined]>;
let chosenFolder: string | null;
let controller: ChatController;

beforeEach(() => {
  vi.spyOn(log, 'warn').mockImplementation(() => undefined);
  vi.stubGlobal('localStorage', new MemoryStorage());
  h = harness(false);
  navigations = [];
  chosenFolder = null;
  controller = new ChatController(h.store, {
    navigate: (href, replace) => navigations.push([href, replace]),
    chooseFolder: async () => chosenFolder
  });
  h.transport.on('get_user_settings', { permission_mode: 'ask', auth_mode: 'cli' });
  h.transport.on('get_agent_settings', {});
  h.transport.on('check_is_directory', true);
});

afterEach(() => {
  h.store.unmountGuards();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  detach();
});

const draft = (text: string) => ({ text, attachments: [], textFiles: [], references: [] });
const SUGGESTION = { type: 'addRules', rules: [{ toolName: 'Bash', ruleContent: 'npm test' }], behavior: 'allow', destination: 'localSettings' };

// A live run whose Bash call waits for permission.
async function runWaitingOnBash() {
  const events = stored([
    { type: 'user_message', text: 'test it', uuid: 'u1' },
    { type: 'run_state', state: 'running', error: null, exit_code: null },
    { type: 'tool_start', tool_use_id: 't1', tool_name: 'Bash', input: { command: 'npm test' } },
    { type: 'permission_prompt', request_id: 'q1', tool_name: 'Bash', tool_use_id: 't1', tool_input: { command: 'npm test' }, decision_reason: '', suggestions: [SUGGESTION] }
  ]);
  expect(await openRun(h, runMeta({ status: 'running' }), events)).toBe(true);
  return allTools(h.store.timeline)[0];
}

describe('sending from the start screen', () => {
  it('starts a run in the project folder with its session, then goes to the run', async () => {
    localStorage.setItem('qrl:project-cwd', '/w/app');
    h.transport.on('start_run', (args) => runMeta({ id: 'run-9', status: 'pending', cwd: args?.cwd as string, session_id: null }));
    h.transport.on('start_session', null);
    expect(await controller.send(draft('  fix the tests '))).toBe('sent');
    expect(h.transport.callsOf('start_run')).toEqual([
      { prompt: 'fix the tests', cwd: '/w/app', agent: 'claude', model: null, remoteHostName: null, platformId: null, executionPath: 'session_actor' }
    ]);
    expect(h.transport.callsOf('start_session')).toMatchObject([{ runId: 'run-9', mode: null, initialMessage: 'fix the tests', permissionModeOverride: 'default' }]);
    expect(h.transport.subscriptions).toEqual([{ runId: 'run-9', lastSeq: 0, mode: 'live' }]);
    expect(navigations).toEqual([['/chat?run=run-9', true]]);
    expect(h.store.timeline.map((e) => e.kind)).toEqual(['user']);
  });

  it('without a folder asks for one, and in a browser starts nothing', async () => {
    expect(await controller.send(draft('hello'))).toBe('need-folder');
    expect(h.transport.commands()).toEqual([]);
    chosenFolder = '/w/picked';
    h.transport.on('start_run', runMeta({ id: 'run-2', status: 'pending' }));
    h.transport.on('start_session', null);
    expect(await controller.send(draft('hello'))).toBe('sent');
    expect(h.transport.callsOf('start_run')[0]?.cwd).toBe('/w/picked');
    expect(localStorage.getItem('qrl:project-cwd')).toBe('/w/picked');
  });

  // Before the first message the picker shows the mode the session will get: the stored one, read in
  // the order the native side reads it, unless the user picked another.
  it.each([
    ['the user default', { permission_mode: 'auto_read' }, {}, 'acceptEdits'],
    ['the plan switch of the agent', { permission_mode: 'auto_read' }, { plan_mode: true }, 'plan'],
    ["the agent's own mode", { permission_mode: 'ask' }, { permission_mode: 'auto_all', plan_mode: true }, 'bypassPermissions'],
    ['nothing stored', {}, {}, null]
  ])('shows %s as the mode the first message starts in', async (_name, settings, agentSettings, shown) => {
    localStorage.setItem('qrl:project-cwd', '/w/app');
    h.transport.on('get_user_settings', { auth_mode: 'cli', ...settings });
    h.transport.on('get_agent_settings', agentSettings);
    h.transport.on('start_run', runMeta({ id: 'run-3', status: 'pending' }));
    h.transport.on('start_session', null);
    await h.store.adoptStoredPermissionMode();
    expect(h.store.permissionMode).toBe(shown);
    expect(await controller.send(draft('go'))).toBe('sent');
    expect(h.transport.callsOf('start_session')[0]?.permissionModeOverride).toBe(shown);
  });

  // A Codex run the server made a live app-server session starts as one, with its first message (the
  // one-process-per-message command is the desktop's only); otherwise the message goes to that command.
  it.each([
    ['a live session', 'session_actor', 'start_session'],
    ['one process per message', 'pipe_exec', 'send_chat_message']
  ])('starts a Codex run as %s with its first message', async (_name, executionPath, command) => {
    localStorage.setItem('qrl:project-cwd', '/w/app');
    h.store.chooseAgent('codex');
    h.transport.on('start_run', (args) => runMeta({ id: 'run-5', agent: 'codex', status: 'pending', session_id: null, cwd: args?.cwd as string, execution_path: executionPath }));
    h.transport.on('start_session', null);
    h.transport.on('send_chat_message', null);
    expect(await controller.send(draft('port the parser'))).toBe('sent');
    expect(h.transport.callsOf('start_run')[0]).toMatchObject({ agent: 'codex', executionPath: null });
    const started = h.transport.commands().filter((c) => c === 'start_session' || c === 'send_chat_message');
    expect(started).toEqual([command]);
    const call = h.transport.callsOf(command)[0] as Record<string, unknown>;
    expect(call.initialMessage ?? call.message).toBe('port the parser');
    expect(navigations).toEqual([['/chat?run=run-5', true]]);
    expect(h.store.timeline.map((e) => e.kind)).toEqual(['user']);
  });

  it('keeps the mode the user picked while the stored one was loading', async () => {
    h.transport.on('get_user_settings', { auth_mode: 'cli', permission_mode: 'auto_read' });
    h.transport.on('update_user_settings', {});
    h.transport.on('update_agent_settings', {});
    const adopted = h.store.adoptStoredPermissionMode();
    await controller.setPermissionMode('plan');
    await adopted;
    expect(h.store.permissionMode).toBe('plan');
  });

  it('refuses a folder that does not exist when it is chosen, and one that went before the start', async () => {
    h.transport.on('check_is_directory', (args) => args?.path !== '/w/gone');
    expect(await controller.chooseProjectFolder('/w/gone')).toBe('Working directory does not exist: /w/gone');
    expect(controller.pageError).toBe('Working directory does not exist: /w/gone');
    expect(localStorage.getItem('qrl:project-cwd')).toBeNull();
    expect(await controller.chooseProjectFolder('/w/app')).toBeNull();
    expect(controller.pageError).toBeNull();
    expect(localStorage.getItem('qrl:project-cwd')).toBe('/w/app');

    localStorage.setItem('qrl:project-cwd', '/w/gone');
    expect(await controller.send(draft('hello'))).toBe('need-folder');
    expect(controller.pageError).toBe('Working directory does not exist: /w/gone');
    expect(h.transport.callsOf('start_run')).toEqual([]);
  });

  it('sends nothing for an empty message', async () => {
    expect(await controller.send(draft('   '))).toBe('empty');
    expect(h.transport.commands()).toEqual([]);
  });
});

describe('the start screen on an SSH host', () => {
  const HOSTS = { permission_mode: 'ask', auth_mode: 'cli', remote_hosts: [{ name: 'build-box', host: '10.0.0.2', user: 'dev' }] };
  beforeEach(() => {
    toasts.list = [];
    h.transport.on('get_user_settings', HOSTS);
    h.transport.on('start_run', (args) => runMeta({ id: 'run-7', status: 'pending', cwd: args?.cwd as string, remote_host_name: (args?.remoteHostName as string) ?? null }));
    h.transport.on('start_session', null);
  });

  // An address may name the target and a folder: a configured host's folder is remembered for it and
  // never looked for on this computer; any other target leaves the folder to this computer.
  it.each([
    ['a configured host', 'build-box', '/srv/app', 'build-box', '/srv/app', null],
    ['this computer', '', '/w/app', null, null, '/w/app'],
    ['an unknown host', 'gone-box', '/w/app', null, null, '/w/app'],
    ['a host without a folder', 'build-box', null, 'build-box', null, null]
  ])('opened for %s', async (_name, host, folder, target, remoteCwd, project) => {
    await controller.openStart(folder, host);
    expect(h.store.remoteHostName).toBe(target);
    expect(localStorage.getItem('qrl:remote-cwd:build-box')).toBe(remoteCwd);
    expect(localStorage.getItem('qrl:project-cwd')).toBe(project);
    expect(h.transport.callsOf('check_is_directory').length).toBe(project ? 1 : 0);
  });

  it("starts a run in the host's remembered folder, not this computer's project", async () => {
    localStorage.setItem('qrl:project-cwd', '/w/app');
    await controller.openStart('/srv/app', 'build-box');
    expect(await controller.send(draft('deploy it'))).toBe('sent');
    expect(h.transport.callsOf('start_run')).toMatchObject([{ cwd: '/srv/app', remoteHostName: 'build-box' }]);
    expect(h.transport.callsOf('check_is_directory')).toEqual([]);
  });

  it("asks for the host's folder when none is remembered, without the desktop's chooser", async () => {
    chosenFolder = '/w/local';
    localStorage.setItem('qrl:project-cwd', '/w/app');
    h.store.chooseRemoteHost('build-box');
    expect(await controller.send(draft('deploy it'))).toBe('need-folder');
    expect(h.transport.callsOf('start_run')).toEqual([]);
    expect(localStorage.getItem('qrl:project-cwd')).toBe('/w/app');
  });

  // Codex runs on this computer only: a host takes the next run to Claude, and Codex is not taken there.
  it('offers no Codex for a host', async () => {
    h.transport.on('check_codex_auth', { installed: true, logged_in: true });
    await controller.setAgent('codex');
    await controller.chooseTarget('build-box');
    expect(h.store.agent).toBe('claude');
    await controller.setAgent('codex');
    expect(h.store.agent).toBe('claude');
    await controller.openStart('/srv/app', 'build-box');
    await controller.setAgent('codex');
    expect(h.store.agent).toBe('claude');
    await controller.chooseTarget(null);
    await controller.setAgent('codex');
    expect(h.store.agent).toBe('codex');
  });

  it('goes back to this computer when the host left the settings', async () => {
    localStorage.setItem('qrl:project-cwd', '/w/app');
    localStorage.setItem('qrl:remote-cwd:build-box', '/srv/app');
    h.store.chooseRemoteHost('build-box');
    h.transport.on('get_user_settings', { ...HOSTS, remote_hosts: [] });
    expect(await controller.send(draft('deploy it'))).toBe('sent');
    expect(toasts.list.map((toast) => toast.text)).toEqual(['Remote host no longer in settings — target reset to local']);
    expect(h.transport.callsOf('start_run')).toMatchObject([{ cwd: '/w/app', remoteHostName: null }]);
  });
});

describe('sending to a shown run', () => {
  it('resumes an ended stream session with the message', async () => {
    expect(await openRun(h, runMeta({ status: 'completed', session_id: 'sess-1' }))).toBe(true);
    h.transport.on('start_session', null);
    expect(await controller.send(draft('and now the docs'))).toBe('sent');
    expect(h.transport.callsOf('start_session')).toMatchObject([{ runId: 'run-1', mode: 'resume', sessionId: 'sess-1', initialMessage: 'and now the docs' }]);
  });

  it('sends to a live session', async () => {
    expect(await openRun(h, runMeta({ status: 'idle' }))).toBe(true);
    h.transport.on('send_session_message', null);
    expect(await controller.send(draft('next'))).toBe('sent');
    expect(h.transport.callsOf('send_session_message')).toEqual([{ runId: 'run-1', message: 'next', attachments: null, skills: null }]);
  });

  // The chosen skills go with a Codex message only, and once: the next message starts without them.
  it.each([
    ['codex', [{ name: 'lint', path: '/s/lint/SKILL.md' }]],
    ['claude', null]
  ])('a %s run sends the chosen skills as %j', async (agent, sent) => {
    expect(await openRun(h, runMeta({ status: 'idle', agent }))).toBe(true);
    h.transport.on('send_session_message', null);
    controller.catalog.choose({ name: 'lint', path: '/s/lint/SKILL.md', description: 'Lints' });
    expect(await controller.send(draft('check it'))).toBe('sent');
    expect(await controller.send(draft('and again'))).toBe('sent');
    expect(h.transport.callsOf('send_session_message').map((c) => c?.skills)).toEqual([sent, null]);
  });
});

describe('a message sent while a permission request waits', () => {
  it('is shown queued until the session starts it, and is not marked when nothing runs', async () => {
    h.middleware.start();
    await runWaitingOnBash();
    h.transport.on('send_session_message', null);
    expect(await controller.send(draft('then the docs'))).toBe('sent');
    const users = () => h.store.timeline.filter((e) => e.kind === 'user').map((e) => [e.content, e.kind === 'user' && !!e.queued]);
    expect(users()).toEqual([['test it', false], ['then the docs', true]]);
    // What the running turn still brings is drawn above the message that waits for it.
    const kinds = () => h.store.timeline.map((e) => (e.kind === 'user' ? `user:${e.content}` : e.kind));
    h.transport.emit('bus-event', { type: 'message_complete', text: 'Tests pass.', message_id: 'm1', run_id: 'run-1', _seq: 5 });
    await vi.waitFor(() => expect(kinds()).toEqual(['user:test it', 'tool', 'assistant', 'user:then the docs']));
    h.transport.emit('bus-event', { type: 'user_message', text: 'then the docs', uuid: 'u2', run_id: 'run-1', _seq: 6 });
    await vi.waitFor(() => expect(users()).toEqual([['test it', false], ['then the docs', false]]));
    h.transport.emit('bus-event', { type: 'message_complete', text: 'Docs done.', message_id: 'm2', run_id: 'run-1', _seq: 7 });
    await vi.waitFor(() => expect(kinds()).toEqual(['user:test it', 'tool', 'assistant', 'user:then the docs', 'assistant']));

    h.transport.emit('bus-event', { type: 'run_state', state: 'idle', error: null, exit_code: null, run_id: 'run-1', _seq: 8 });
    await vi.waitFor(() => expect(h.store.phase).toBe('idle'));
    expect(await controller.send(draft('one more'))).toBe('sent');
    expect(users().at(-1)).toEqual(['one more', false]);
    h.middleware.destroy();
  });

  it('is shown as not sent when the session ends before its turn', async () => {
    h.middleware.start();
    await runWaitingOnBash();
    h.transport.on('send_session_message', null);
    expect(await controller.send(draft('then the docs'))).toBe('sent');
    h.transport.on('get_run', runMeta({ status: 'failed' }));
    h.transport.emit('bus-event', { type: 'run_state', state: 'failed', error: 'Process exited with code 1', exit_code: 1, run_id: 'run-1', _seq: 5 });
    await vi.waitFor(() => expect(h.store.phase).toBe('failed'));
    const last = h.store.timeline.at(-1);
    expect(last?.kind === 'user' && [last.content, !!last.queued, !!last.unsent]).toEqual(['then the docs', false, true]);
    h.middleware.destroy();
  });
});

describe('answering a permission request', () => {
  it('sends the chosen rule and the tool input, and shows the tool running at once', async () => {
    const tool = await runWaitingOnBash();
    let release: () => void = () => undefined;
    h.transport.on('respond_permission', () => new Promise<void>((r) => (release = r)));
    const always = permissionChoices(tool.suggestions).find((c) => c.id.startsWith('rule-'))!;
    const answered = controller.respondPermission(tool, always);
    expect(allTools(h.store.timeline)[0].status).toBe('running');
    expect(controller.answered.has('q1')).toBe(true);
    release();
    expect(await answered).toBe(true);
    expect(h.transport.callsOf('respond_permission')).toEqual([
      { runId: 'run-1', requestId: 'q1', behavior: 'allow', updatedPermissions: [SUGGESTION], updatedInput: { command: 'npm test' }, denyMessage: null, interrupt: null }
    ]);
  });

  it('marks the answer as not delivered when the command fails, and offers the prompt again', async () => {
    const tool = await runWaitingOnBash();
    h.transport.on('respond_permission', () => {
      throw new Error('No pending permission request');
    });
    const stop = permissionChoices([]).find((c) => c.id === 'deny-stop')!;
    expect(await controller.respondPermission(tool, stop)).toBe(false);
    expect(h.transport.callsOf('respond_permission')[0]).toMatchObject({ behavior: 'deny', interrupt: true });
    expect(allTools(h.store.timeline)[0].status).toBe('response_failed');
    expect(controller.answered.has('q1')).toBe(false);
  });

  // The picker and the session's details read the store's mode: a switch the answer makes shows there at
  // once, and goes back when the answer never reached the session.
  it.each([
    ['delivered', true, 'acceptEdits'],
    ['refused', false, 'default']
  ])('"Switch to … mode" shows the mode in force when the answer is %s', async (_, delivered, shown) => {
    const suggestion = { type: 'setMode', mode: 'acceptEdits', destination: 'session' };
    const events = stored([
      { type: 'session_init', permissionMode: 'default', model: 'm', tools: [], cwd: '/w' },
      { type: 'tool_start', tool_use_id: 't1', tool_name: 'Write', input: { file_path: '/w/a.txt', content: 'x' } },
      { type: 'permission_prompt', request_id: 'q2', tool_name: 'Write', tool_use_id: 't1', tool_input: {}, decision_reason: '', suggestions: [suggestion] }
    ]);
    expect(await openRun(h, runMeta({ status: 'running' }), events)).toBe(true);
    expect(h.store.permissionMode).toBe('default');
    h.transport.on('respond_permission', () => {
      if (!delivered) throw new Error('No pending permission request');
    });
    const tool = allTools(h.store.timeline)[0];
    const switchMode = permissionChoices(tool.suggestions).find((c) => c.mode === 'acceptEdits')!;
    expect(await controller.respondPermission(tool, switchMode)).toBe(delivered);
    expect(h.store.permissionMode).toBe(shown);
    expect(h.transport.callsOf('respond_permission')[0]).toMatchObject({ behavior: 'allow', updatedPermissions: [suggestion] });
  });

  it('answers a question that came as a permission with the tool input and the answers', async () => {
    const input = { questions: [{ question: 'Which database?', header: 'DB', options: [{ label: 'SQLite' }, { label: 'Postgres' }], multiSelect: false }] };
    const events = stored([
      { type: 'tool_start', tool_use_id: 't1', tool_name: 'AskUserQuestion', input },
      { type: 'permission_prompt', request_id: 'q7', tool_name: 'AskUserQuestion', tool_use_id: 't1', tool_input: input, decision_reason: '' }
    ]);
    expect(await openRun(h, runMeta({ status: 'running' }), events)).toBe(true);
    h.transport.on('respond_permission', null);
    const tool = allTools(h.store.timeline)[0];
    await controller.answerQuestion(tool, questionsOf(tool.input), { '0': { selected: ['Postgres'], other: null } });
    expect(h.transport.callsOf('respond_permission')).toMatchObject([
      { requestId: 'q7', behavior: 'allow', updatedInput: { ...input, answers: { 'Which database?': 'Postgres' } } }
    ]);
  });
});

// Choosing Codex on the start screen says when it cannot run: not installed, or signed in neither by
// its own login nor through a provider the app manages.
describe('the start screen with Codex chosen', () => {
  const PROVIDER = { id: 'custom', name: 'Mine', base_url: 'http://127.0.0.1:9/v1', env_key: 'OPENAI_API_KEY', wire_api: 'responses' };
  it.each([
    ['signed out, no provider', { installed: true, logged_in: false }, undefined, 'Codex not logged in. Run: codex login'],
    ['signed out, a provider managed by the app', { installed: true, logged_in: false }, PROVIDER, null],
    ['signed in', { installed: true, logged_in: true }, undefined, null],
    ['not installed, even with a provider', { installed: false, logged_in: false }, PROVIDER, 'Codex CLI not found. Install: npm i -g @openai/codex']
  ])('%s', async (_name, auth, provider, shown) => {
    h.transport.on('get_user_settings', { auth_mode: 'cli', codex_provider: provider });
    h.transport.on('check_codex_auth', auth);
    await controller.setAgent('codex');
    expect(controller.pageError).toBe(shown);
  });

  it('says nothing about Codex once another agent is chosen, even when the check answers late', async () => {
    h.transport.on('get_user_settings', { auth_mode: 'cli' });
    h.transport.on('check_codex_auth', { installed: true, logged_in: false });
    await controller.setAgent('codex');
    expect(controller.pageError).toBe('Codex not logged in. Run: codex login');
    await controller.setAgent('claude');
    expect(controller.pageError).toBe(null);

    let answer: (value: unknown) => void = () => {};
    h.transport.on('check_codex_auth', () => new Promise((resolve) => (answer = resolve)));
    const late = controller.setAgent('codex');
    await vi.waitFor(() => expect(h.transport.callsOf('check_codex_auth').length).toBeGreaterThan(1));
    await controller.setAgent('claude');
    answer({ installed: true, logged_in: false });
    await late;
    expect(controller.pageError).toBe(null);
  });
});

describe('permission mode', () => {
  it('is saved, sent to a live session, and reverted when the save fails', async () => {
    expect(await openRun(h, runMeta({ status: 'idle' }))).toBe(true);
    h.transport.on('update_user_settings', {});
    h.transport.on('update_agent_settings', {});
    h.transport.on('send_session_control', null);
    await controller.setPermissionMode('plan');
    expect(h.store.permissionMode).toBe('plan');
    expect(h.transport.callsOf('update_user_settings')).toEqual([{ patch: { permission_mode: 'plan' } }]);
    expect(h.transport.callsOf('update_agent_settings')).toEqual([{ agent: 'claude', patch: { plan_mode: true } }]);
    expect(h.transport.callsOf('send_session_control')).toEqual([{ runId: 'run-1', subtype: 'set_permission_mode', params: { mode: 'plan' } }]);

    h.transport.on('update_user_settings', () => {
      throw new Error('disk full');
    });
    await controller.setPermissionMode('bypassPermissions');
    expect(h.store.permissionMode).toBe('plan');
    expect(controller.pageError).toBe('Failed to switch to Bypass mode: disk full');
    expect(h.transport.callsOf('send_session_control')).toHaveLength(1);
  });
});
