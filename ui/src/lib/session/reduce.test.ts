import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { BusEvent } from '$lib/api/types';
import { detach, harness, openRun, runMeta, stored, type Harness } from '$lib/testing/session';
import { turnCount } from './derived';
import { allTools } from './timeline';
import type { TimelineEntry, ToolEntry, ToolInfo } from './types';

let h: Harness;

beforeEach(async () => {
  h = harness();
  await openRun(h);
});

afterEach(() => detach());

// A live event of the open run, unnumbered unless given a `_seq`.
function live(e: Partial<BusEvent> & { type: string }): BusEvent {
  return { run_id: 'run-1', ...e } as BusEvent;
}

function apply(...events: Array<Partial<BusEvent> & { type: string }>): void {
  for (const e of events) h.store.applyEvent(live(e));
}

function tool(id: string): ToolInfo | undefined {
  return allTools(h.store.timeline).find((t) => t.tool_use_id === id);
}

function kinds(list: readonly TimelineEntry[] = h.store.timeline): string[] {
  return list.map((e) => (e.kind === 'tool' ? `tool:${e.tool.status}` : `${e.kind}:${'content' in e ? e.content : ''}`));
}

const start = (id: string, name = 'Bash', extra: Partial<BusEvent> = {}) =>
  ({ type: 'tool_start', tool_use_id: id, tool_name: name, input: { command: 'ls' }, ...extra }) as const;

describe('which events apply', () => {
  it('ignores an event whose _seq is not above the last one, and events of other runs', () => {
    h.store.applyEventBatch(stored([{ type: 'command_output', content: 'one' }, { type: 'command_output', content: 'two' }], 5), false);
    h.store.applyEvent(live({ type: 'command_output', content: 'again', _seq: 6 }));
    h.store.applyEvent(live({ type: 'command_output', content: 'older', _seq: 3 }));
    h.store.applyEvent({ type: 'command_output', content: 'other run', run_id: 'run-2', _seq: 9 });
    h.store.applyEvent(live({ type: 'command_output', content: 'live only' }));
    h.store.applyEvent(live({ type: 'command_output', content: 'newer', _seq: 7 }));
    expect(kinds()).toEqual(['command_output:one', 'command_output:two', 'command_output:live only', 'command_output:newer']);
    expect(h.store.lastSeq).toBe(7);
  });

  it('counts unknown event types and raw events it does not show', () => {
    apply({ type: 'no_such_event' }, { type: 'raw', source: 'claude_message_start', data: {} });
    apply({ type: 'raw', source: 'claude_stderr', data: 'warning: x' });
    expect(h.store.unknownEventCount).toBe(1);
    expect(h.store.rawFallbackCount).toBe(1);
    expect(kinds()).toEqual(['assistant:`[claude_stderr]` warning: x']);
  });
});

describe('assistant messages', () => {
  it('streams text and thinking, then shows the message once with its thinking and context size', () => {
    apply(
      { type: 'thinking_delta', text: 'hmm', ts: '2026-01-01T00:00:00.000Z' },
      { type: 'message_delta', text: 'Hel', ts: '2026-01-01T00:00:02.000Z' },
      { type: 'message_delta', text: 'lo' }
    );
    expect(h.store.streamingText).toBe('Hello');
    expect(h.store.thinkingText).toBe('hmm');
    expect(h.store.thinkingEndMs! - h.store.thinkingStartMs!).toBe(2000);
    const complete = {
      type: 'message_complete',
      message_id: 'm1',
      text: 'Hello',
      model: 'opus',
      message_usage: { input_tokens: 10, cache_read_input_tokens: 5, cache_creation_input_tokens: 1 }
    };
    apply(complete, complete);
    expect(h.store.streamingText).toBe('');
    expect(h.store.timeline).toMatchObject([{ kind: 'assistant', id: 'm1', content: 'Hello', model: 'opus', thinkingText: 'hmm' }]);
    expect(h.store.timeline).toHaveLength(1);
    expect(h.store.lastReqContextTokens).toBe(16);
  });

  it('streams a sub-agent message inside its tool and moves it into the sub-timeline when complete', () => {
    apply(start('task-1', 'Task'));
    apply({ type: 'message_delta', text: 'sub ', parent_tool_use_id: 'task-1' }, { type: 'message_delta', text: 'text', parent_tool_use_id: 'task-1' });
    const entry = () => h.store.timeline[0] as ToolEntry;
    expect(entry().subTimeline).toMatchObject([{ kind: 'assistant', id: '__sub_stream_task-1', content: 'sub text' }]);
    apply({ type: 'message_complete', message_id: 'sm', text: 'sub text', parent_tool_use_id: 'task-1' });
    apply(start('inner', 'Read', { parent_tool_use_id: 'task-1' }));
    expect(kinds(entry().subTimeline)).toEqual(['assistant:sub text', 'tool:running']);
    expect(h.store.streamingText).toBe('');
    apply({ type: 'tool_end', tool_use_id: 'inner', tool_name: 'Read', output: 'x', status: 'success' });
    expect(tool('inner')?.status).toBe('success');
  });
});

