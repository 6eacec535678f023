// The first requests of opening a run: its record, its history's summary and newest page, all three at
// once (the page is asked for without a generation, and the summary then confirms it), then the older
// pages the view starts with when that page holds few entries, asked for together. When the interface
// starts on a run's address they go out as it starts (hooks.client.ts), before the page that shows the
// run has loaded and mounted, and every other command waits until that page has painted the run's
// first view; that page's first open takes them.
import * as api from '$lib/api/commands';
import { holdCommands } from '$lib/api/client';
import type { CommandName } from '$lib/api/catalogue';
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

// What opening a run reads; at start-up these go out while everything else waits for its first view.
const OPENING_READS: ReadonlySet<CommandName> = new Set<CommandName>([
  'get_run',
  'sync_cli_session',
  'get_history_summary',
  'get_history_page',
  'get_bus_events_page'
]);

// The longest that other commands wait for the run's first view: past it they go out anyway (the page
// that shows the run never loaded, say).
export const START_HOLD_MAX_MS = 5000;

function olderEntries(runId: string, summary: Promise<HistorySummary>, newest: Promise<HistoryPage | null>): Promise<OlderEntries | null> {
  const older = (async () => {
    const page = await newest;
    if (!page?.hasMore) return null;
    const entries = timelineEntries(page.entries);
    if (entries.length >= OLDER_HISTORY_MAX_ENTRIES) return null;
    const { generationId } = await summary;
    // As many pages at once as the entries still wanted fill, at the newest page's entries per page.
    const ahead = Math.ceil((OLDER_HISTORY_MAX_ENTRIES - entries.length) / Math.max(1, entries.length));
    return readOlderPages(runId, generationId, { cursor: page.pageCursor, hasMore: page.hasMore }, new Set(entries.map(entryKey)), undefined, ahead);
  })();
  return older.catch(() => null);
}

// The newest page of the summary's generation: `asked` when it answered one of that generation, else
// asked for again (the history was rebuilt between the two answers, or the first ask failed).
async function newestPage(runId: string, summary: Promise<HistorySummary>, asked: Promise<HistoryPage | null>): Promise<HistoryPage | null> {
  const { generationId, pageCount } = await summary;
  if (pageCount === 0) return null;
  const page = await asked;
  return page?.generationId === generationId ? page : api.getHistoryPage(runId, generationId, null);
}

// Asks for the opening requests of `runId` now.
export function requestRunOpening(runId: string): RunOpening {
  const run = api.getRun(runId);
  const summary = api.getHistorySummary(runId, false);
  const asked = api.getHistoryPage(runId, null, null).catch(() => null);
  const newest = newestPage(runId, summary, asked);
  return quiet({ runId, run, summary, newest, older: olderEntries(runId, summary, newest) });
}

// A part nobody waits for (the record failed first, say) must not be reported as unhandled.
function quiet(opening: RunOpening): RunOpening {
  for (const part of [opening.run, opening.summary, opening.newest]) part.catch(() => undefined);
  return opening;
}

let early: RunOpening | null = null;
let releaseHeld: (() => void) | null = null;

// Starts opening the run that the interface's first address names, if any, and holds every other
// command until its first view is shown (runShown).
export function openRunEarly(path: string, params: URLSearchParams): void {
  const runId = params.get('run');
  if (path !== '/chat' || !runId) return;
  early = requestRunOpening(runId);
  const released = new Promise<void>((resolve) => {
    releaseHeld = resolve;
    setTimeout(resolve, START_HOLD_MAX_MS);
  });
  holdCommands((command) => OPENING_READS.has(command), released);
}

// The page that shows runs has painted a run's first view, or stopped opening one: the commands held
// since start-up go out once the frame being drawn is on screen (at once in a hidden page, which draws
// none).
export function runShown(): void {
  const release = releaseHeld;
  releaseHeld = null;
  if (!release) return;
  if (typeof document === 'undefined' || document.visibilityState === 'hidden' || typeof requestAnimationFrame !== 'function') release();
  else requestAnimationFrame(() => setTimeout(release, 0));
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
  const newest = found.newest.catch(() => newestPage(runId, summary, Promise.resolve(null)));
  return quiet({
    runId,
    run: found.run.catch(() => api.getRun(runId)),
    summary,
    newest,
    older: found.older.then((older) => older ?? olderEntries(runId, summary, newest))
  });
}
