import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BusEvent, HistoryPage, RunMeta } from '$lib/api/types';
import { log } from '$lib/debug/log';
import { detach, harness, openRun, runMeta, serveRun, stored, type Harness } from '$lib/testing/session';
import { sessionPermissionMode } from './permission-mode';
import { allTools } from './timeline';

let h: Harness;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(log, 'warn').mockImplementation(() => undefined);
  h = harness();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  detach();
});

const settle = () => vi.advanceTimersByTimeAsync(0);

const contents = () => h.store.timeline.map((e) => ('content' in e ? `${e.kind}:${e.content}` : `${e.kind}`));

function historyStore(run: RunMeta, opts: { lastSeq?: number; pages?: HistoryPage[]; stateEvents?: BusEvent[] } = {}) {
  h.transport.on('get_run', run);
  h.transport.on('get_history_summary', {
    generationId: 'g1',
    pageCount: opts.pages?.length ?? 0,
    lastSeq: opts.lastSeq ?? 0,
    sourceSize: 100,
    stateEvents: opts.stateEvents ?? []
  });
  h.transport.on('get_history_page', (args) => {
    const pages = opts.pages ?? [];
    const cursor = args?.beforeCursor;
    return cursor === null ? pages[0] : pages.find((p, i) => i > 0 && pages[i - 1].pageCursor === cursor);
  });
}

