import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { log } from '$lib/debug/log';
import { MemoryStorage } from '$lib/browser/storage';
import { toasts } from '$lib/shell/toasts.svelte';
import { detach, harness, openRun, runMeta, stored, type Harness } from '$lib/testing/session';
import { ChatCommands } from './commands.svelte';
import { ChatController } from './controller.svelte';

let h: Harness;
let commands: ChatCommands;
let controller: ChatController;
let navigations: string[];
let inserted: string[];

function setUp(desktop: boolean) {
  h = harness(desktop);
  navigations = [];
  inserted = [];
  const env = { navigate: (href: string) => navigations.push(href), chooseFolder: async () => null };
  controller = new ChatController(h.store, env);
  commands = new ChatCommands(h.store, controller, { ...env, insertText: (text) => inserted.push(text) });
  h.transport.on('get_user_settings', {});
  h.transport.on('get_agent_settings', {});
}

beforeEach(() => {
  vi.spyOn(log, 'warn').mockImplementation(() => undefined);
  vi.stubGlobal('localStorage', new MemoryStorage());
  toasts.list = [];
  setUp(true);
});

afterEach(() => {
  h.store.unmountGuards();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  detach();
});

const printed = () => h.store.timeline.filter((e) => e.kind === 'command_output').map((e) => e.content);
const toastTexts = () => toasts.list.map((toast) => toast.text);
const sessionCalls = () => h.transport.calls.filter((c) => !['get_run', 'get_bus_events_page', 'get_history_summary'].includes(c.command));

// A live, idle run with two user turns (the CLI's uuids known).
async function idleRun(agent = 'claude') {
  const events = stored([
    { type: 'session_init', session_id: 'sess-1', slash_commands: ['compact', 'review'] },
    { type: 'user_message', text: 'first', uuid: 'cli-u1' },
    { type: 'assistant_message', text: 'one', message_id: 'm1' },
    { type: 'user_message', text: 'second', uuid: 'cli-u2' },
    { type: 'assistant_message', text: 'two', message_id: 'm2' },
    { type: 'run_state', state: 'idle', error: null, exit_code: null }
  ]);
  expect(await openRun(h, runMeta({ agent, status: 'idle' }), events)).toBe(true);
  expect(h.store.sessionAlive).toBe(true);
}

describe('the repeat loop', () => {
  it('prints the usage for a loop without a prompt and calls nothing', async () => {
    await idleRun();
    const before = sessionCalls().length;
    expect(await commands.run('/ralph --max-iterations 3')).toBe(true);
    expect(printed()).toEqual(['Usage: /ralph <prompt> [--max-iterations N] [--completion-promise TEXT]']);
    expect(sessionCalls()).toHaveLength(before);
  });

  it('starts the loop on the live session with its arguments', async () => {
    await idleRun();
    h.transport.on('start_ralph_loop', null);
    await commands.run('/ralph fix tests --max-iterations 5 --completion-promise ALL DONE');
    expect(h.transport.callsOf('start_ralph_loop')).toEqual([{ runId: 'run-1', prompt: 'fix tests', maxIterations: 5, completionPromise: 'ALL DONE' }]);
    expect(toastTexts()).toContain('Ralph loop started (max: 5, promise: ALL DONE)');
  });

  it.each([
    [{ immediate: true, iteration: 2 }, 'Loop cancelled (iteration 2)'],
    [{ immediate: false, iteration: 4 }, 'Loop will stop after current iteration (iteration 4)']
  ])('cancels with the reply %j', async (reply, text) => {
    await idleRun();
    h.transport.on('cancel_ralph_loop', reply);
    await commands.run('/stop-ralph');
    expect(toastTexts()).toContain(text);
  });

  it('refuses the loop on a Codex run', async () => {
    await idleRun('codex');
    await commands.run('/ralph fix it');
    expect(printed()).toEqual(['Ralph loop is not supported for Codex sessions yet.']);
  });
});

