// Opening a run in the session store: its record, the latest page of its history, the event log after
// the history's checkpoint (rebuilding the history when the log cannot be caught up from there), then
// its live events; and the older pages, sub-agent histories and full texts that the page asks for later.
import * as api from '$lib/api/commands';
import type { HistoryContent, HistoryPage, HistorySummary, BusEvent } from '$lib/api/types';
import { log } from '$lib/debug/log';
import { t } from '$lib/i18n/index.svelte';
import { getTransport } from '$lib/transport';
import { Cancelled, errorText } from './cancel';
import { catchUpPages } from './catch-up-pages';
import { requestRunOpening, takeEarlyOpening, type RunOpening } from './opening';
import { isTerminalStatus, phaseForStatus } from './derived';
import { entryKey, fetchFullContent, OLDER_HISTORY_MAX_ENTRIES, readOlderPages, timelineEntries, type OlderEntries } from './history';
import type { SessionStore } from './store.svelte';
import { initialSessionState, type Phase, type SessionState, type TimelineEntry } from './types';

const TAG = 'session';
export const MAX_HISTORY_REBUILDS = 3;
const PROJECTION_REQUIRED = 'HISTORY_PROJECTION_REQUIRED';
// Catch-up pages are applied together up to this many events: each application copies the whole
// timeline once and renders the page again, so a long log applied page by page would cost its length
// squared.
const CATCH_UP_APPLY_EVENTS = 20000;
const TERMINAL_RESET = '\x1b[0m\x1b[2J\x1b[H';

// The page's terminal view of one-process-per-message runs.
export interface TerminalView {
  write(text: string): void;
}

// Opens a run: its history, the event log after it, then its live events. False when the load was
// overtaken or failed (the error is then shown).
export async function loadRun(store: SessionStore, runId: string, terminal?: TerminalView): Promise<boolean> {
  const generation = store.generations.next();
  store.timers.stop();
  const middleware = store.middleware;
  if (!runId) {
    middleware.subscribeCurrent('', store);
    store.beginRun(null);
    store.commit(initialSessionState());
    return true;
  }
  middleware.subscribeCurrent(runId, store);
  store.beginRun(runId);
  const token = middleware.beginHistoryLoad(runId, store);
  store.commit({
    ...initialSessionState(),
    phase: 'loading',
    permissionMode: store.permissionMode,
    permissionModeSetByUser: store.permissionModeSetByUser
  });
  terminal?.write(TERMINAL_RESET);
  const check = () => store.generations.check(generation);
  // The record and the history's summary are asked for together.
  let opening: RunOpening | null = takeEarlyOpening(runId) ?? requestRunOpening(runId);
  try {
    let run = await opening.run;
    check();
    if (run.source === 'cli_import') {
      try {
        const sync = await api.syncCliSession(runId);
        check();
        if ((sync?.newEvents ?? 0) > 0) {
          // The summary asked for beside the record knows nothing of the imported events.
          opening = null;
          run = await api.getRun(runId);
          check();
        }
      } catch (err) {
        if (err instanceof Cancelled) throw err;
        log.warn(TAG, 'sync_cli_session failed', runId, err);
      }
    }
    store.adoptRun(run);
    // A Codex run shows the model it recorded (what an imported session ran, what the server said it
    // serves), not the last run's choice; a session that starts names its own over it.
    store.patch({ phase: phaseForStatus(run.status), ...(run.agent === 'codex' ? { model: run.model ?? null } : {}) });
    const terminalRun = isTerminalStatus(run.status);
    const lastSeq = await loadHistory(store, runId, generation, { catchUp: !terminalRun, replay: false }, opening);
    check();
    if (!getTransport().isDesktop()) {
      await getTransport()
        .subscribeRun(runId, lastSeq)
        .catch((err) => log.warn(TAG, 'run subscription failed', runId, err));
      check();
    }
    middleware.finishHistoryLoad(runId, store, token, lastSeq);
    const changes: Partial<SessionState> = {};
    if (terminalRun) {
      changes.phase = run.status as Phase;
      changes.error = null;
    }
    if (run.agent !== 'codex' && run.model) changes.model = run.model;
    // A mode a permission answer switched to outlives the process it was given to.
    if (run.permission_mode && !store.permissionModeSetByUser) changes.permissionMode = run.permission_mode;
    store.patch(changes);
    return true;
  } catch (err) {
    middleware.cancelHistoryLoad(runId, store, token);
    if (err instanceof Cancelled || !store.generations.current(generation)) return false;
    log.warn(TAG, 'load failed', runId, err);
    store.patch({ error: errorText(err), phase: 'failed' });
    return false;
  }
}

