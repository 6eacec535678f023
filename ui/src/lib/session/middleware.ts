// The one path of live run events into the page: registers the event listeners once, keeps live
// events per run, holds them back while that run's history loads, and hands them to the run's store in
// batches, at most once per display frame. A run whose stream the server could not replay is loaded
// again from scratch.
import type { BusEvent } from '$lib/api/types';
import { log } from '$lib/debug/log';
import { getTransport, type Transport, type Unlisten } from '$lib/transport';
import { attentionRegistry, type AttentionRegistry } from './attention.svelte';

const TAG = 'bus';

export const FULL_RELOAD_ATTEMPTS = 3;
export const FULL_RELOAD_WAITS_MS = [100, 250];
export const BATCH_INTERVAL_MS = 16;
export const IDLE_GAP_MS = 100;
export const LIVE_BUFFER_LIMIT = 500;
export const HISTORY_BUFFER_LIMIT = 8192;

// What the middleware needs of a session store.
export interface RunEventSink {
  applyEvent(event: BusEvent): void;
  applyEventBatch(events: BusEvent[], replay: boolean): void;
  applyHookEvent(event: Record<string, unknown>): void;
  applyHookUsage(event: Record<string, unknown>): void;
  loadRun(runId: string): Promise<boolean>;
}

export interface PipeHandler {
  onDelta(text: string): void;
  onDone(payload: unknown): void;
}

export interface RunEventHandler {
  onRunEvent(event: { run_id: string; type: string; text: string }): void;
}

export interface MiddlewareEnvironment {
  transport(): Transport;
  attention: AttentionRegistry;
  now(): number;
  // Runs `fn` before the next display frame (a 16 ms timer where there is no display).
  nextFrame(fn: () => void): void;
}

const defaultEnvironment: MiddlewareEnvironment = {
  transport: getTransport,
  attention: attentionRegistry,
  now: () => Date.now(),
  nextFrame: (fn) => {
    if (typeof globalThis.requestAnimationFrame === 'function') globalThis.requestAnimationFrame(() => fn());
    else setTimeout(fn, BATCH_INTERVAL_MS);
  }
};

interface HistoryLoad {
  store: RunEventSink;
  token: number;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function runIdOf(payload: unknown): string | null {
  const id = (payload as { run_id?: unknown } | null)?.run_id;
  return typeof id === 'string' && id !== '' ? id : null;
}

export class EventMiddleware {
  private started = false;
  private unlisteners: Unlisten[] = [];
  private readonly subscriptions = new Map<string, RunEventSink>();
  private currentRunId: string | null = null;
  private currentStore: RunEventSink | null = null;
  private readonly batchBuffer = new Map<string, BusEvent[]>();
  private readonly historyLoads = new Map<string, HistoryLoad>();
  private nextToken = 1;
  private readonly reloading = new Set<string>();
  private readonly reloadAgain = new Set<string>();
  private epoch = 0;
  private pipeHandler: PipeHandler | null = null;
  private runEventHandler: RunEventHandler | null = null;
  private lastFlush = 0;
  private flushScheduled = false;

  constructor(private readonly env: MiddlewareEnvironment = defaultEnvironment) {}

  start(): void {
    if (this.started) {
      log.debug(TAG, 'middleware already started');
      return;
    }
    this.started = true;
    const epoch = this.epoch;
    const transport = this.env.transport();
    const listeners: Array<[string, (payload: unknown) => void]> = [
      ['bus-event', (p) => this.onBusEvent(p as BusEvent)],
      ['chat-delta', (p) => this.pipeHandler?.onDelta(String((p as { text?: unknown } | null)?.text ?? ''))],
      ['chat-done', (p) => this.pipeHandler?.onDone(p)],
      ['run-event', (p) => this.runEventHandler?.onRunEvent(p as { run_id: string; type: string; text: string })],
      ['hook-event', (p) => this.toStoreOf(p, (store) => store.applyHookEvent(p as Record<string, unknown>))],
      ['hook-usage', (p) => this.toStoreOf(p, (store) => store.applyHookUsage(p as Record<string, unknown>))]
    ];
    if (!transport.isDesktop()) {
      listeners.push([
        '_full_reload',
        (p) => {
          const runId = runIdOf(p);
          if (runId && this.subscriptions.has(runId)) this.requestFullReload(runId);
        }
      ]);
    }
    for (const [event, handler] of listeners) {
      transport
        .listen(event, handler)
        .then((unlisten) => {
          if (this.epoch === epoch) this.unlisteners.push(unlisten);
          else unlisten();
        })
        .catch((err) => log.warn(TAG, 'listen failed', event, err));
    }
  }

  destroy(): void {
    const transport = this.env.transport();
    for (const runId of this.subscriptions.keys()) transport.unsubscribeRun(runId);
    for (const unlisten of this.unlisteners) unlisten();
    this.unlisteners = [];
    this.subscriptions.clear();
    this.batchBuffer.clear();
    this.historyLoads.clear();
    this.reloading.clear();
    this.reloadAgain.clear();
    this.currentRunId = null;
    this.currentStore = null;
    this.flushScheduled = false;
    this.epoch += 1;
    this.started = false;
  }

  subscribeCurrent(runId: string, store: RunEventSink): void {
    if (runId === (this.currentRunId ?? '') && (runId === '' || store === this.currentStore)) return;
    const previous = this.currentRunId;
    if (previous !== null && previous !== runId) this.drop(previous);
    if (runId === '') {
      this.currentRunId = null;
      this.currentStore = null;
      return;
    }
    this.currentRunId = runId;
    this.currentStore = store;
    this.subscriptions.set(runId, store);
  }

