import { describe, expect, it } from 'vitest';
import {
  anchorsByRun,
  buildFilters,
  chooseSort,
  dateFromOf,
  defaultFilterState,
  HistoryResults,
  matchingTotal,
  resultHref,
  resultTitle,
  type SearchReply,
  type SearchResult
} from './search.svelte';

const NOW = new Date(2026, 2, 4, 15, 30);

function result(n: number): SearchResult {
  return {
    runId: `r${n}`,
    cwd: '/p',
    agent: 'claude',
    model: null,
    status: 'completed',
    startedAt: '2026-03-01T00:00:00Z',
    endedAt: null,
    name: null,
    promptPreview: `prompt ${n}`,
    toolsUsed: [],
    toolCallCount: 0,
    filesTouchedCount: 0,
    totalCostUsd: 0,
    costAvailable: true,
    inputTokens: 0,
    outputTokens: 0,
    durationMs: 0,
    numTurns: 1,
    hasErrors: false,
    errorSummary: null
  };
}

// A native side holding `count` matching runs, answering each call's page.
function fakeSearch(count: number, tools = ['Bash', 'Edit']) {
  const calls: Record<string, unknown>[] = [];
  const run = async (filters: Record<string, unknown>): Promise<SearchReply> => {
    calls.push(filters);
    const offset = filters.offset as number;
    const limit = filters.limit as number;
    const results = Array.from({ length: Math.max(0, Math.min(limit, count - offset)) }, (_, i) => result(offset + i));
    return {
      results,
      totalMatching: count,
      facets: { projects: [], agents: [], tools: tools.map((value) => ({ value, count: 1 })), totalRuns: count, totalCost: 0, costComplete: true }
    };
  };
  return { calls, run };
}

describe('the search filters', () => {
  it('leaves every unset choice null and asks for the first 50', () => {
    expect(buildFilters(defaultFilterState(), 0, NOW)).toEqual({
      query: null,
      projects: null,
      agents: null,
      tools: null,
      dateFrom: null,
      dateTo: null,
      statuses: null,
      sortBy: 'date',
      sortAsc: false,
      costMin: null,
      costMax: null,
      limit: 50,
      offset: 0
    });
  });

  it('sends every choice the user made', () => {
    const state = {
      ...defaultFilterState('  fix the parser '),
      status: 'failed' as const,
      date: '7' as const,
      project: '/work/p',
      agent: 'codex',
      tool: 'Bash',
      costMin: '0.5',
      costMax: 'abc',
      sortBy: 'cost' as const,
      sortAsc: true
    };
    expect(buildFilters(state, 100, NOW)).toMatchObject({
      query: 'fix the parser',
      projects: ['/work/p'],
      agents: ['codex'],
      tools: ['Bash'],
      dateFrom: '2026-02-26',
      dateTo: '2026-03-04',
      statuses: ['failed'],
      sortBy: 'cost',
      sortAsc: true,
      costMin: 0.5,
      costMax: null,
      offset: 100
    });
  });

  it.each([
    ['all', null],
    ['today', '2026-03-04'],
    ['30', '2026-02-03'],
    ['90', '2025-12-05']
  ] as const)('date range %s starts on %s', (choice, first) => {
    expect(dateFromOf(choice, NOW)).toBe(first);
  });

  it('flips the active sort and starts another descending', () => {
    const state = defaultFilterState();
    expect(chooseSort(state, 'date')).toEqual({ sortBy: 'date', sortAsc: true });
    expect(chooseSort({ ...state, sortAsc: true }, 'cost')).toEqual({ sortBy: 'cost', sortAsc: false });
  });
});

