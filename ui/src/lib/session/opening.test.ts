import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as api from '$lib/api/commands';
import type { HistoryPage } from '$lib/api/types';
import { log } from '$lib/debug/log';
import { detach, harness, runMeta, type Harness } from '$lib/testing/session';
import { cursorsBefore } from './history';
import { openRunEarly, runShown, START_HOLD_MAX_MS, takeEarlyOpening } from './opening';

const GEN = 'a'.repeat(32);
const OTHER_GEN = 'b'.repeat(32);
const OPENING = ['get_run', 'get_history_summary', 'get_history_page'];

let h: Harness;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(log, 'warn').mockImplementation(() => undefined);
  h = harness(false);
});

afterEach(() => {
  runShown();
  takeEarlyOpening('');
  vi.useRealTimers();
  vi.restoreAllMocks();
  detach();
});

const settle = () => vi.advanceTimersByTimeAsync(0);

// Page `n` of `pages` pages in generation `gen`, holding one user entry per id.
const page = (n: number, ids: string[], gen = GEN): HistoryPage => ({
  generationId: gen,
  pageCursor: `${gen}:${n}`,
  hasMore: n > 1,
  entries: ids.map((id) => ({ kind: 'user', id, content: id }))
});

// A finished run whose history holds `pages` (oldest first), served by cursor as the server reads them;
// answers the function that serves a page.
function serveHistory(pages: HistoryPage[], gen = GEN) {
  h.transport.on('get_run', runMeta({ status: 'completed' }));
  h.transport.on('get_history_summary', { generationId: gen, pageCount: pages.length, lastSeq: 9, sourceSize: 100, stateEvents: [] });
  const serve = (args: Record<string, unknown> | undefined) => {
    const before = args?.beforeCursor;
    return typeof before === 'string' ? pages[Number(before.split(':')[1]) - 2] : pages[pages.length - 1];
  };
  h.transport.on('get_history_page', serve);
  return serve;
}

const contents = () => h.store.timeline.map((e) => ('content' in e ? e.content : e.kind));
const probes = () => [api.getUserSettings(), api.listRuns(), api.checkAgentCli('claude'), api.getCliConfig()];

describe('opening the run of the start address', () => {
  it('asks for the run, its summary and newest page first and together; everything else waits for its first view', async () => {
    serveHistory([page(1, ['u1']), page(2, ['u2'])]);
    for (const probe of ['get_user_settings', 'list_runs', 'check_agent_cli', 'get_cli_config']) h.transport.on(probe, {});
    openRunEarly('/chat', new URLSearchParams('run=run-1'));
    // The frame's and the page's own requests as they mount.
    const asked = probes();
    expect(h.transport.commands()).toEqual(OPENING);
    // Sent before any answer: the page does not wait for the summary's generation.
    expect(h.transport.callsOf('get_history_page')).toEqual([{ runId: 'run-1', generationId: null, beforeCursor: null }]);

    expect(await h.store.loadRun('run-1')).toBe(true);
    expect(contents()).toEqual(['u1', 'u2']);
    await settle();
    expect(h.transport.commands()).toEqual([...OPENING, 'get_history_page']);

    runShown();
    await Promise.all(asked);
    expect(h.transport.commands().slice(OPENING.length + 1)).toEqual(['get_user_settings', 'list_runs', 'check_agent_cli', 'get_cli_config']);
  });

  it('lets the held commands go when the page never shows the run', async () => {
    serveHistory([page(1, ['u1'])]);
    h.transport.on('list_runs', []);
    openRunEarly('/chat', new URLSearchParams('run=run-1'));
    const listed = api.listRuns();
    await vi.advanceTimersByTimeAsync(START_HOLD_MAX_MS - 1);
    expect(h.transport.commands()).not.toContain('list_runs');
    await vi.advanceTimersByTimeAsync(1);
    await listed;
    expect(h.transport.commands()).toContain('list_runs');
  });

  it.each([
    ['/chat', ''],
    ['/settings', 'run=run-1']
  ])('holds nothing on %s?%s', async (path, query) => {
    h.transport.on('list_runs', []);
    openRunEarly(path, new URLSearchParams(query));
    await api.listRuns();
    expect(h.transport.commands()).toEqual(['list_runs']);
  });

  it('asks again for the newest page of the summary when the first answer is of another generation', async () => {
    const serve = serveHistory([page(1, ['u1']), page(2, ['u2'])]);
    const rebuilt = page(2, ['old'], OTHER_GEN);
    h.transport.on('get_history_page', (args) => (args?.generationId === null ? rebuilt : serve(args)));
    expect(await h.store.loadRun('run-1')).toBe(true);
    expect(h.transport.callsOf('get_history_page').map((a) => [a?.generationId, a?.beforeCursor])).toEqual([
      [null, null],
      [GEN, null],
      [GEN, `${GEN}:2`]
    ]);
    expect(contents()).toEqual(['u1', 'u2']);
  });
});

