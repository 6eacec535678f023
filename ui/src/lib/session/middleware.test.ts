import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BusEvent } from '$lib/api/types';
import { log } from '$lib/debug/log';
import { RecordingTransport } from '$lib/testing/recording-transport';
import { detach, harness, runMeta, serveRun, stored } from '$lib/testing/session';
import { AttentionRegistry, attentionChange } from './attention.svelte';
import { EventMiddleware, type RunEventSink } from './middleware';

// A store stand-in that records what reaches it.
class Sink implements RunEventSink {
  applied: Array<{ kind: 'one' | 'batch'; seqs: number[] }> = [];
  loads = 0;
  loadResults: Array<boolean | Error> = [];
  hooks: unknown[] = [];
  applyEvent(e: BusEvent) {
    this.applied.push({ kind: 'one', seqs: [e._seq ?? 0] });
  }
  applyEventBatch(events: BusEvent[]) {
    this.applied.push({ kind: 'batch', seqs: events.map((e) => e._seq ?? 0) });
  }
  applyHookEvent(e: unknown) {
    this.hooks.push(e);
  }
  applyHookUsage(e: unknown) {
    this.hooks.push(e);
  }
  async loadRun() {
    this.loads += 1;
    const result = this.loadResults.shift() ?? true;
    if (result instanceof Error) throw result;
    return result;
  }
  seqs(): number[] {
    return this.applied.flatMap((a) => a.seqs);
  }
}

let transport: RecordingTransport;
let attention: AttentionRegistry;
let mw: EventMiddleware;

function setup(desktop = true) {
  transport = new RecordingTransport(desktop);
  attention = new AttentionRegistry();
  mw = new EventMiddleware({
    transport: () => transport,
    attention,
    now: () => Date.now(),
    nextFrame: (fn) => setTimeout(fn, 16)
  });
  mw.start();
}

const bus = (seq: number, runId = 'r1', extra: Record<string, unknown> = {}) =>
  transport.emit('bus-event', { type: 'command_output', content: String(seq), run_id: runId, _seq: seq, ...extra });

beforeEach(() => {
  vi.useFakeTimers();
  setup();
});

afterEach(() => {
  vi.useRealTimers();
  detach();
});

describe('listeners', () => {
  it('registers the events once; "_full_reload" only in a browser', async () => {
    await vi.advanceTimersByTimeAsync(0);
    for (const event of ['bus-event', 'chat-delta', 'chat-done', 'run-event', 'hook-event', 'hook-usage']) {
      expect(transport.listening(event), event).toBe(true);
    }
    expect(transport.listening('_full_reload')).toBe(false);
    const debug = vi.spyOn(log, 'debug').mockImplementation(() => undefined);
    mw.start();
    expect(debug).toHaveBeenCalledWith('bus', 'middleware already started');
    setup(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.listening('_full_reload')).toBe(true);
  });

  it('hands pipe output, run events and hook events to their handlers; destroy removes everything', async () => {
    await vi.advanceTimersByTimeAsync(0);
    const sink = new Sink();
    mw.subscribeCurrent('r1', sink);
    const deltas: string[] = [];
    const runEvents: unknown[] = [];
    mw.setPipeHandler({ onDelta: (t) => deltas.push(t), onDone: () => deltas.push('<done>') });
    mw.setRunEventHandler({ onRunEvent: (e) => runEvents.push(e) });
    transport.emit('chat-delta', { text: 'hi' });
    transport.emit('chat-done', { ok: true });
    transport.emit('run-event', { run_id: 'r1', type: 'stderr', text: 'x' });
    transport.emit('hook-event', { run_id: 'r1', hook_type: 'Notification' });
    transport.emit('hook-usage', { run_id: 'other', input_tokens: 1 });
    expect(deltas).toEqual(['hi', '<done>']);
    expect(runEvents).toHaveLength(1);
    expect(sink.hooks).toEqual([{ run_id: 'r1', hook_type: 'Notification' }]);
    mw.destroy();
    expect(transport.unsubscriptions).toEqual(['r1']);
    expect(transport.listening('bus-event')).toBe(false);
    mw.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.listening('bus-event')).toBe(true);
  });
});

describe('live events', () => {
  it('applies a lone event at once (next microtask) and batches a burst to the next frame', async () => {
    const sink = new Sink();
    mw.subscribeCurrent('r1', sink);
    bus(1);
    bus(2, 'unsubscribed-run');
    await Promise.resolve();
    expect(sink.applied).toEqual([{ kind: 'one', seqs: [1] }]);
    bus(2);
    bus(3);
    await Promise.resolve();
    expect(sink.applied).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(16);
    expect(sink.applied).toEqual([
      { kind: 'one', seqs: [1] },
      { kind: 'batch', seqs: [2, 3] }
    ]);
  });

  it('flushes at once when a run buffers 500 events', () => {
    const sink = new Sink();
    mw.subscribeCurrent('r1', sink);
    mw['lastFlush'] = Date.now();
    for (let seq = 1; seq <= 499; seq++) bus(seq);
    expect(sink.applied).toEqual([]);
    bus(500);
    expect(sink.seqs()).toHaveLength(500);
  });

  it('holds events back during a history load and releases those after the checkpoint', async () => {
    const sink = new Sink();
    mw.subscribeCurrent('r1', sink);
    const token = mw.beginHistoryLoad('r1', sink);
    bus(4);
    bus(5);
    transport.emit('bus-event', { type: 'message_delta', text: 'x', run_id: 'r1' });
    bus(6);
    await vi.advanceTimersByTimeAsync(50);
    expect(sink.applied).toEqual([]);
    mw.finishHistoryLoad('r1', sink, token + 1, 5);
    expect(sink.applied).toEqual([]);
    mw.finishHistoryLoad('r1', sink, token, 5);
    expect(sink.applied).toEqual([{ kind: 'batch', seqs: [0, 6] }]);
    const second = mw.beginHistoryLoad('r1', sink);
    bus(7);
    mw.cancelHistoryLoad('r1', sink, second);
    mw.finishHistoryLoad('r1', sink, second, 0);
    await vi.advanceTimersByTimeAsync(50);
    expect(sink.seqs()).toEqual([0, 6]);
  });

  it('switching the current run drops the previous one', () => {
    const a = new Sink();
    mw.subscribeCurrent('r1', a);
    mw.subscribeCurrent('r1', a);
    mw.subscribeCurrent('r2', a);
    expect(transport.unsubscriptions).toEqual(['r1']);
    mw.subscribeCurrent('', a);
    expect(transport.unsubscriptions).toEqual(['r1', 'r2']);
  });
});