describe('replies cut short', () => {
  it('keeps a reply the turn ended on as its own entry, marked, and the next reply apart from it', () => {
    apply({ type: 'message_delta', text: 'I will change' }, { type: 'message_delta', text: ' a file.' });
    apply({ type: 'run_state', state: 'idle' });
    expect(h.store.streamingText).toBe('');
    apply({ type: 'user_message', text: 'go on' }, { type: 'message_delta', text: 'Done.' });
    apply({ type: 'message_complete', message_id: 'm2', text: 'Done.' });
    expect(kinds()).toEqual(['assistant:I will change a file.', 'user:go on', 'assistant:Done.']);
    expect(h.store.timeline[0]).toMatchObject({ interrupted: true });
    expect(h.store.timeline[2]).not.toHaveProperty('interrupted');
  });

  it('settles nothing when the reply was complete, and settles on a stop too', () => {
    apply({ type: 'message_delta', text: 'whole' }, { type: 'message_complete', message_id: 'm1', text: 'whole' });
    apply({ type: 'run_state', state: 'idle' });
    apply({ type: 'thinking_delta', text: 'hmm' }, { type: 'run_state', state: 'stopped' });
    expect(kinds()).toEqual(['assistant:whole', 'assistant:']);
    expect(h.store.timeline[1]).toMatchObject({ interrupted: true, thinkingText: 'hmm' });
  });

  it('does not run a replayed message on into the next one', () => {
    apply({ type: 'message_delta', text: 'first' }, { type: 'message_complete', message_id: 'm1', text: 'first' });
    // The same message streamed again (a catch-up after a reload), then the next one.
    apply({ type: 'message_delta', text: 'first' }, { type: 'message_complete', message_id: 'm1', text: 'first' });
    apply({ type: 'message_delta', text: 'second' });
    expect(h.store.streamingText).toBe('second');
    apply({ type: 'message_complete', message_id: 'm2', text: 'second' });
    expect(kinds()).toEqual(['assistant:first', 'assistant:second']);
  });
});

describe('a turn the user stopped', () => {
  it('marks the reply the agent completed, or stands a marked entry for a turn without one', () => {
    apply({ type: 'user_message', text: 'tell a story' }, { type: 'message_delta', text: 'Once upon' });
    h.store.patch({ interruptRequested: true });
    // The claude CLI completes the message it was streaming before the turn ends.
    apply({ type: 'message_complete', message_id: 'm1', text: 'Once upon' }, { type: 'run_state', state: 'idle' });
    apply({ type: 'user_message', text: 'think first' }, { type: 'thinking_delta', text: 'hmm' });
    h.store.patch({ interruptRequested: true });
    // Codex had only thought: its reasoning item completed without text.
    apply({ type: 'message_complete', message_id: 'm2', text: '' }, { type: 'run_state', state: 'idle' });
    apply({ type: 'user_message', text: 'go on' }, { type: 'message_complete', message_id: 'm3', text: 'Done.' }, { type: 'run_state', state: 'idle' });
    const marks = h.store.timeline.map((x) => `${x.kind}${x.kind === 'assistant' && x.interrupted ? ':interrupted' : ''}`);
    expect(marks).toEqual(['user', 'assistant:interrupted', 'user', 'assistant:interrupted', 'user', 'assistant']);
    expect(h.store.interruptRequested).toBe(false);
  });

  // Another page, or this one after a reload, learns of the stop from the state that ended the turn.
  it.each([
    ['live', false],
    ['replayed', true]
  ])('marks a turn whose ending state says it was stopped, once, when %s', (_, replay) => {
    const turn: BusEvent[] = stored(
      [
        { type: 'user_message', text: 'tell a story' },
        { type: 'message_complete', message_id: 'm1', text: 'Once upon' },
        { type: 'run_state', state: 'idle', interrupted: true },
        { type: 'user_message', text: 'go on' },
        { type: 'message_complete', message_id: 'm2', text: 'Done.' },
        { type: 'run_state', state: 'idle' },
        { type: 'user_message', text: 'think first' },
        { type: 'run_state', state: 'stopped', interrupted: true }
      ],
      1
    );
    h.store.applyEventBatch(turn, replay);
    // The history's summary hands the latest state over again.
    h.store.applyEventBatch([{ ...turn[7], _seq: 20 }], true);
    const marks = h.store.timeline.map((x) => `${x.kind}${x.kind === 'assistant' && x.interrupted ? ':interrupted' : ''}`);
    expect(marks).toEqual(['user', 'assistant:interrupted', 'user', 'assistant', 'user', 'assistant:interrupted']);
  });
});