describe('rewind', () => {
  it('refuses without a live session', async () => {
    await commands.run('/rewind');
    expect(printed()).toEqual(['No active session. Start a conversation first.']);
    expect(commands.rewind).toBeNull();
  });

  it('previews a Claude rewind, then repeats it for every file when the agent refuses a list', async () => {
    await idleRun();
    const replies: unknown[] = [];
    h.transport.on('send_session_control', (args) => {
      replies.push(args?.params);
      const params = args?.params as { dry_run?: boolean; files?: string[] };
      if (params.dry_run) return { response: { canRewind: true, filesChanged: ['a.ts', 'b.ts'] } };
      if (params.files) return { subtype: 'error', error: 'Unknown field "files" in request' };
      return { response: { filesChanged: ['a.ts', 'b.ts'] } };
    });
    await commands.run('/undo');
    expect(commands.rewindTargets().map((u) => u.cliUuid)).toEqual(['cli-u1', 'cli-u2']);
    await commands.chooseRewindTarget(commands.rewindTargets()[1]);
    expect(commands.rewind).toMatchObject({ files: ['a.ts', 'b.ts'], selected: ['a.ts', 'b.ts'], error: null });
    commands.rewind = { ...commands.rewind!, selected: ['a.ts'] };
    await commands.confirmRewind();
    expect(replies).toEqual([
      { user_message_id: 'cli-u2', dry_run: true },
      { user_message_id: 'cli-u2', files: ['a.ts'] },
      { user_message_id: 'cli-u2' }
    ]);
    expect(toastTexts()).toContain('Selective rewind not supported — all files reverted');
    expect(h.store.timeline.at(-1)).toMatchObject({ kind: 'separator', content: 'Rewound 2 file(s) to checkpoint' });
    expect(commands.rewind).toBeNull();
  });

  it('goes on without a preview when the agent has no dry run, and reports a lost checkpoint', async () => {
    await idleRun();
    h.transport.on('send_session_control', (args) => {
      const params = args?.params as { dry_run?: boolean };
      if (params.dry_run) throw new Error('Unsupported control subtype: rewind_files');
      return { response: { canRewind: false } };
    });
    commands.openRewind();
    await commands.chooseRewindTarget(commands.rewindTargets()[0]);
    expect(commands.rewind?.previewNote).toBe('Preview is not available. You can still proceed with the rewind.');
    await commands.confirmRewind();
    expect(commands.rewind?.error).toBe('This checkpoint is no longer available.');
  });

  it('rolls a Codex run back by the turns from the chosen one and cuts the timeline there', async () => {
    await idleRun('codex');
    h.transport.on('send_session_control', {});
    await commands.run('/rewind');
    await commands.chooseRewindTarget(commands.rewindTargets()[0]);
    await commands.confirmRewind();
    expect(h.transport.callsOf('send_session_control')).toEqual([{ runId: 'run-1', subtype: 'rollback', params: { num_turns: 2 } }]);
    expect(h.store.timeline.filter((e) => e.kind === 'user')).toHaveLength(0);
    expect(toastTexts()).toContain('Rewound 2 turn(s) from history. File changes were not reverted.');
  });
});

describe('side questions', () => {
  it('takes the events of the open question only', async () => {
    await idleRun();
    commands.onSideQuestionEvent('delta', { btw_id: 'x', text: 'stray' });
    expect(commands.btw).toBeNull();
    h.transport.on('side_question', 'btw-1');
    await commands.run('/btw what does main do?');
    commands.onSideQuestionEvent('delta', { btw_id: 'other', text: 'no' });
    commands.onSideQuestionEvent('delta', { btw_id: 'btw-1', text: 'It starts ' });
    commands.onSideQuestionEvent('delta', { btw_id: 'btw-1', text: 'the app.' });
    commands.onSideQuestionEvent('complete', { btw_id: 'btw-1' });
    commands.onSideQuestionEvent('delta', { btw_id: 'btw-1', text: ' late' });
    expect(commands.btw).toEqual({ id: 'btw-1', question: 'what does main do?', answer: 'It starts the app.', done: true, error: null });
    expect(h.store.timeline.some((e) => 'content' in e && e.content === 'It starts the app.')).toBe(false);
  });

  it('asks from a browser too, where the preview window is the desktop app\'s', async () => {
    detach();
    setUp(false);
    await idleRun();
    h.transport.on('side_question', 'btw-2');
    await commands.run('/btw why?');
    expect(h.transport.callsOf('side_question')).toEqual([{ runId: 'run-1', question: 'why?' }]);
    await commands.run('/preview http://localhost:3000');
    expect(printed()).toEqual(['/preview is only available in the desktop app.']);
    expect(h.transport.callsOf('open_preview_window')).toEqual([]);
  });
});