  subscribe(runId: string, store: RunEventSink): void {
    this.subscriptions.set(runId, store);
  }

  unsubscribe(runId: string): void {
    this.drop(runId);
    if (this.currentRunId === runId) {
      this.currentRunId = null;
      this.currentStore = null;
    }
  }

  private drop(runId: string): void {
    this.env.transport().unsubscribeRun(runId);
    this.subscriptions.delete(runId);
    this.batchBuffer.delete(runId);
    this.historyLoads.delete(runId);
  }

  beginHistoryLoad(runId: string, store: RunEventSink): number {
    const token = this.nextToken++;
    this.historyLoads.set(runId, { store, token });
    return token;
  }

  // Releases the events buffered during the load that lie after the loaded checkpoint (and the
  // unnumbered ones), applying them to the store.
  finishHistoryLoad(runId: string, store: RunEventSink, token: number, lastSeq: number): void {
    const load = this.historyLoads.get(runId);
    if (!load || load.store !== store || load.token !== token) return;
    this.historyLoads.delete(runId);
    const buffered = this.batchBuffer.get(runId) ?? [];
    this.batchBuffer.delete(runId);
    const fresh = buffered.filter((e) => !e._seq || e._seq > lastSeq);
    this.applyTo(runId, store, fresh);
  }

  cancelHistoryLoad(runId: string, store: RunEventSink, token: number): void {
    const load = this.historyLoads.get(runId);
    if (!load || load.store !== store || load.token !== token) return;
    this.historyLoads.delete(runId);
    this.batchBuffer.delete(runId);
  }

  setPipeHandler(handler: PipeHandler | null): void {
    this.pipeHandler = handler;
  }

  setRunEventHandler(handler: RunEventHandler | null): void {
    this.runEventHandler = handler;
  }

  isHistoryLoading(runId: string): boolean {
    return this.historyLoads.has(runId);
  }

  private toStoreOf(payload: unknown, fn: (store: RunEventSink) => void): void {
    const runId = runIdOf(payload);
    const store = runId ? this.subscriptions.get(runId) : undefined;
    if (store) fn(store);
  }

  private onBusEvent(event: BusEvent): void {
    if (!event || typeof event !== 'object') return;
    this.env.attention.apply(event);
    const runId = runIdOf(event);
    if (!runId || !this.subscriptions.has(runId)) return;
    let buffer = this.batchBuffer.get(runId);
    if (!buffer) {
      buffer = [];
      this.batchBuffer.set(runId, buffer);
    }
    buffer.push(event);
    if (this.historyLoads.has(runId)) {
      if (buffer.length > HISTORY_BUFFER_LIMIT) {
        log.warn(TAG, 'history live buffer overflow; reloading', runId);
        this.historyLoads.delete(runId);
        this.batchBuffer.delete(runId);
        this.requestFullReload(runId);
      }
      return;
    }
    if (buffer.length >= LIVE_BUFFER_LIMIT) {
      this.flush();
      return;
    }
    this.scheduleFlush();
  }

  private scheduleFlush(): void {
    if (this.flushScheduled) return;
    this.flushScheduled = true;
    const epoch = this.epoch;
    const run = () => {
      if (this.epoch !== epoch || !this.flushScheduled) return;
      this.flush();
    };
    if (this.env.now() - this.lastFlush > IDLE_GAP_MS) queueMicrotask(run);
    else this.env.nextFrame(run);
  }

  private flush(): void {
    this.flushScheduled = false;
    this.lastFlush = this.env.now();
    for (const [runId, events] of [...this.batchBuffer]) {
      if (this.historyLoads.has(runId)) continue;
      this.batchBuffer.delete(runId);
      const store = this.subscriptions.get(runId);
      if (store) this.applyTo(runId, store, events);
    }
  }

  private applyTo(runId: string, store: RunEventSink, events: BusEvent[]): void {
    if (events.length === 0) return;
    try {
      if (events.length === 1) store.applyEvent(events[0]);
      else store.applyEventBatch(events, false);
    } catch (err) {
      log.warn(TAG, 'applying events failed', runId, err);
    }
  }

  // Loads the run again from scratch, up to three times; a request while one runs is queued.
  requestFullReload(runId: string): void {
    if (this.reloading.has(runId)) {
      this.reloadAgain.add(runId);
      return;
    }
    this.reloading.add(runId);
    const epoch = this.epoch;
    void (async () => {
      let ok = false;
      for (let attempt = 0; attempt < FULL_RELOAD_ATTEMPTS && !ok; attempt++) {
        if (attempt > 0) await sleep(FULL_RELOAD_WAITS_MS[attempt - 1]);
        if (this.epoch !== epoch) return;
        const store = this.subscriptions.get(runId);
        if (!store) break;
        try {
          ok = await store.loadRun(runId);
        } catch (err) {
          log.warn(TAG, 'full reload failed', runId, err);
          ok = false;
        }
      }
      if (this.epoch !== epoch) return;
      if (!ok) {
        log.warn(TAG, 'full reload exhausted', runId);
        this.env.transport().unsubscribeRun(runId);
      }
      this.reloading.delete(runId);
      if (this.reloadAgain.delete(runId)) this.requestFullReload(runId);
    })();
  }
}

let instance: EventMiddleware | null = null;

// The page's middleware, created on first use.
export function getEventMiddleware(): EventMiddleware {
  instance ??= new EventMiddleware();
  return instance;
}