describe('message ids used again', () => {
  it('shows a later turn\'s message under a used id, and takes its replay and a same-turn repeat as copies', () => {
    apply({ type: 'user_message', text: 'one' }, { type: 'message_complete', message_id: 'msg_1', text: 'first reply', _seq: 2 });
    // The provider restarted and numbers its messages from the start again.
    apply({ type: 'user_message', text: 'two' }, { type: 'message_complete', message_id: 'msg_1', text: 'second reply', _seq: 4 });
    // The same message again within its turn (a replay), then again after the next prompt.
    apply({ type: 'message_complete', message_id: 'msg_1', text: 'second reply', _seq: 5 });
    apply({ type: 'user_message', text: 'three' }, { type: 'message_complete', message_id: 'msg_1', text: 'second reply', _seq: 7 });
    apply({ type: 'message_complete', message_id: 'msg_1', text: 'third reply', _seq: 8 });
    // Another text under the id within the turn that shows it already.
    apply({ type: 'message_complete', message_id: 'msg_1', text: 'a restart\'s text', _seq: 9 });
    expect(kinds()).toEqual(['user:one', 'assistant:first reply', 'user:two', 'assistant:second reply', 'user:three', 'assistant:third reply']);
    expect(h.store.timeline.filter((x) => x.kind === 'assistant').map((x) => x.id)).toEqual(['msg_1', 'msg_1@4', 'msg_1@8']);
  });
});

describe('retries', () => {
  it('shows which attempt runs and why, drops what the broken attempt streamed, and ends with the next output', () => {
    apply({ type: 'message_delta', text: 'Hello from the' });
    apply({ type: 'system_status', status: 'retrying', data: { subtype: 'api_retry', attempt: 3, max_retries: 10, error: 'overloaded' } });
    expect(h.store.systemStatus).toEqual({ status: 'retrying', attempt: 3, maxRetries: 10, error: 'overloaded' });
    expect(h.store.streamingText).toBe('');
    apply({ type: 'message_delta', text: 'Hello from the fake model.' });
    expect(h.store.systemStatus).toBeNull();
    apply({ type: 'message_complete', message_id: 'm2', text: 'Hello from the fake model.' });
    expect(kinds()).toEqual(['assistant:Hello from the fake model.']);
  });

  it('ends the retry when the turn ends or a tool starts, and keeps other status lines', () => {
    for (const next of [{ type: 'run_state', state: 'idle' }, start('t1')]) {
      apply({ type: 'system_status', status: 'retrying', data: {} });
      expect(h.store.systemStatus).toEqual({ status: 'retrying', attempt: undefined, maxRetries: undefined, error: undefined });
      apply(next);
      expect(h.store.systemStatus).toBeNull();
    }
    apply({ type: 'system_status', status: 'compacting', data: {} }, { type: 'message_delta', text: 'x' });
    expect(h.store.systemStatus).toEqual({ status: 'compacting' });
  });
});

