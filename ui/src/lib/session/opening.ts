// The first requests of opening a run: its record, its history's summary, the summary's newest page
// and, when that page holds few entries, the older ones the view starts with. They go out together (the summary does not wait for the record), and when the interface
// starts on a run's address they go out as it starts (hooks.client.ts), before the page that shows
// the run has loaded and mounted; that page's first open takes them.
import * as api from '$lib/api/commands';
import type { HistoryPage, HistorySummary, RunMeta } from '$lib/api/types';
import { entryKey, OLDER_HISTORY_MAX_ENTRIES, readOlderPages, timelineEntries, type OlderEntries } from './history';

export interface RunOpening {
  readonly runId: string;
  readonly run: Promise<RunMeta>;
  readonly summary: Promise<HistorySummary>;
  // The newest page of that summary's history (null when it has none).
  readonly newest: Promise<HistoryPage | null>;
  // The entries of the pages before it that the view starts with; null when the newest page holds
  // enough, or when they could not be read (the view then reads them itself).
  readonly older: Promise<OlderEntries | null>;
}

function olderEntries(runId: string, summary: Promise<HistorySummary>, newest: Promise<HistoryPage | null>): Promise<OlderEntries | null> {
  const older = (async () => {
    const page = await newest;
    if (!page?.hasMore) return null;
    const entries = timelineEntries(page.entries);
    if (entries.length >= OLDER_HISTORY_MAX_ENTRIES) return null;
    const { generationId } = await summary;
    return readOlderPages(runId, generationId, { cursor: page.pageCursor, hasMore: page.hasMore }, new Set(entries.map(entryKey)));
  })();
  return older.catch(() => null);
}

// Asks for the opening requests of `runId` now.
export function requestRunOpening(runId: string): RunOpening {
  const run = api.getRun(runId);
  const summary = api.getHistorySummary(runId, false);
  const newest = summary.then((s) => (s.pageCount > 0 ? api.getHistoryPage(runId, s.generationId, null) : null));
  return quiet({ runId, run, summary, newest, older: olderEntries(runId, summary, newest) });
}

// A part nobody waits for (the record failed first, say) must not be reported as unhandled.
function quiet(opening: RunOpening): RunOpening {
  for (const part of [opening.run, opening.summary, opening.newest]) part.catch(() => undefined);
  return opening;
}

let early: RunOpening | null = null;

// Starts opening the run that the interface's first address names, if any.
export function openRunEarly(path: string, params: URLSearchParams): void {
  const runId = params.get('run');
  if (path !== '/chat' || !runId) return;
  early = requestRunOpening(runId);
}

// The opening asked for at start-up when it is for `runId`. Only the first open looks: later ones ask
// afresh, so nothing older than the page's first open is ever shown.
export function takeEarlyOpening(runId: string): RunOpening | null {
  const found = early;
  early = null;
  if (!found || found.runId !== runId) return null;
  // Asked before anything was known (the page may not have been signed in yet): a part that failed is
  // asked again.
  const summary = found.summary.catch(() => api.getHistorySummary(runId, false));
  const newest = found.newest.catch(() => summary.then((s) => (s.pageCount > 0 ? api.getHistoryPage(runId, s.generationId, null) : null)));
  return quiet({
    runId,
    run: found.run.catch(() => api.getRun(runId)),
    summary,
    newest,
    older: found.older.then((older) => older ?? olderEntries(runId, summary, newest))
  });
}