describe('full reloads', () => {
  it('tries three times, 100 ms and 250 ms apart, then unsubscribes the run', async () => {
    setup(false);
    await vi.advanceTimersByTimeAsync(0);
    const sink = new Sink();
    sink.loadResults = [false, new Error('down'), false];
    mw.subscribeCurrent('r1', sink);
    const warn = vi.spyOn(log, 'warn').mockImplementation(() => undefined);
    transport.emit('_full_reload', { run_id: 'r1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(sink.loads).toBe(1);
    await vi.advanceTimersByTimeAsync(99);
    expect(sink.loads).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sink.loads).toBe(2);
    await vi.advanceTimersByTimeAsync(249);
    expect(sink.loads).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(sink.loads).toBe(3);
    expect(transport.unsubscriptions).toEqual(['r1']);
    expect(warn.mock.calls.some((c) => c[1] === 'full reload exhausted')).toBe(true);
    warn.mockRestore();
  });

  it('queues a reload requested while one runs', async () => {
    const sink = new Sink();
    let release: (ok: boolean) => void = () => undefined;
    sink.loadRun = async () => {
      sink.loads += 1;
      return new Promise<boolean>((resolve) => (release = resolve));
    };
    mw.subscribeCurrent('r1', sink);
    mw.requestFullReload('r1');
    mw.requestFullReload('r1');
    mw.requestFullReload('r1');
    await vi.advanceTimersByTimeAsync(0);
    expect(sink.loads).toBe(1);
    release(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(sink.loads).toBe(2);
    release(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(sink.loads).toBe(2);
  });

  it('9,000 events while a run loads abandon the load and load the run again', async () => {
    vi.useRealTimers();
    const h = harness();
    h.middleware.start();
    const run = runMeta({ status: 'running' });
    serveRun(h.transport, run, stored([{ type: 'command_output', content: 'stored' }]));
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let pages = 0;
    const page = h.transport['replies'].get('get_bus_events_page') as (a: unknown) => unknown;
    h.transport.on('get_bus_events_page', async (args: unknown) => {
      pages += 1;
      if (pages === 1) await gate;
      return page(args);
    });
    const warn = vi.spyOn(log, 'warn').mockImplementation(() => undefined);
    const first = h.store.loadRun('run-1');
    await new Promise((r) => setTimeout(r, 0));
    for (let seq = 2; seq <= 9001; seq++) h.transport.emit('bus-event', { type: 'message_delta', text: 'x', run_id: 'run-1', _seq: seq });
    expect(warn.mock.calls.some((c) => c[1] === 'history live buffer overflow; reloading')).toBe(true);
    release();
    expect(await first).toBe(false);
    // The second load keeps the events that came after the first was abandoned.
    await vi.waitFor(() => expect(h.store.streamingText.length).toBe(9000 - 8193));
    expect(h.store.phase).toBe('running');
    expect(h.transport.callsOf('get_run')).toHaveLength(2);
    expect(h.store.timeline.map((e) => ('content' in e ? e.content : ''))).toEqual(['stored']);
    warn.mockRestore();
  });
});

describe('attention', () => {
  it.each<[string, Record<string, unknown>, Record<string, boolean> | null]>([
    ['permission prompt', { type: 'permission_prompt' }, { permission: true }],
    ['elicitation', { type: 'elicitation_prompt' }, { permission: true }],
    ['failed question', { type: 'tool_end', tool_name: 'AskUserQuestion', status: 'error' }, { ask: true }],
    ['other failed tool', { type: 'tool_end', tool_name: 'Bash', status: 'error' }, null],
    ['denied question', { type: 'permission_denied', tool_name: 'AskUserQuestion' }, { permission: false, ask: false }],
    ['denied tool', { type: 'permission_denied', tool_name: 'Bash' }, { permission: false }],
    ['answer under way', { type: 'interaction_response_started' }, { permission: false }],
    ['user message', { type: 'user_message' }, { ask: false }],
    ['spawning', { type: 'run_state', state: 'spawning' }, { permission: false }],
    ['running', { type: 'run_state', state: 'running' }, { ask: false }],
    ['stopped', { type: 'run_state', state: 'stopped' }, { permission: false, ask: false }]
  ])('%s', (_label, event, change) => {
    expect(attentionChange(event as unknown as BusEvent)).toEqual(change);
  });

  it('marks runs from every bus event, subscribed or not, and forgets them when cleared', () => {
    transport.emit('bus-event', { type: 'permission_prompt', run_id: 'x' });
    transport.emit('bus-event', { type: 'tool_end', tool_name: 'AskUserQuestion', status: 'error', run_id: 'x' });
    expect(attention.entries).toEqual({ x: { permission: true, ask: true } });
    transport.emit('bus-event', { type: 'run_state', state: 'completed', run_id: 'x' });
    expect(attention.entries).toEqual({});
    expect(attention.needsAttention('x')).toBe(false);
  });
});