describe('tools', () => {
  it('accumulates streamed input until it parses, and ignores a repeated start', () => {
    apply(start('t1', 'Write', { input: null }));
    apply({ type: 'tool_input_delta', tool_use_id: 't1', partial_json: '{"file_path":"/a",' });
    expect(tool('t1')?.input).toBeNull();
    apply({ type: 'tool_input_delta', tool_use_id: 't1', partial_json: '"content":"x"}' });
    apply(start('t1', 'Write'));
    expect(tool('t1')?.input).toEqual({ file_path: '/a', content: 'x' });
    expect(h.store.timeline).toHaveLength(1);
  });

  it.each<[string, Array<Partial<BusEvent> & { type: string }>, Partial<ToolInfo>]>([
    ['an end copies its status and output', [start('t'), { type: 'tool_end', tool_use_id: 't', tool_name: 'Bash', output: 'ok', status: 'success', duration_ms: 5 }], { status: 'success', output: 'ok', duration_ms: 5 }],
    ['a rejected end stays rejected', [start('t'), { type: 'tool_end', tool_use_id: 't', tool_name: 'Bash', output: null, status: 'rejected' }], { status: 'rejected' }],
    ['a failed question keeps waiting for its answer', [start('t', 'AskUserQuestion'), { type: 'tool_end', tool_use_id: 't', tool_name: 'AskUserQuestion', output: 'x', status: 'error' }], { status: 'ask_pending' }],
    ['a prompt for an unknown tool creates it', [{ type: 'permission_prompt', request_id: 'r1', tool_name: 'Write', tool_use_id: 't', tool_input: { p: 1 }, decision_reason: 'why' }], { status: 'permission_prompt', tool_name: 'Write', input: { p: 1 }, permission_request_id: 'r1', permission_reason: 'why', suggestions: [] }],
    ['a prompt then a denial', [start('t'), { type: 'permission_prompt', request_id: 'r1', tool_name: 'Bash', tool_use_id: 't', tool_input: {}, decision_reason: '' }, { type: 'permission_denied', tool_name: 'Bash', tool_use_id: 't', tool_input: {} }], { status: 'permission_denied' }],
    ['progress, output pieces and a summary', [start('t'), { type: 'tool_progress', tool_use_id: 't', elapsed_time_seconds: 2.5, data: {} }, { type: 'tool_output_delta', tool_use_id: 't', delta: 'a' }, { type: 'tool_output_delta', tool_use_id: 't', delta: 'b' }, { type: 'tool_use_summary', tool_use_id: 't', summary: 'did it', preceding_tool_use_ids: [], data: {} }], { elapsed_time_seconds: 2.5, output: 'ab', summary: 'did it' }],
    ['a withdrawn prompt fails its tool', [start('t'), { type: 'permission_prompt', request_id: 'r1', tool_name: 'Bash', tool_use_id: 't', tool_input: {}, decision_reason: '' }, { type: 'control_cancelled', request_id: 'r1' }], { status: 'error' }],
    ['an answer on its way, then allowed', [start('t'), { type: 'permission_prompt', request_id: 'r1', tool_name: 'Bash', tool_use_id: 't', tool_input: {}, decision_reason: '' }, { type: 'interaction_response_started', request_id: 'r1', interaction_kind: 'permission', resolution: 'allow' }, { type: 'interaction_resolved', request_id: 'r1', interaction_kind: 'permission', resolution: 'allow' }], { status: 'running' }],
    ['an answer that could not be delivered', [start('t'), { type: 'permission_prompt', request_id: 'r1', tool_name: 'Bash', tool_use_id: 't', tool_input: {}, decision_reason: '' }, { type: 'interaction_response_failed', request_id: 'r1', interaction_kind: 'permission', error: 'gone' }], { status: 'response_failed' }],
    ['a denial resolved', [start('t'), { type: 'permission_prompt', request_id: 'r1', tool_name: 'Bash', tool_use_id: 't', tool_input: {}, decision_reason: '' }, { type: 'interaction_resolved', request_id: 'r1', resolution: 'deny' }], { status: 'permission_denied' }]
  ])('%s', (_label, events, expected) => {
    apply(...events);
    expect(tool('t')).toMatchObject(expected);
  });

  it('answers a waiting question with the next user message', () => {
    apply(start('q', 'AskUserQuestion'), { type: 'tool_end', tool_use_id: 'q', tool_name: 'AskUserQuestion', output: 'x', status: 'error' });
    apply({ type: 'user_message', text: 'blue', uuid: 'u1' });
    expect(tool('q')).toMatchObject({ status: 'success', output: { answer: 'blue' } });
  });

  it('keeps scheduled tasks from cron tools', () => {
    apply(start('c1', 'CronCreate', { input: { schedule: '*/5 * * * *', prompt: 'check' } }));
    apply({ type: 'tool_end', tool_use_id: 'c1', tool_name: 'CronCreate', output: '', status: 'success', tool_use_result: { id: 'job-1', humanSchedule: 'every 5 minutes', recurring: true } });
    expect(h.store.scheduledTasks).toEqual([
      { id: 'job-1', humanSchedule: 'every 5 minutes', recurring: true, durable: undefined, prompt: 'check', cron: '*/5 * * * *', toolUseId: 'c1' }
    ]);
    apply(start('c2', 'CronDelete', { input: { id: 'job-1' } }), { type: 'tool_end', tool_use_id: 'c2', tool_name: 'CronDelete', output: '', status: 'success' });
    expect(h.store.scheduledTasks).toEqual([]);
  });

  it('follows plan mode in and out, back to the mode before it', () => {
    apply({ type: 'session_init', model: 'opus', tools: [], cwd: '/w', permissionMode: 'acceptEdits' });
    apply(start('p1', 'EnterPlanMode'), { type: 'tool_end', tool_use_id: 'p1', tool_name: 'EnterPlanMode', output: '', status: 'success' });
    expect(h.store.permissionMode).toBe('plan');
    apply(start('p2', 'ExitPlanMode'), { type: 'tool_end', tool_use_id: 'p2', tool_name: 'ExitPlanMode', output: '', status: 'success' });
    expect(h.store.permissionMode).toBe('acceptEdits');
  });
});