describe('opening a run', () => {
  it('catches an active run up from the event log past what its history store projected', async () => {
    const log = stored([
      { type: 'user_message', text: 'hi', uuid: 'u1' },
      { type: 'run_state', state: 'running', exit_code: null, error: null },
      { type: 'message_complete', message_id: 'm1', text: 'hello' },
      ...Array.from({ length: 150 }, (_, i) => ({ type: 'command_output', content: `line ${i}` })),
      { type: 'run_state', state: 'completed', exit_code: 0, error: null }
    ]);
    expect(await openRun(h, runMeta({ status: 'running', model: 'opus' }), log)).toBe(true);
    expect(h.store.phase).toBe('completed');
    expect(contents().slice(0, 3)).toEqual(['user:hi', 'assistant:hello', 'command_output:line 0']);
    expect(h.store.timeline).toHaveLength(152);
    expect(h.store.model).toBe('opus');
    expect(h.transport.callsOf('get_bus_events_page')).toEqual([
      { id: 'run-1', sinceSeq: 0, offset: 0 },
      { id: 'run-1', sinceSeq: 100, offset: 0 }
    ]);
  });

  it.each([
    ['an imported Codex run shows the model it ran, not the last choice', { agent: 'codex', model: 'gpt-5.1-codex', status: 'completed' }, [], 'gpt-5.1-codex'],
    ['a Codex run on the default shows the default', { agent: 'codex', model: null, status: 'completed' }, [], null],
    ['a Codex session names the model it serves', { agent: 'codex', model: null, status: 'idle' }, [{ type: 'session_init', model: 'gpt-served', tools: [], cwd: '/w' }], 'gpt-served']
  ])('%s', async (_name, run, events, shown) => {
    h.store.chooseModel('left-over');
    expect(await openRun(h, runMeta(run as Partial<RunMeta>), stored(events))).toBe(true);
    expect(h.store.model).toBe(shown);
  });

  it('shows the mode a permission answer switched the run to before a session reports one', async () => {
    const log = stored([{ type: 'session_init', model: 'opus', tools: [], cwd: '/w', permissionMode: 'acceptEdits' }, { type: 'run_state', state: 'completed', exit_code: 0, error: null }]);
    expect(await openRun(h, runMeta({ status: 'completed', permission_mode: 'plan' }), log)).toBe(true);
    expect(h.store.permissionMode).toBe('plan');
  });

  it('fails with "History catch-up cursor did not advance" when a page does not move on', async () => {
    h.transport.on('get_run', runMeta({ status: 'running' }));
    h.transport.on('get_bus_events_page', { events: [], lastSeq: 0, hasMore: true, nextOffset: 0 });
    expect(await h.store.loadRun('run-1')).toBe(false);
    expect(h.store.phase).toBe('failed');
    expect(h.store.error).toBe('History catch-up cursor did not advance');
  });

  it('shows the latest history page and its state, then catches up from the checkpoint', async () => {
    historyStore(runMeta({ status: 'idle' }), {
      lastSeq: 40,
      stateEvents: stored([{ type: 'session_init', model: 'opus', tools: [], cwd: '/w', slash_commands: ['compact'] }], 30),
      pages: [
        {
          generationId: 'g1',
          pageCursor: 'c1',
          hasMore: true,
          entries: [
            { kind: 'user', id: 'u1', content: { preview: 'hi' } },
            { kind: 'assistant', id: 'm1', content: 'hello' },
            { kind: 'tool', id: 't1', toolUseId: 't1', toolName: 'Bash', status: 'success' },
            { kind: 'placeholder', id: 'p' }
          ]
        },
        { generationId: 'g1', pageCursor: 'c0', hasMore: false, entries: [{ kind: 'user', id: 'u0', content: 'older' }] }
      ]
    });
    h.transport.on('get_bus_events_page', {
      events: stored([{ type: 'message_complete', message_id: 'm1', text: 'hello' }, { type: 'command_output', content: 'new' }], 41),
      lastSeq: 42,
      hasMore: false,
      nextOffset: 200
    });
    expect(await h.store.loadRun('run-1')).toBe(true);
    expect(h.transport.callsOf('get_bus_events_page')).toEqual([{ id: 'run-1', sinceSeq: 40, offset: 100 }]);
    // The newest page holds few entries: the older one is read at once.
    expect(contents()).toEqual(['user:older', 'user:hi', 'assistant:hello', 'tool', 'command_output:new']);
    expect(h.store.sessionCommands.map((c) => c.name)).toEqual(['compact']);
    expect(h.store.historyHasMore).toBe(false);
    expect(h.store.lastSeq).toBe(42);
    expect(h.store.phase).toBe('idle');
  });

  it('rebuilds the projection when the log asks for it, and gives up after three rebuilds', async () => {
    historyStore(runMeta({ status: 'running' }), { lastSeq: 10 });
    let summaries = 0;
    h.transport.on('get_history_summary', (args) => {
      summaries += 1;
      return { generationId: 'g', pageCount: 0, lastSeq: 10 * summaries, sourceSize: 0, stateEvents: [], refresh: args?.refresh };
    });
    h.transport.on('get_bus_events_page', () => {
      throw new Error('HISTORY_PROJECTION_REQUIRED: bus event exceeds bounded catch-up line limit');
    });
    expect(await h.store.loadRun('run-1')).toBe(false);
    expect(h.store.error).toBe('History catch-up remained oversized after bounded rebuilds');
    expect(h.transport.callsOf('get_history_summary').map((a) => a?.refresh)).toEqual([false, true, true, true]);

    summaries = 0;
    h.transport.on('get_history_summary', () => ({ generationId: 'g', pageCount: 0, lastSeq: 10, sourceSize: 0 }));
    expect(await h.store.loadRun('run-1')).toBe(false);
    expect(h.store.error).toBe('History projection checkpoint did not advance during rebuild');
  });

  it('rebuilds when a catch-up page crosses a turn that was cut off', async () => {
    historyStore(runMeta({ status: 'idle' }), { lastSeq: 5 });
    let refreshed = false;
    h.transport.on('get_history_summary', (args) => {
      refreshed ||= args?.refresh === true;
      return { generationId: 'g', pageCount: 0, lastSeq: refreshed ? 9 : 5, sourceSize: 0 };
    });
    h.transport.on('get_bus_events_page', (args) =>
      args?.sinceSeq === 5
        ? { events: stored([{ type: 'tool_start', tool_use_id: 't', tool_name: 'Bash', input: {} }, { type: 'user_message', text: 'next' }], 6), lastSeq: 7, hasMore: false, nextOffset: 0 }
        : { events: [], lastSeq: 9, hasMore: false, nextOffset: 0 }
    );
    expect(await h.store.loadRun('run-1')).toBe(true);
    expect(h.transport.callsOf('get_history_summary').map((a) => a?.refresh)).toEqual([false, true]);
    expect(h.store.timeline).toEqual([]);
  });

  it('a newer load overtakes an older one, which then changes nothing', async () => {
    let release: () => void = () => undefined;
    h.transport.on('get_run', (args) =>
      args?.id === 'slow' ? new Promise((resolve) => (release = () => resolve(runMeta({ id: 'slow' })))) : runMeta({ id: 'fast', status: 'completed' })
    );
    h.transport.on('get_bus_events_page', { events: [], lastSeq: 0, hasMore: false, nextOffset: 0 });
    const slow = h.store.loadRun('slow');
    await settle();
    expect(await h.store.loadRun('fast')).toBe(true);
    release();
    expect(await slow).toBe(false);
    expect(h.store.run?.id).toBe('fast');
    expect(h.store.phase).toBe('completed');
  });

  it('in a browser, subscribes the run from the last event applied before releasing live events', async () => {
    h = harness(false);
    serveRun(h.transport, runMeta({ status: 'running' }), stored([{ type: 'command_output', content: 'a' }, { type: 'command_output', content: 'b' }]));
    expect(await h.store.loadRun('run-1')).toBe(true);
    expect(h.transport.subscriptions).toEqual([{ runId: 'run-1', lastSeq: 2, mode: 'history' }]);
  });

  it('syncs an imported run first and reads it and its history again when the sync found events', async () => {
    serveRun(h.transport, runMeta({ source: 'cli_import', status: 'completed' }));
    h.transport.on('sync_cli_session', { newEvents: 3 });
    expect(await h.store.loadRun('run-1')).toBe(true);
    // The record, the summary and the newest page go out together; what the sync added needs the record
    // and the summary read again.
    expect(h.transport.commands().slice(0, 6)).toEqual([
      'get_run',
      'get_history_summary',
      'get_history_page',
      'sync_cli_session',
      'get_run',
      'get_history_summary'
    ]);
  });

  // A turn stored twice (by the live session and again from the CLI's transcript): the run opens, and
  // shows the turn once.
  it.each([
    [
      'in its history pages',
      () =>
        historyStore(runMeta({ source: 'cli_import', status: 'completed' }), {
          pages: [
            {
              generationId: 'g1',
              pageCursor: 'c1',
              hasMore: false,
              entries: [
                { kind: 'user', id: 'u1', content: 'again' },
                { kind: 'assistant', id: 'm1', content: 'reply' },
                { kind: 'user', id: 'u1', content: 'again' },
                { kind: 'assistant', id: 'm1', content: 'reply' }
              ]
            }
          ]
        })
    ],
    [
      'in the log after them',
      () =>
        serveRun(
          h.transport,
          runMeta({ source: 'cli_import', status: 'idle' }),
          stored([
            { type: 'user_message', text: 'again', uuid: 'u1' },
            { type: 'message_complete', message_id: 'm1', text: 'reply' },
            { type: 'user_message', text: 'again', uuid: 'u1' },
            { type: 'message_complete', message_id: 'm1', text: 'reply' }
          ])
        )
    ]
  ])('opens a run whose log holds a turn twice %s', async (_, serve) => {
    h.transport.on('sync_cli_session', { newEvents: 0 });
    serve();
    expect(await h.store.loadRun('run-1')).toBe(true);
    expect(contents()).toEqual(['user:again', 'assistant:reply']);
  });

  it('loads older pages before the shown ones, skipping entries already shown', async () => {
    const page = (cursor: string, hasMore: boolean, ids: string[]): HistoryPage => ({
      generationId: 'g1',
      pageCursor: cursor,
      hasMore,
      entries: ids.map((id) => ({ kind: 'user', id, content: id }))
    });
    historyStore(runMeta({ status: 'completed' }), { pages: [page('c1', true, ['u3', 'u4']), page('c2', true, ['u2', 'u3']), page('c3', false, ['u1'])] });
    await h.store.loadRun('run-1');
    expect(contents()).toEqual(['user:u1', 'user:u2', 'user:u3', 'user:u4']);
    expect(h.store.historyHasMore).toBe(false);
    expect(await h.store.loadOlderHistory()).toBe(false);
  });

  it('an older page that does not move the cursor fails the load of older entries', async () => {
    historyStore(runMeta({ status: 'completed' }), {
      pages: [{ generationId: 'g1', pageCursor: 'c1', hasMore: true, entries: [] }]
    });
    h.transport.on('get_history_page', { generationId: 'g1', pageCursor: 'c1', hasMore: true, entries: [] });
    await h.store.loadRun('run-1');
    expect(await h.store.loadOlderHistory()).toBe(false);
    expect(h.store.error).toBe('History page cursor did not advance while loading older messages');
  });
});