// The run's history up to now: the latest history page (from `opening` when its requests are on their
// way), then (unless only the page is wanted) the event log after the history's checkpoint. Answers
// the last sequence number applied.
export async function loadHistory(
  store: SessionStore,
  runId: string,
  generation: number,
  opts: { catchUp: boolean; replay: boolean },
  opening: RunOpening | null = null
): Promise<number> {
  let summary = await showLatestHistory(store, runId, generation, false, opening);
  if (!opts.catchUp) return summary.lastSeq;
  let rebuilds = 0;
  for (;;) {
    const outcome = await catchUp(store, runId, generation, summary, opts.replay);
    if (outcome.done) return outcome.lastSeq;
    // The log cannot be caught up from this checkpoint: rebuild the history projection.
    rebuilds += 1;
    if (rebuilds > MAX_HISTORY_REBUILDS) throw new Error(t('session_historyRebuildExhausted', { reason: outcome.reason }));
    const previous = summary.lastSeq;
    store.clearContent();
    summary = await showLatestHistory(store, runId, generation, true);
    if (summary.lastSeq <= previous) throw new Error(t('session_historyRebuildStalled'));
  }
}

// The connection came back (the server may have restarted meanwhile): a run the page shows as live or
// waiting on the user that has ended since shows as ended, its requests too, so that nothing offers to
// answer a process that is gone; the conversation stays as it is. Answers whether it had ended.
export async function reopenIfEnded(store: SessionStore): Promise<boolean> {
  const runId = store.currentRunId;
  if (!runId || !(store.sessionAlive || store.running || store.waitingOnUser)) return false;
  const generation = store.generations.now;
  let run;
  try {
    run = await api.getRun(runId);
  } catch (err) {
    log.warn(TAG, 'run check after reconnecting failed', runId, err);
    return false;
  }
  if (!store.generations.current(generation) || store.currentRunId !== runId || !isTerminalStatus(run.status)) return false;
  store.timers.stop();
  store.patch({ run, phase: run.status as Phase });
  // An empty batch settles what still waits, as one of an ended run does.
  store.applyEventBatch([], true);
  return true;
}

// Shows the summary's latest page and state; answers the summary.
async function showLatestHistory(
  store: SessionStore,
  runId: string,
  generation: number,
  refresh: boolean,
  opening: RunOpening | null = null
): Promise<HistorySummary> {
  const check = () => store.generations.check(generation);
  const summary = await (opening?.summary ?? api.getHistorySummary(runId, refresh));
  check();
  let page: HistoryPage | null = null;
  if (summary.pageCount > 0) {
    page = await (opening ? opening.newest : api.getHistoryPage(runId, summary.generationId, null));
    check();
    if (!page) throw new Error(t('session_historyGenerationChanged'));
    if (page.generationId !== summary.generationId) throw new Error(t('session_historyGenerationChanged'));
  }
  const entries = timelineEntries(page?.entries ?? []);
  for (const entry of entries) {
    if (entry.kind === 'assistant') store.guards.seenMessageIds.add(entry.id);
    if (entry.kind === 'tool') store.guards.seenToolIds.add(entry.tool.tool_use_id);
  }
  store.patch({
    timeline: entries,
    historySummary: summary,
    historyPageCursor: page?.pageCursor ?? null,
    historyHasMore: page?.hasMore ?? false
  });
  // The state events lie before the checkpoint: they are applied before it counts as seen.
  if (summary.stateEvents && summary.stateEvents.length > 0) {
    if (!(await store.applyEventBatchAsync(summary.stateEvents, true, generation))) throw new Cancelled();
  }
  store.guards.lastSeq = Math.max(store.guards.lastSeq, summary.lastSeq);
  // A tool stands alone on its page, so the newest page may hold a single entry: older pages are read
  // at once until the view holds as many entries as one step of scrolling up adds.
  if (page?.hasMore && entries.length < OLDER_HISTORY_MAX_ENTRIES) {
    const older = opening ? await opening.older : null;
    check();
    if (older) showOlder(store, older);
    else await loadOlderHistory(store);
  }
  check();
  return summary;
}