describe('run state and prompts', () => {
  it('"idle" fails tools still waiting for a permission and drops pending elicitations', () => {
    apply(start('t'), { type: 'permission_prompt', request_id: 'r1', tool_name: 'Bash', tool_use_id: 't', tool_input: {}, decision_reason: '' });
    apply({ type: 'elicitation_prompt', request_id: 'e1', mcp_server_name: 'srv', message: 'token?' });
    apply(start('other'));
    expect(Object.keys(h.store.pendingElicitations)).toEqual(['e1']);
    expect(h.store.waitingOnUser).toBe(true);
    apply({ type: 'run_state', state: 'running', exit_code: null, error: null });
    expect(h.store.phase).toBe('running');
    apply({ type: 'run_state', state: 'idle', exit_code: null, error: 'turn failed' });
    expect(tool('t')?.status).toBe('error');
    expect(tool('other')?.status).toBe('running');
    expect(h.store.pendingElicitations).toEqual({});
    expect(h.store.phase).toBe('idle');
    expect(h.store.run?.status).toBe('idle');
    expect(h.store.error).toBe('turn failed');
  });

  it("a failed turn's error is that turn's: the next message, from this page or another, starts without it", () => {
    const failTurn = () => {
      apply({ type: 'user_message', text: 'first', uuid: 'u1' }, { type: 'run_state', state: 'running', exit_code: null, error: null });
      apply({ type: 'command_output', content: '[error] stream disconnected' }, { type: 'run_state', state: 'idle', exit_code: null, error: 'stream disconnected' });
      expect(h.store.error).toBe('stream disconnected');
    };
    // Another page's message: its echo and the new turn's state clear the error.
    failTurn();
    apply({ type: 'user_message', text: 'second', uuid: 'u2' });
    expect(h.store.error).toBeNull();
    failTurn();
    apply({ type: 'run_state', state: 'running', exit_code: null, error: null });
    expect(h.store.error).toBeNull();
    // This page's message clears it as it is shown, before any echo; one queued behind a turn does not.
    failTurn();
    h.store.showOptimisticUser('queued', [], true);
    expect(h.store.error).toBe('stream disconnected');
    h.store.showOptimisticUser('third');
    expect(h.store.error).toBeNull();
    // A reply that then succeeds, or is stopped, shows no strip.
    apply({ type: 'assistant_message', message_id: 'm3', text: 'done' }, { type: 'run_state', state: 'idle', exit_code: null, error: null });
    expect(h.store.error).toBeNull();
  });

  it('a replayed batch changes neither the phase nor the run record', () => {
    const before = h.store.run;
    h.store.applyEventBatch(
      stored([
        { type: 'run_state', state: 'running', exit_code: null, error: 'boom' },
        { type: 'session_init', session_id: 'other-session', model: 'opus', tools: [], cwd: '/w' },
        { type: 'hook_response', hook_id: 'h', hook_event: 'SessionStart', outcome: 'success', data: {}, stdout: '{"hookSpecificOutput":{"sessionTitle":"T"}}' },
        { type: 'ralph_started', prompt: 'p', max_iterations: 3, started_at: 'now' }
      ], 10),
      true
    );
    expect(h.store.phase).toBe('idle');
    expect(h.store.run).toBe(before);
    expect(h.store.error).toBeNull();
    expect(h.store.model).toBe('opus');
    expect(h.store.repeatLoop).toMatchObject({ active: false, reason: 'interrupted' });
    expect(h.transport.callsOf('rename_run')).toEqual([]);
  });

  it('a batch for a run that has ended fails the tools that still wait', async () => {
    await openRun(h, runMeta({ status: 'stopped' }));
    h.store.applyEventBatch(
      stored([
        start('t'),
        start('q', 'AskUserQuestion'),
        { type: 'tool_end', tool_use_id: 'q', tool_name: 'AskUserQuestion', output: 'x', status: 'error' },
        start('done'),
        { type: 'tool_end', tool_use_id: 'done', tool_name: 'Bash', output: 'ok', status: 'success' }
      ]),
      false
    );
    expect(tool('t')).toMatchObject({ status: 'error', output: { error: 'Session ended' } });
    expect(tool('q')?.status).toBe('error');
    expect(tool('done')?.status).toBe('success');
  });

  it('hook callbacks: PreToolUse waits for review, its answer moves it along', () => {
    apply(
      { type: 'hook_callback', request_id: 'h1', hook_event: 'PreToolUse', hook_id: 'x', data: {} },
      { type: 'hook_callback', request_id: 'h2', hook_event: 'Stop', hook_id: 'y', data: {} }
    );
    expect(h.store.hookEvents.map((e) => e.status)).toEqual(['hook_pending', 'allowed']);
    apply({ type: 'interaction_response_started', request_id: 'h1', interaction_kind: 'hook', resolution: 'deny' });
    expect(h.store.hookEvents[0].status).toBe('responding');
    apply({ type: 'interaction_resolved', request_id: 'h1', interaction_kind: 'hook', resolution: 'defer' });
    expect(h.store.hookEvents[0].status).toBe('denied');
    apply({ type: 'control_cancelled', request_id: 'h2' });
    expect(h.store.hookEvents[1].status).toBe('cancelled');
  });

  it('elicitations: responding, failed with its error, dropped when resolved', () => {
    apply({ type: 'elicitation_prompt', request_id: 'e1', mcp_server_name: 'srv', message: 'm', mode: 'form', requested_schema: { type: 'object' } });
    apply({ type: 'interaction_response_started', request_id: 'e1', interaction_kind: 'elicitation' });
    expect(h.store.pendingElicitations.e1.responseStatus).toBe('responding');
    apply({ type: 'interaction_response_failed', request_id: 'e1', interaction_kind: 'elicitation', error: 'closed' });
    expect(h.store.pendingElicitations.e1).toMatchObject({ responseStatus: 'error', responseError: 'closed' });
    apply({ type: 'interaction_resolved', request_id: 'e1', interaction_kind: 'elicitation' });
    expect(h.store.pendingElicitations).toEqual({});
  });
});