describe('older pages of the first view', () => {
  it('are asked for together after a newest page of few entries, and add what reading them one by one adds', async () => {
    // Pages of two entries after a newest page of one: 25 pages would fill the view, 12 are read at most.
    const pages = Array.from({ length: 20 }, (_, i) => page(i + 1, [`a${i + 1}`, `b${i + 1}`]));
    pages.push(page(21, ['newest']));
    const serve = serveHistory(pages);
    const answers: Array<() => void> = [];
    h.transport.on('get_history_page', (args) =>
      typeof args?.beforeCursor === 'string' ? new Promise((resolve) => answers.push(() => resolve(serve(args)))) : serve(args)
    );
    const loaded = h.store.loadRun('run-1');
    await settle();
    // All twelve older pages are on their way before the first of them is answered.
    expect(h.transport.callsOf('get_history_page').slice(1).map((a) => a?.beforeCursor)).toEqual(
      Array.from({ length: 12 }, (_, i) => `${GEN}:${21 - i}`)
    );
    for (const answer of answers) answer();
    expect(await loaded).toBe(true);
    expect(contents()).toEqual([...pages.slice(8, 20).flatMap((p) => p.entries.map((e) => e.id)), 'newest']);
    expect(h.store.historyPageCursor).toBe(`${GEN}:9`);
    expect(h.store.historyHasMore).toBe(true);
  });

  it('are read one after another when the cursors are not of the usual form', async () => {
    const pages = [
      { generationId: GEN, pageCursor: 'c1', hasMore: false, entries: [{ kind: 'user', id: 'u1', content: 'u1' }] },
      { generationId: GEN, pageCursor: 'c2', hasMore: true, entries: [{ kind: 'user', id: 'u2', content: 'u2' }] }
    ] as HistoryPage[];
    serveHistory(pages);
    h.transport.on('get_history_page', (args) => (args?.beforeCursor === 'c2' ? pages[0] : pages[1]));
    expect(await h.store.loadRun('run-1')).toBe(true);
    expect(h.transport.callsOf('get_history_page').map((a) => a?.beforeCursor)).toEqual([null, 'c2']);
    expect(contents()).toEqual(['u1', 'u2']);
  });

  it.each<[string | number | null, number, string[]]>([
    [`${GEN}:4`, 12, [`${GEN}:4`, `${GEN}:3`, `${GEN}:2`]],
    [`${GEN}:30`, 2, [`${GEN}:30`, `${GEN}:29`]],
    [`${GEN}:1`, 12, []],
    [`${GEN}:0`, 12, []],
    [`${GEN.slice(1)}:4`, 12, []],
    ['c4', 12, []],
    [4, 12, []],
    [null, 12, []]
  ])('the pages before cursor %s, %i at most, are asked for with %j', (cursor, count, expected) => {
    expect(cursorsBefore(cursor, count)).toEqual(expected);
  });
});