async function catchUp(
  store: SessionStore,
  runId: string,
  generation: number,
  from: HistorySummary,
  replay: boolean
): Promise<{ done: true; lastSeq: number } | { done: false; reason: 'oversized' | 'semantic' }> {
  let sinceSeq = from.lastSeq;
  const open = new OpenTurnTracker();
  // Pages read but not applied yet; every way out of the loop applies them first, as a page-by-page
  // application would have.
  let pending: BusEvent[] = [];
  const apply = async () => {
    if (pending.length === 0) return;
    const events = pending;
    pending = [];
    if (!(await store.applyEventBatchAsync(events, replay, generation))) throw new Cancelled();
  };
  const live = () => store.generations.current(generation);
  for await (const step of catchUpPages(runId, from.lastSeq, from.sourceSize, live)) {
    if (step.kind === 'error') {
      await apply();
      store.generations.check(generation);
      if (errorText(step.error).includes(PROJECTION_REQUIRED)) return { done: false, reason: 'oversized' };
      throw step.error;
    }
    if (step.kind === 'stalled') {
      await apply();
      throw new Error(t('session_historyCursorStalled'));
    }
    store.generations.check(generation);
    if (open.crossesInterruptedTurn(step.events)) {
      await apply();
      return { done: false, reason: 'semantic' };
    }
    pending = pending.length === 0 ? step.events : pending.concat(step.events);
    sinceSeq = Math.max(sinceSeq, step.lastSeq);
    if (step.end || pending.length >= CATCH_UP_APPLY_EVENTS) await apply();
    if (step.end) return { done: true, lastSeq: sinceSeq };
  }
  // Reading stopped without reaching the log's end: only a newer load stops it.
  await apply();
  store.generations.check(generation);
  throw new Cancelled();
}

// Older entries before the shown ones: at most 12 pages or 50 new entries per call.
export async function loadOlderHistory(store: SessionStore): Promise<boolean> {
  const runId = store.currentRunId;
  const summary = store.historySummary;
  if (!runId || !summary || !store.historyHasMore || store.historyLoadingOlder) return false;
  const generation = store.generations.now;
  store.patch({ historyLoadingOlder: true });
  try {
    const known = new Set(store.timeline.map(entryKey));
    const older = await readOlderPages(runId, summary.generationId, { cursor: store.historyPageCursor, hasMore: store.historyHasMore }, known, () =>
      store.generations.check(generation)
    );
    showOlder(store, older);
    return older.added.length > 0;
  } catch (err) {
    if (err instanceof Cancelled || !store.generations.current(generation)) return false;
    store.patch({ historyLoadingOlder: false, error: errorText(err) });
    return false;
  }
}

function showOlder(store: SessionStore, older: OlderEntries): void {
  const known = new Set(store.timeline.map(entryKey));
  store.patch({
    timeline: [...older.added.filter((e) => !known.has(entryKey(e))), ...store.timeline],
    historyPageCursor: older.cursor,
    historyHasMore: older.hasMore,
    historyLoadingOlder: false
  });
}

// The full text behind a truncated content of the shown history (the preview when it is whole).
export async function expandContent(store: SessionStore, content: HistoryContent): Promise<string> {
  const runId = store.currentRunId;
  const summary = store.historySummary;
  if (!runId || !summary || !content.truncated) return content.preview ?? '';
  return fetchFullContent(runId, summary.generationId, content);
}

// One page of a sub-agent's own history: its newest page without a cursor, else the page before the
// cursor's.
export async function loadSubhistory(
  store: SessionStore,
  subHistoryId: string,
  beforeCursor: string | null
): Promise<{ entries: TimelineEntry[]; previousCursor: string | null; hasMore: boolean }> {
  const runId = store.currentRunId;
  const summary = store.historySummary;
  if (!runId || !summary) return { entries: [], previousCursor: null, hasMore: false };
  const page = await api.getSubhistoryPage({ runId, generationId: summary.generationId, subHistoryId, beforeCursor });
  return {
    entries: timelineEntries(page.entries),
    previousCursor: typeof page.previousCursor === 'string' ? page.previousCursor : null,
    hasMore: page.hasMore
  };
}

// Whether a catch-up page crosses a turn that was cut off: a main-scope user message or a state
// change while a streamed message or a started tool of the catch-up is still open.
class OpenTurnTracker {
  private streaming = false;
  private readonly openTools = new Set<string>();

  crossesInterruptedTurn(events: readonly BusEvent[]): boolean {
    for (const e of events) {
      const main = !e.parent_tool_use_id;
      switch (e.type) {
        case 'message_delta':
        case 'thinking_delta':
          if (main) this.streaming = true;
          break;
        case 'message_complete':
          if (main) this.streaming = false;
          break;
        case 'tool_start':
          if (typeof e.tool_use_id === 'string') this.openTools.add(e.tool_use_id);
          break;
        case 'tool_end':
          if (typeof e.tool_use_id === 'string') this.openTools.delete(e.tool_use_id);
          break;
        case 'user_message':
        case 'run_state':
          if ((e.type === 'run_state' || main) && (this.streaming || this.openTools.size > 0)) return true;
          break;
      }
    }
    return false;
  }
}
