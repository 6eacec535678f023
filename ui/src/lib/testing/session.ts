// Helpers of the session tests: a store on a recording transport with its own middleware, and runs
// opened the way the chat page opens them.
import type { BusEvent, RunMeta } from '$lib/api/types';
import { EventMiddleware } from '$lib/session/middleware';
import { SessionStore } from '$lib/session/store.svelte';
import { attentionRegistry } from '$lib/session/attention.svelte';
import { setTransport } from '$lib/transport';
import { RecordingTransport } from './recording-transport';

export interface Harness {
  transport: RecordingTransport;
  middleware: EventMiddleware;
  store: SessionStore;
}

export function harness(desktop = true): Harness {
  const transport = new RecordingTransport(desktop);
  // A history store that has projected nothing yet: an active run comes from the catch-up pages.
  transport.on('get_history_summary', { generationId: 'g0', pageCount: 0, lastSeq: 0, sourceSize: 0, stateEvents: [] });
  setTransport(transport);
  attentionRegistry.clear();
  const middleware = new EventMiddleware({
    transport: () => transport,
    attention: attentionRegistry,
    now: () => Date.now(),
    nextFrame: (fn) => setTimeout(fn, 16)
  });
  const store = new SessionStore({ middleware });
  return { transport, middleware, store };
}

export function runMeta(overrides: Partial<RunMeta> = {}): RunMeta {
  return {
    id: 'run-1',
    agent: 'claude',
    status: 'idle',
    cwd: '/w',
    model: null,
    session_id: 'sess-1',
    execution_path: 'session_actor',
    name: null,
    ...overrides
  };
}

// Numbers events from `first` on (as stored events are) and sets their run.
export function stored(events: Array<Partial<BusEvent> & { type: string }>, first = 1, runId = 'run-1'): BusEvent[] {
  return events.map((e, i) => ({ run_id: runId, _seq: first + i, ...e }) as BusEvent);
}

// The catch-up page of `log` after the number the arguments name.
export function logPage(log: BusEvent[], args: Record<string, unknown> | undefined) {
  const since = Number(args?.sinceSeq ?? 0);
  const rest = log.filter((e) => (e._seq ?? 0) > since);
  const events = rest.slice(0, 100);
  return {
    events,
    lastSeq: events.length > 0 ? (events[events.length - 1]._seq as number) : since,
    hasMore: rest.length > 100,
    nextOffset: 0
  };
}

// Serves a run whose event log holds `log` (no history store: the log is read in pages of 100).
export function serveRun(transport: RecordingTransport, run: RunMeta, log: BusEvent[] = []): void {
  transport.on('get_run', run);
  transport.on('get_bus_events_page', (args) => logPage(log, args));
}

// Opens a run through `loadRun`, its log served by the transport.
export async function openRun(h: Harness, run: RunMeta = runMeta(), log: BusEvent[] = []): Promise<boolean> {
  serveRun(h.transport, run, log);
  return h.store.loadRun(run.id);
}

export function detach(): void {
  setTransport(null);
}