describe('usage and context', () => {
  const usage = (extra: Record<string, unknown>) => ({
    type: 'usage_update',
    input_tokens: 0,
    output_tokens: 0,
    cache_read_tokens: null,
    cache_write_tokens: null,
    total_cost_usd: 0,
    cost_available: true,
    ...extra
  });

  it('a usage update without tokens (a command the CLI answers itself) raises the cost and keeps the last turn\'s figures', () => {
    apply({ type: 'user_message', text: 'hello' });
    apply(usage({ input_tokens: 1000, output_tokens: 50, cache_read_tokens: 200, total_cost_usd: 0.5, duration_ms: 4000, model_usage: { opus: { context_window: 200000 } } }));
    apply({ type: 'user_message', text: '/cost' }, usage({ total_cost_usd: 0.75, cost_available: false, duration_ms: 9, num_turns: 0 }));
    apply({ type: 'user_message', text: '/context' }, usage({ total_cost_usd: 0.1 }));
    expect(h.store.usage).toMatchObject({ inputTokens: 1000, outputTokens: 50, cacheReadTokens: 200, cost: 0.75, costAvailable: false });
    expect(h.store.durationMs).toBe(4000);
    expect(h.store.turnUsages.map((u) => u.turnIndex)).toEqual([1]);
    expect(h.store.contextHwTokens).toBe(1200);
    expect(h.store.contextWindow).toBe(200000);
    expect(h.store.contextUtilization).toBeCloseTo(0.006);
  });

  it('numbers the turns as the conversation counts them, passing over the commands the CLI answered itself', () => {
    const turn = (text: string, index: number, tokens: number) => [
      { type: 'user_message', text },
      { type: 'message_complete', message_id: `m${index}`, text: 'ok', message_usage: { input_tokens: tokens } },
      usage({ input_tokens: tokens, output_tokens: 5, turn_index: index })
    ];
    const local = (text: string, index: number) => [{ type: 'user_message', text }, { type: 'command_output', content: 'figures' }, usage({ turn_index: index })];
    apply(...turn('one', 1, 100), ...turn('two', 2, 200), ...local('/cost', 3), ...local('/context', 4), ...turn('three', 5, 300));
    expect(h.store.turnUsages.map((u) => u.turnIndex)).toEqual([1, 2, 3]);
    expect(turnCount(h.store.snapshot())).toBe(3);
    apply(...local('/cost', 6));
    expect(turnCount(h.store.snapshot())).toBe(3);
  });

  // The claude CLI measures the context against its own window (its `/context`: 400k), which can be
  // smaller than the one its result names for the model (1M).
  it('Claude: the fill of the last request against the window the CLI measures by', () => {
    apply({ type: 'user_message', text: 'big' });
    apply({ type: 'message_complete', message_id: 'm1', text: 'a', message_usage: { input_tokens: 2000, cache_read_input_tokens: 150000, cache_creation_input_tokens: 26000 } });
    apply({ type: 'message_complete', message_id: 'm2', text: 'b', message_usage: { input_tokens: 1000, cache_read_input_tokens: 176000, cache_creation_input_tokens: 1000 } });
    apply(usage({ input_tokens: 3000, output_tokens: 900, cache_read_tokens: 326000, cache_write_tokens: 27000, context_window: 400000, model_usage: { opus: { context_window: 1000000 } } }));
    expect(h.store.contextHwTokens).toBe(178000);
    expect(h.store.contextWindow).toBe(400000);
    expect(h.store.contextUtilization).toBeCloseTo(0.445);
    // The first turn of a new CLI process reports before the CLI named its window again.
    apply({ type: 'user_message', text: 'more' }, usage({ input_tokens: 10, output_tokens: 1, model_usage: { opus: { context_window: 1000000 } } }));
    expect(h.store.contextWindow).toBe(400000);
  });

  it('Codex: one row per turn however often it reports, and the window and fill it names', () => {
    apply(usage({ input_tokens: 5000, output_tokens: 10, context_tokens: 5000, context_window: 400000 }));
    apply({ type: 'user_message', text: 'go' });
    apply(usage({ input_tokens: 90000, output_tokens: 40, context_tokens: 85000, context_window: 400000 }));
    apply(usage({ input_tokens: 268000, output_tokens: 90, context_tokens: 178000, context_window: 400000 }));
    expect(h.store.turnUsages.map((u) => [u.turnIndex, u.inputTokens])).toEqual([[1, 268000]]);
    expect(h.store.contextWindow).toBe(400000);
    expect(h.store.contextUtilization).toBeCloseTo(0.445);
    expect(h.store.contextWarning).toBe('none');
  });

  it('caps the context size by the model window and warns as it fills', () => {
    apply(usage({ input_tokens: 500000, model_usage: { m: { context_window: 200000 } } }));
    expect(h.store.contextHwTokens).toBe(200000);
    expect(h.store.contextWarning).toBe('critical');
  });

  it.each([
    ['micro', null, [], 1, 0],
    ['auto', 153600, ['separator:Context compacted (154k tokens)'], 0, 1],
    ['manual', null, ['separator:Context compacted'], 0, 1]
  ])('compaction "%s" (pre %s)', (trigger, pre, entries, micro, full) => {
    apply(usage({ input_tokens: 9000, cache_read_tokens: 100 }));
    apply({ type: 'compact_boundary', trigger, pre_tokens: pre });
    expect(kinds()).toEqual(entries);
    expect(h.store.microcompactCount).toBe(micro);
    expect(h.store.compactCount).toBe(full);
    expect(h.store.contextHwTokens).toBe(full ? 0 : 9100);
  });
});