describe('preview', () => {
  it.each(['http://192.168.1.5:3000', 'ftp://localhost/', 'http://example.com'])('refuses %s before calling anything', async (url) => {
    await commands.openPreview(url);
    expect(toastTexts()).toEqual(['Only localhost URLs are supported']);
    expect(h.transport.callsOf('open_preview_window')).toEqual([]);
  });

  it('opens a loopback page, takes its picked elements and closes on a second /preview', async () => {
    h.transport.on('open_preview_window', null).on('close_preview_window', null);
    await commands.run('/preview');
    expect(printed()).toEqual(['Usage: /preview http://localhost:3000']);
    await commands.run('/preview http://127.0.0.1:5173/');
    const [{ instanceId }] = h.transport.callsOf('open_preview_window') as Array<{ instanceId: string }>;
    expect(localStorage.getItem('qrl:preview-url')).toBe('http://127.0.0.1:5173/');
    commands.onPreviewElement({ instanceId: 'stale', tagName: 'p' });
    commands.onPreviewElement({ instanceId, url: 'http://127.0.0.1:5173/', domPath: 'p', tagName: 'p', outerHTML: '<p></p>' });
    expect(inserted).toEqual(['[Page Element]\nURL: http://127.0.0.1:5173/\nPath: p\nTag: p\nHTML: <p></p>']);
    await commands.run('/preview');
    expect(h.transport.callsOf('close_preview_window')).toHaveLength(1);
    expect(toastTexts()).toContain('Preview window closed');
  });
});

describe('small commands', () => {
  it('changes nothing for /fast on while fast mode is on', async () => {
    h.transport.on('get_cli_config', { fastMode: true });
    await commands.run('/fast on');
    expect(printed()).toEqual(['Fast mode is already ON']);
    expect(h.transport.callsOf('update_cli_config')).toEqual([]);
  });

  it('navigates for the page commands and refuses a foreign one', async () => {
    await idleRun();
    await commands.run('/mcp');
    await commands.run('/keymap');
    expect(navigations).toEqual(['/plugins?section=mcp&source=configured', '/settings?tab=shortcuts']);
    await commands.run('/goal');
    expect(printed()).toEqual(['/goal is not supported for Claude sessions.']);
  });

  it('leaves /init alone when AGENTS.md exists', async () => {
    await idleRun('codex');
    h.transport.on('agents_md_exists', true);
    await commands.run('/init');
    expect(printed()).toEqual(['AGENTS.md already exists in this project. Skipping /init to avoid overwriting it. Use /memory to edit it.']);
    expect(h.transport.callsOf('send_session_message')).toEqual([]);
  });

  it('hands a command the page does not know to the agent', async () => {
    expect(await commands.run('/compact')).toBe(false);
    expect(await commands.run('/goal')).toBe(false);
    await idleRun();
    expect(await commands.run('/compact')).toBe(false);
    expect(await commands.run('/my-project-command x')).toBe(false);
  });
});

describe('the start screen', () => {
  it("runs /doctor itself for the chosen folder, starting no chat; any other text starts one", async () => {
    controller.startFolder = () => '/work/project';
    h.transport.on('run_diagnostics', { cli: { found: true, version: '2.1.0', path: '/bin/claude' } });
    const report = await commands.startScreenReport('/doctor');
    expect(report).toContain('2.1.0');
    expect(h.transport.callsOf('run_diagnostics')).toEqual([{ cwd: '/work/project' }]);
    expect(printed()).toEqual([]);
    for (const text of ['/compact', '/doctors', 'run /doctor', '/model']) expect(await commands.startScreenReport(text)).toBeNull();
    expect(h.transport.calls.filter((c) => ['start_run', 'start_session', 'send_chat_message'].includes(c.command))).toEqual([]);
  });
});

describe('/help', () => {
  it('lists the project\u2019s command files under Other and the skills under Skills, each name once', async () => {
    await idleRun();
    controller.catalog.projectCommands = [{ name: 'deploy-app', description: 'Deploy the app' }, { name: 'review', description: 'shadowed by the session' }];
    controller.catalog.claudeSkills = [{ name: 'deep-review', path: '/p/.claude/skills/deep-review/SKILL.md', description: 'Review deeply' }];
    expect(await commands.run('/help')).toBe(true);
    const help = printed().at(-1) ?? '';
    const section = (title: string) => help.split('### ').find((part) => part.startsWith(title)) ?? '';
    expect(section('Other')).toContain('`/deploy-app` | Deploy the app');
    expect(section('Skills')).toContain('`/deep-review` | Review deeply');
    expect(help).not.toContain('shadowed by the session');
  });
});