describe('the result pages', () => {
  it('"Load More" keeps the earlier results and appends the next 50 until all are shown', async () => {
    const { calls, run } = fakeSearch(120);
    const results = new HistoryResults(run, () => NOW);
    const state = defaultFilterState();
    await results.search(state);
    expect(results.results.length).toBe(50);
    await results.loadMore(state);
    await results.loadMore(state);
    expect(calls.map((c) => c.offset)).toEqual([0, 50, 100]);
    expect(results.results.map((r) => r.runId)).toEqual(Array.from({ length: 120 }, (_, i) => `r${i}`));
    expect(results.hasMore).toBe(false);
    await results.loadMore(state);
    expect(calls.length).toBe(3);
  });

  it('drops the answer of a search that a newer one replaced', async () => {
    let release: (reply: SearchReply) => void = () => {};
    const replies: SearchReply[] = [];
    const run = (filters: Record<string, unknown>) =>
      filters.query === 'old'
        ? new Promise<SearchReply>((resolve) => (release = resolve))
        : Promise.resolve({ results: [result(7)], totalMatching: 1, facets: replies[0]?.facets ?? { projects: [], agents: [], tools: [], totalRuns: 1, totalCost: 0, costComplete: true } });
    const results = new HistoryResults(run, () => NOW);
    const older = results.search(defaultFilterState('old'));
    await results.search(defaultFilterState('new'));
    release({ results: [result(1), result(2)], totalMatching: 2, facets: { projects: [], agents: [], tools: [], totalRuns: 2, totalCost: 0, costComplete: true } });
    await older;
    expect(results.results.map((r) => r.runId)).toEqual(['r7']);
    expect(results.total).toBe(1);
    expect(results.loading).toBe(false);
  });

  it('keeps the tool choices of the first answer', async () => {
    const first = fakeSearch(3, ['Bash', 'Read']);
    const results = new HistoryResults(first.run, () => NOW);
    await results.search(defaultFilterState());
    expect(results.toolChoices).toEqual(['Bash', 'Read']);
  });

  it('shows an error in place and keeps the shown results', async () => {
    const { run } = fakeSearch(3);
    let fail = false;
    const results = new HistoryResults((f) => (fail ? Promise.reject(new Error('index busy')) : run(f)), () => NOW);
    await results.search(defaultFilterState());
    fail = true;
    await results.search(defaultFilterState('x'));
    expect(results.error).toBe('index busy');
    expect(results.results.length).toBe(3);
  });
});

describe('the total in the header', () => {
  const facets = { projects: [], agents: [], tools: [], totalRuns: 9, totalCost: 12.5, costComplete: false };

  it('is the cost of the runs the filters kept', async () => {
    const reply: SearchReply = { results: [result(1)], totalMatching: 1, facets, matchingCost: 0.75, matchingCostComplete: true };
    expect(matchingTotal(reply)).toEqual({ cost: 0.75, complete: true });
    const results = new HistoryResults(async () => reply, () => NOW);
    await results.search({ ...defaultFilterState(), status: 'failed' });
    expect(results.cost).toEqual({ cost: 0.75, complete: true });
  });

  it("falls back to every run's total from a native side that does not send it", () => {
    expect(matchingTotal({ results: [], totalMatching: 0, facets })).toEqual({ cost: 12.5, complete: false });
    expect(matchingTotal({ results: [], totalMatching: 0, facets, matchingCost: null, matchingCostComplete: false })).toEqual({
      cost: null,
      complete: false
    });
  });
});

describe('opening a result', () => {
  it('goes to the run, at the first matched prompt when there is one', () => {
    const anchors = anchorsByRun([
      { runId: 'a', matchedEventId: 'u1' },
      { runId: 'a', matchedEventId: 'u2' },
      { runId: 'b' }
    ]);
    expect(resultHref('a', anchors.get('a'))).toBe('/chat?run=a&scrollTo=u1');
    expect(resultHref('b', anchors.get('b'))).toBe('/chat?run=b');
    expect(resultHref('a b', null)).toBe('/chat?run=a%20b');
  });
});

describe('resultTitle', () => {
  it('names a fork as the sidebar does, and leaves a named run and other runs as they are', () => {
    const forks = new Set(['r1', 'r3']);
    expect(resultTitle(result(1), forks)).toBe('Fork: prompt 1');
    expect(resultTitle(result(2), forks)).toBe('prompt 2');
    expect(resultTitle({ ...result(3), name: 'Named' }, forks)).toBe('Named');
    expect(resultTitle({ ...result(1), promptPreview: '' }, forks)).toBe('r1');
  });
});