describe('session information and loops', () => {
  it('session_init fills the session fields and keeps the run model', async () => {
    await openRun(h, runMeta({ model: 'run-model' }));
    apply({
      type: 'session_init',
      session_id: 's2',
      model: 'init-model',
      tools: ['Bash'],
      cwd: '/w',
      slash_commands: ['compact', { name: 'review', description: 'Review', aliases: ['r'] }],
      mcp_servers: [{ name: 'a', status: 'connected' }, { name: 'a', status: 'failed' }],
      permissionMode: 'delegate',
      apiKeySource: 'ANTHROPIC_API_KEY',
      claude_code_version: '2.1.346',
      skills: ['deploy']
    });
    expect(h.store.model).toBe('run-model');
    expect(h.store.run?.session_id).toBe('s2');
    expect(h.store.sessionCommands).toEqual([
      { name: 'compact', description: '', aliases: [] },
      { name: 'review', description: 'Review', aliases: ['r'] }
    ]);
    expect(h.store.mcpServers).toEqual([{ name: 'a', status: 'failed', server_type: undefined, scope: undefined, error: undefined }]);
    expect(h.store.permissionMode).toBe('acceptEdits');
    expect(h.store.cliVersion).toBe('2.1.346');
    expect(h.store.sessionInitReceived).toBe(true);
    expect(h.store.isKnownSlashCommand('/r now')).toBe(true);
    expect(h.store.isKnownSlashCommand('/deploy')).toBe(true);
    expect(h.store.isKnownSlashCommand('/nope')).toBe(false);
  });

  it('a mode the user chose is sent back to a session that reports another one', () => {
    h.transport.on('send_session_control', null);
    h.store.choosePermissionMode('plan');
    apply({ type: 'session_init', model: 'm', tools: [], cwd: '/w', permissionMode: 'default' });
    expect(h.store.permissionMode).toBe('plan');
    expect(h.transport.callsOf('send_session_control')).toEqual([{ runId: 'run-1', subtype: 'set_permission_mode', params: { mode: 'plan' } }]);
  });

  it('names an unnamed run from its SessionStart hook', () => {
    h.transport.on('rename_run', null);
    apply({ type: 'hook_response', hook_id: 'h', hook_event: 'SessionStart', outcome: 'success', data: {}, stdout: '{"hookSpecificOutput":{"sessionTitle":"  Fix the build "}}' });
    expect(h.store.run?.name).toBe('Fix the build');
    expect(h.transport.callsOf('rename_run')).toEqual([{ id: 'run-1', name: 'Fix the build' }]);
  });

  it('shows the repeat loop as separators', () => {
    apply({ type: 'ralph_started', prompt: 'fix', max_iterations: 5, started_at: 't' });
    apply({ type: 'ralph_iteration', iteration: 1, max_iterations: 5 }, { type: 'ralph_iteration', iteration: 2, max_iterations: 0 });
    apply({ type: 'ralph_complete', reason: 'cancelled', iteration: 2 });
    expect(kinds()).toEqual([
      'separator:🔄 Ralph iteration 1/5',
      'separator:🔄 Ralph iteration 2',
      'separator:❌ Ralph Loop completed · 2 iterations · cancelled'
    ]);
    expect(h.store.repeatLoop).toMatchObject({ active: false, iteration: 2, reason: 'cancelled' });
  });

  it.each([
    ['ready', 'connected'],
    ['starting', 'pending'],
    ['failed', 'failed'],
    ['weird', 'failed']
  ])('Codex MCP status "%s" shows as "%s"', (given, shown) => {
    apply({ type: 'codex_mcp_status', name: 'srv', status: given });
    expect(h.store.mcpServers).toMatchObject([{ name: 'srv', status: shown }]);
  });

  it('keeps goals, hook runs, diffs, agents and background tasks', () => {
    apply({ type: 'goal_update', goal: { objective: 'ship' } }, { type: 'goal_update', goal: { status: 'active' } });
    expect(h.store.goal).toEqual({ objective: 'ship', status: 'active' });
    apply({ type: 'goal_update', goal: null });
    expect(h.store.goal).toBeNull();
    apply({ type: 'codex_hook_run', hook_id: 'k', event_name: 'Stop', status: 'running' }, { type: 'codex_hook_run', hook_id: 'k', event_name: 'Stop', status: 'completed', duration_ms: 4 });
    expect(h.store.timeline).toMatchObject([{ kind: 'hook', hookId: 'k', status: 'completed', durationMs: 4 }]);
    apply({ type: 'codex_turn_diff', turn_id: 't', diff: '+a' }, { type: 'codex_agent_info', thread_id: 'th', nickname: 'Ada', role: 'reviewer' });
    expect(h.store.turnDiff).toBe('+a');
    expect(h.store.codexAgentInfo.th).toEqual({ nickname: 'Ada', role: 'reviewer', parentThreadId: undefined });
    apply({ type: 'task_notification', task_id: 'b1', status: 'running', data: { task_description: 'build', output_file: '/tmp/o' } });
    apply({ type: 'task_notification', task_id: 'b1', status: 'completed', data: { summary: 'built' } });
    expect(h.store.taskNotifications.b1).toMatchObject({ status: 'completed', message: 'built', output_file: '/tmp/o' });
    expect(h.store.activeBackgroundTasks).toEqual([]);
  });
});