describe('starting a session', () => {
  beforeEach(() => {
    h.transport.on('get_agent_settings', {});
    h.transport.on('start_run', runMeta({ id: 'new-run', status: 'running' }));
    h.transport.on('start_session', null);
    h.transport.on('stop_session', null);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>, string | null, string | null]>([
    ['settings mode "auto_read"', { permission_mode: 'auto_read' }, {}, null, 'acceptEdits'],
    ['plan mode from the agent settings', { permission_mode: 'auto_all' }, { plan_mode: true }, null, 'plan'],
    ['an explicit override', { permission_mode: 'ask' }, { plan_mode: true }, 'dontAsk', 'dontAsk'],
    ['no mode set', {}, {}, null, null]
  ])('%s', async (_label, settings, agentSettings, override, expected) => {
    h.transport.on('get_user_settings', settings);
    h.transport.on('get_agent_settings', agentSettings);
    await h.store.startSession('hi', '/w', [], override);
    expect(h.transport.callsOf('start_session')[0]?.permissionModeOverride).toBe(expected);
  });

  it('maps every settings mode', () => {
    expect(['ask', 'auto_read', 'auto_all', 'plan', 'auto', 'dont_ask', 'custom'].map(sessionPermissionMode)).toEqual([
      'default',
      'acceptEdits',
      'bypassPermissions',
      'plan',
      'auto',
      'dontAsk',
      'custom'
    ]);
  });

  it('starts a stream session, and after 30 s in "spawning" fails it and stops it', async () => {
    h.transport.on('get_user_settings', { auth_mode: 'api' });
    const result = await h.store.startSession('hello there', '/w', [{ name: 'a.png', type: 'image/png', size: 3, contentBase64: 'AAA' }]);
    expect(result).toEqual({ status: 'success', runId: 'new-run' });
    expect(h.transport.callsOf('start_run')).toEqual([
      { prompt: 'hello there', cwd: '/w', agent: 'claude', model: null, remoteHostName: null, platformId: 'anthropic', executionPath: 'session_actor' }
    ]);
    expect(h.transport.callsOf('start_session')).toEqual([
      {
        runId: 'new-run',
        mode: null,
        sessionId: null,
        initialMessage: 'hello there',
        attachments: [{ content_base64: 'AAA', media_type: 'image/png', filename: 'a.png' }],
        platformId: 'anthropic',
        permissionModeOverride: null
      }
    ]);
    expect(h.transport.subscriptions).toEqual([{ runId: 'new-run', lastSeq: 0, mode: 'live' }]);
    expect(contents()).toEqual(['user:hello there']);
    expect(h.store.phase).toBe('spawning');
    await vi.advanceTimersByTimeAsync(29_999);
    expect(h.store.phase).toBe('spawning');
    await vi.advanceTimersByTimeAsync(1);
    expect(h.store.phase).toBe('failed');
    expect(h.store.error).toBe('Session failed to start (CLI did not respond). Try again or check CLI installation.');
    expect(h.transport.callsOf('stop_session')).toEqual([{ runId: 'new-run' }]);
  });

  it('matches the echo of the first message to the entry shown, and waits 60 s for an answer', async () => {
    h.transport.on('get_user_settings', {});
    await h.store.startSession('hello', '/w');
    h.store.applyEvent({ type: 'run_state', run_id: 'new-run', state: 'running', _seq: 1 });
    h.store.applyEvent({ type: 'user_message', run_id: 'new-run', text: 'hello', uuid: 'cli-1', _seq: 2 });
    expect(h.store.timeline).toMatchObject([{ kind: 'user', content: 'hello', cliUuid: 'cli-1', anchorId: 'cli-1' }]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.store.error).toBe('No response after 60s — still waiting for API.');
    h.store.applyEvent({ type: 'message_delta', run_id: 'new-run', text: 'Hi' });
    expect(h.store.error).toBeNull();
  });

  it('does not wait for an answer to a known slash command, and stops waiting once the turn ends', async () => {
    h.transport.on('get_user_settings', {});
    await h.store.startSession('/compact', '/w');
    h.store.applyEvent({ type: 'run_state', run_id: 'new-run', state: 'running' });
    await vi.advanceTimersByTimeAsync(61_000);
    expect(h.store.error).toBeNull();
  });

  it('a failed start shows the error and fails the phase', async () => {
    h.transport.on('get_user_settings', {});
    h.transport.on('start_run', () => {
      throw new Error('Working directory does not exist');
    });
    await expect(h.store.startSession('hi', '/nope')).rejects.toThrow('Working directory does not exist');
    expect(h.store.phase).toBe('failed');
    expect(h.store.error).toBe('Working directory does not exist');
  });

  it('a run whose session could not start is left behind: the next message starts a new run', async () => {
    h.transport.on('get_user_settings', {});
    h.transport.on('start_session', () => {
      throw new Error('Codex app-server transport is not supported on remote hosts yet');
    });
    await expect(h.store.startSession('hi', '/w')).rejects.toThrow('not supported on remote hosts');
    expect(h.store.run).toBeNull();
    expect(h.store.currentRunId).toBeNull();
    expect(h.store.error).toBe('Codex app-server transport is not supported on remote hosts yet');
  });
});

describe('sending a message', () => {
  beforeEach(() => {
    for (const c of ['send_session_message', 'send_session_control', 'start_session', 'send_chat_message', 'stop_session']) h.transport.on(c, null);
  });

  async function openAt(run: Partial<RunMeta>, state?: string) {
    await openRun(h, runMeta(run), state ? stored([{ type: 'run_state', state, exit_code: null, error: null }]) : []);
  }

  it.each<[string, Partial<RunMeta>, string | undefined, string, Record<string, unknown>]>([
    ['a running Codex session is steered', { agent: 'codex', status: 'running' }, 'running', 'send_session_control', { runId: 'run-1', subtype: 'steer', params: { text: 'more' } }],
    ['a live session gets the message', { status: 'idle' }, 'idle', 'send_session_message', { runId: 'run-1', message: 'more', attachments: null, skills: null }],
    ['an ended Codex session starts again with it', { agent: 'codex', status: 'completed' }, undefined, 'start_session', { runId: 'run-1', mode: null, sessionId: 'sess-1', initialMessage: 'more', attachments: null, platformId: null, permissionModeOverride: null }],
    ['a run of one process per message', { execution_path: 'pipe_exec', status: 'completed' }, undefined, 'send_chat_message', { runId: 'run-1', message: 'more', attachments: null, model: null, clientUuid: null }],
    ['a fork whose session never started starts it on its conversation', { status: 'pending' }, undefined, 'start_session', { runId: 'run-1', mode: 'resume', sessionId: 'sess-1', initialMessage: 'more', attachments: null, platformId: null, permissionModeOverride: null }]
  ])('%s', async (_label, run, state, command, args) => {
    await openAt(run, state);
    await expect(h.store.sendMessage('more')).resolves.toEqual({ status: 'success' });
    expect(h.transport.callsOf(command)).toEqual([args]);
  });

  it('an ended Claude stream session cannot take messages', async () => {
    await openAt({ status: 'completed' });
    await expect(h.store.sendMessage('more')).rejects.toThrow('Session ended — start a new session to continue.');
    expect(h.transport.callsOf('send_session_message')).toEqual([]);
  });
});

describe('stopping and interrupting', () => {
  beforeEach(() => {
    for (const c of ['send_session_control', 'stop_session', 'stop_run']) h.transport.on(c, null);
  });

  it('stops a running live session: interrupt, half a second, then stop', async () => {
    await openRun(h, runMeta({ status: 'running' }), stored([{ type: 'run_state', state: 'running', exit_code: null, error: null }]));
    const stopping = h.store.stop();
    await settle();
    expect(h.transport.commands().slice(-1)).toEqual(['send_session_control']);
    await vi.advanceTimersByTimeAsync(500);
    await stopping;
    expect(h.transport.callsOf('stop_session')).toEqual([{ runId: 'run-1' }]);
    expect(h.store.phase).toBe('stopped');
    expect(h.store.run?.status).toBe('stopped');
  });

  it('stops a run without a live session with stop_run', async () => {
    await openRun(h, runMeta({ status: 'running', execution_path: 'pipe_exec' }));
    await h.store.stop();
    expect(h.transport.callsOf('stop_run')).toEqual([{ id: 'run-1' }]);
    expect(h.store.phase).toBe('stopped');
  });

  it('an interrupt that fails stops the session', async () => {
    await openRun(h, runMeta({ status: 'running' }), stored([{ type: 'run_state', state: 'running', exit_code: null, error: null }]));
    h.transport.on('send_session_control', () => {
      throw new Error('no session');
    });
    await h.store.interrupt();
    expect(h.transport.callsOf('stop_session')).toEqual([{ runId: 'run-1' }]);
    expect(h.store.phase).toBe('stopped');
  });
});

describe('resuming', () => {
  beforeEach(() => {
    h.transport.on('start_session', null);
    h.transport.on('stop_run', null);
    h.transport.on('get_bus_events_page', { events: [], lastSeq: 0, hasMore: false, nextOffset: 0 });
  });

  it('a second resume while one runs is cancelled at once', async () => {
    let release: () => void = () => undefined;
    h.transport.on('get_run', () => new Promise((resolve) => (release = () => resolve(runMeta({ status: 'completed' })))));
    const first = h.store.resumeSession('run-1', 'resume', 'go on');
    await expect(h.store.resumeSession('run-1', 'resume')).resolves.toEqual({ status: 'cancelled' });
    release();
    await expect(first).resolves.toEqual({ status: 'success', runId: 'run-1' });
    expect(h.transport.callsOf('start_session')).toEqual([
      { runId: 'run-1', mode: 'resume', sessionId: 'sess-1', initialMessage: 'go on', attachments: null, platformId: null, permissionModeOverride: null }
    ]);
    expect(h.store.phase).toBe('spawning');
    expect(contents()).toEqual(['user:go on']);
  });

  it.each<[string, Partial<RunMeta>, string]>([
    ['a run that stays active', { status: 'running' }, 'Session is still running'],
    ['a run without a session id', { status: 'completed', session_id: null }, 'No session_id available for resume']
  ])('refuses %s', async (_label, run, error) => {
    h.transport.on('get_run', runMeta(run));
    await expect(h.store.resumeSession('run-1', 'resume')).resolves.toEqual({ status: 'failed' });
    expect(h.store.error).toBe(error);
    expect(h.transport.callsOf('start_session')).toEqual([]);
  });

  it('a fork makes a new run, shows its history and answers its id', async () => {
    h.transport.on('get_run', (args) => runMeta({ id: String(args?.id), status: args?.id === 'run-1' ? 'completed' : 'pending' }));
    h.transport.on('fork_session', 'run-2');
    h.transport.on('get_bus_events_page', (args) =>
      args?.id === 'run-2'
        ? { events: stored([{ type: 'user_message', text: 'copied' }], 1, 'run-2'), lastSeq: 1, hasMore: false, nextOffset: 9 }
        : { events: [], lastSeq: 0, hasMore: false, nextOffset: 0 }
    );
    await expect(h.store.resumeSession('run-1', 'fork')).resolves.toEqual({ status: 'success', runId: 'run-2' });
    expect(h.store.run?.id).toBe('run-2');
    expect(contents()).toEqual(['user:copied']);
    expect(h.transport.callsOf('start_session')).toEqual([]);
    // The page then sends there: the first message starts the fork's session.
    await expect(h.store.sendMessage('go on')).resolves.toEqual({ status: 'success' });
    expect(h.transport.callsOf('start_session')).toEqual([
      { runId: 'run-2', mode: 'resume', sessionId: 'sess-1', initialMessage: 'go on', attachments: null, platformId: null, permissionModeOverride: null }
    ]);
    expect(h.store.phase).toBe('spawning');
    expect(contents()).toEqual(['user:copied', 'user:go on']);
  });
});

describe('answers', () => {
  it('answers a Codex question through the user-input answer, keyed by question id', async () => {
    h.transport.on('respond_user_input', null);
    await openRun(h, runMeta({ agent: 'codex' }), stored([
      { type: 'tool_start', tool_use_id: 'q1', tool_name: 'AskUserQuestion', input: { questions: [{ id: 'colour', question: 'Colour?' }] } },
      { type: 'permission_prompt', request_id: 'req-9', tool_name: 'AskUserQuestion', tool_use_id: 'q1', tool_input: { questions: [{ id: 'colour' }] }, decision_reason: '' }
    ]));
    await h.store.answerToolQuestion('q1', 'blue');
    expect(h.transport.callsOf('respond_user_input')).toEqual([{ runId: 'run-1', requestId: 'req-9', answers: { colour: ['blue'] } }]);
    expect(allTools(h.store.timeline)[0]).toMatchObject({ status: 'success', output: { answer: 'blue' } });
  });

  it('a Codex answer that fails marks the question, unless it was never started', async () => {
    await openRun(h, runMeta({ agent: 'codex' }), stored([
      { type: 'tool_start', tool_use_id: 'q1', tool_name: 'AskUserQuestion', input: {} },
      { type: 'tool_end', tool_use_id: 'q1', tool_name: 'AskUserQuestion', output: '', status: 'error' }
    ]));
    h.transport.on('respond_user_input', () => {
      throw new Error('[interaction:not_started] nope');
    });
    await expect(h.store.answerToolQuestion('q1', { __askMulti: true, byId: { a: 'x' }, byText: { 'A?': 'x' } })).rejects.toThrow();
    expect(allTools(h.store.timeline)[0].status).toBe('ask_pending');
    h.transport.on('respond_user_input', () => {
      throw new Error('session gone');
    });
    await expect(h.store.answerToolQuestion('q1', 'x')).rejects.toThrow('session gone');
    expect(allTools(h.store.timeline)[0].status).toBe('response_failed');
  });

  it('permission answers show at once', async () => {
    await openRun(h, runMeta(), stored([
      { type: 'tool_start', tool_use_id: 'a', tool_name: 'Bash', input: {} },
      { type: 'permission_prompt', request_id: 'r1', tool_name: 'Bash', tool_use_id: 'a', tool_input: {}, decision_reason: '' },
      { type: 'tool_start', tool_use_id: 'b', tool_name: 'Write', input: {} },
      { type: 'permission_prompt', request_id: 'r2', tool_name: 'Write', tool_use_id: 'b', tool_input: {}, decision_reason: '' }
    ]));
    expect(h.store.pendingToolPermissions.map((t) => t.permission_request_id)).toEqual(['r1', 'r2']);
    h.store.resolvePermissionAllow('r1');
    h.store.resolvePermissionDeny('r2');
    expect(allTools(h.store.timeline).map((t) => t.status)).toEqual(['running', 'permission_denied']);
    expect(h.store.pendingToolPermissions).toEqual([]);
  });

  it('a request whose run ended while the connection was down shows as ended once it is back, in the same conversation', async () => {
    const log = stored([
      { type: 'user_message', text: 'write it', uuid: 'u1' },
      { type: 'tool_start', tool_use_id: 'a', tool_name: 'Write', input: {} },
      { type: 'permission_prompt', request_id: 'r1', tool_name: 'Write', tool_use_id: 'a', tool_input: {}, decision_reason: '' }
    ]);
    await openRun(h, runMeta({ status: 'idle' }), log);
    expect(h.store.pendingToolPermissions.map((t) => t.permission_request_id)).toEqual(['r1']);
    // Still live after the drop: nothing is read again.
    expect(await h.store.reopenIfEnded()).toBe(false);
    expect(h.store.pendingToolPermissions).toHaveLength(1);
    // The server restarted meanwhile and recorded the run as stopped, with no event of it in the log.
    serveRun(h.transport, runMeta({ status: 'stopped' }), log);
    expect(await h.store.reopenIfEnded()).toBe(true);
    expect(h.store.pendingToolPermissions).toEqual([]);
    expect(h.store.waitingOnUser).toBe(false);
    expect(h.store.phase).toBe('stopped');
    // The conversation stays; the request's tool shows as ended.
    expect(allTools(h.store.timeline).map((t) => t.status)).toEqual(['error']);
    expect(h.store.timeline.filter((e) => e.kind === 'user').map((e) => ('content' in e ? e.content : ''))).toEqual(['write it']);
    expect(await h.store.reopenIfEnded()).toBe(false);
  });

  it('truncating to a turn drops that turn and the ones after it', async () => {
    await openRun(h, runMeta(), stored([
      { type: 'user_message', text: 'one' },
      { type: 'message_complete', message_id: 'm1', text: 'a' },
      { type: 'user_message', text: 'two' },
      { type: 'message_complete', message_id: 'm2', text: 'b' },
      { type: 'user_message', text: 'three' }
    ]));
    expect(h.store.truncateToTurn(1)).toBe(2);
    expect(contents()).toEqual(['user:one', 'assistant:a']);
  });
});

describe('history contents and sub-agents', () => {
  it('expands a truncated content from its chunks, joined before decoding', async () => {
    historyStore(runMeta({ status: 'completed' }), {
      pages: [{ generationId: 'g1', pageCursor: 'g1:1', hasMore: false, entries: [] }]
    });
    expect(await h.store.loadRun('run-1')).toBe(true);
    const text = 'é'.repeat(5);
    const bytes = new TextEncoder().encode(text);
    // The first chunk ends inside a character.
    const chunks = [bytes.slice(0, 3), bytes.slice(3)];
    h.transport.on('get_history_content_chunk', (args) => {
      const i = args?.offset === 0 ? 0 : 1;
      return {
        dataBase64: btoa(String.fromCharCode(...chunks[i])),
        offset: args?.offset,
        nextOffset: i === 0 ? 3 : bytes.length,
        eof: i === 1
      };
    });
    const content = { preview: 'é…', byteLength: bytes.length, truncated: true, contentId: 'c'.repeat(64), encoding: 'text' };
    expect(await h.store.expandContent(content)).toBe(text);
    expect(h.transport.callsOf('get_history_content_chunk').map((a) => a?.offset)).toEqual([0, 3]);
    expect(h.transport.callsOf('get_history_content_chunk')[0]).toMatchObject({ runId: 'run-1', generationId: 'g1' });
  });

  it('opens a sub-agent history page by page', async () => {
    historyStore(runMeta({ status: 'completed' }), {
      pages: [{ generationId: 'g1', pageCursor: 'g1:1', hasMore: false, entries: [] }]
    });
    expect(await h.store.loadRun('run-1')).toBe(true);
    const entry = (n: number) => ({
      kind: 'user',
      id: `sub-user-${n}`,
      anchorId: `sub-user-${n}`,
      ts: '',
      content: { preview: `q${n}`, byteLength: 2, truncated: false, encoding: 'text' },
      firstSeq: n,
      lastSeq: n
    });
    h.transport.on('get_subhistory_page', (args) =>
      args?.beforeCursor
        ? { generationId: 'g1', entries: [entry(1)], pageCursor: 'g1:1', previousCursor: null, hasMore: false }
        : { generationId: 'g1', entries: [entry(2)], pageCursor: 'g1:2', previousCursor: 'g1:2', hasMore: true }
    );
    const newest = await h.store.loadSubhistory('s'.repeat(64));
    expect(newest.entries.map((e) => e.id)).toEqual(['sub-user-2']);
    expect(newest.hasMore).toBe(true);
    const older = await h.store.loadSubhistory('s'.repeat(64), newest.previousCursor);
    expect(older.entries.map((e) => e.id)).toEqual(['sub-user-1']);
    expect(older.previousCursor).toBeNull();
    expect(h.transport.callsOf('get_subhistory_page')[1]).toEqual({
      runId: 'run-1',
      generationId: 'g1',
      subHistoryId: 's'.repeat(64),
      beforeCursor: 'g1:2'
    });
  });
});
