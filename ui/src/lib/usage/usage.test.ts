import { describe, expect, it } from 'vitest';
import {
  chartGeometry,
  heatmapWeeks,
  LatestOnly,
  modelName,
  modelRowTokens,
  nextSort,
  niceMax,
  runRowName,
  sortModels,
  sortRuns,
  trendMetrics,
  trendSeries,
  type DailyUsage,
  type ModelUsageRow,
  type RunUsageRow
} from './usage';
import { formatCost, formatTokens, formatUsd, relativeTime } from '../format/numbers';

function day(date: string, fields: Partial<DailyUsage> = {}): DailyUsage {
  return { date, costUsd: 0, costComplete: true, runs: 0, inputTokens: 0, outputTokens: 0, ...fields };
}

describe('the trend series', () => {
  const daily = [
    day('2026-03-01', { costUsd: 1.5, inputTokens: 100, outputTokens: 50, messageCount: 4, sessionCount: 1, runs: 1 }),
    day('2026-03-03', { costUsd: 0.25, inputTokens: 10, outputTokens: 5, messageCount: 2, sessionCount: 2, runs: 2 })
  ];

  it.each([
    ['cost', [1.5, 0, 0.25, 0]],
    ['tokens', [150, 0, 15, 0]],
    ['messages', [4, 0, 2, 0]],
    ['sessions', [1, 0, 2, 0]]
  ] as const)('fills every day up to today with zero where idle (%s)', (metric, values) => {
    const series = trendSeries(daily, metric, '2026-03-04', null);
    expect(series.map((p) => p.date)).toEqual(['2026-03-01', '2026-03-02', '2026-03-03', '2026-03-04']);
    expect(series.map((p) => p.value)).toEqual(values);
  });

  it('starts at the period\'s first day and drops days before it', () => {
    const series = trendSeries(daily, 'cost', '2026-03-04', 2);
    expect(series).toEqual([
      { date: '2026-03-03', value: 0.25 },
      { date: '2026-03-04', value: 0 }
    ]);
  });

  it('crosses a month end and a leap day', () => {
    const series = trendSeries([day('2028-02-28', { runs: 1, inputTokens: 1 })], 'tokens', '2028-03-01', null);
    expect(series.map((p) => p.date)).toEqual(['2028-02-28', '2028-02-29', '2028-03-01']);
  });

  it('is empty for no data over all time', () => {
    expect(trendSeries([], 'cost', '2026-03-04', null)).toEqual([]);
  });

  it('offers messages and sessions only for the global scope', () => {
    expect(trendMetrics('global')).toEqual(['messages', 'sessions', 'cost', 'tokens']);
    expect(trendMetrics('app')).toEqual(['cost', 'tokens']);
  });
});

describe('the chart geometry', () => {
  it.each([
    [0, 1],
    [0.3, 0.5],
    [7, 10],
    [10, 10],
    [120, 200],
    [4999, 5000]
  ])('rounds %d up to the axis maximum %d', (value, max) => {
    expect(niceMax(value)).toBe(max);
  });

  it('places the points across the width and scales to the axis maximum', () => {
    const g = chartGeometry(
      [
        { date: 'a', value: 0 },
        { date: 'b', value: 5 },
        { date: 'c', value: 10 }
      ],
      200,
      100
    );
    expect(g.points.map((p) => [p.x, p.y])).toEqual([
      [0, 100],
      [100, 50],
      [200, 0]
    ]);
    expect(g.line).toBe('M0,100 L100,50 L200,0');
    expect(g.area).toBe('M0,100 L100,50 L200,0 L200,100 L0,100 Z');
    expect(g.ticks).toEqual([0, 2.5, 5, 7.5, 10]);
  });

  it.each([
    [5000, [0, 1000, 2000, 3000, 4000, 5000]],
    [2, [0, 0.5, 1, 1.5, 2]],
    [0.5, [0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5]]
  ])('steps an axis up to %d evenly', (max, ticks) => {
    expect(chartGeometry([{ date: 'a', value: max }], 100, 100).ticks).toEqual(ticks);
  });

  it.each([
    [1, [0, 1]],
    [2, [0, 1, 2]],
    [10, [0, 2, 4, 6, 8, 10]],
    [20, [0, 5, 10, 15, 20]],
    [100, [0, 25, 50, 75, 100]]
  ])('steps a count axis up to %d in whole numbers', (max, ticks) => {
    expect(chartGeometry([{ date: 'a', value: max }], 100, 100, true).ticks).toEqual(ticks);
  });

  it('centres a single point', () => {
    expect(chartGeometry([{ date: 'a', value: 3 }], 200, 100).points[0].x).toBe(100);
  });
});

describe('the heat map', () => {
  it('lays weeks out as columns from Sunday, ending in today\'s week with later days empty', () => {
    // 2026-03-04 is a Wednesday.
    const weeks = heatmapWeeks([day('2026-03-04', { runs: 1, inputTokens: 5 })], '2026-03-04', 2);
    expect(weeks.length).toBe(2);
    expect(weeks[0][0].date).toBe('2026-02-22');
    expect(weeks[1][0].date).toBe('2026-03-01');
    expect(weeks[1][3]).toMatchObject({ date: '2026-03-04', value: 5, future: false });
    expect(weeks[1].slice(4).every((c) => c.future && c.level === 0)).toBe(true);
  });

  it('grades active days by their rank, so one busy day leaves the others visible', () => {
    const daily = [
      day('2026-03-01', { runs: 1, inputTokens: 1 }),
      day('2026-03-02', { runs: 1, inputTokens: 2 }),
      day('2026-03-03', { runs: 1, inputTokens: 3 }),
      day('2026-03-04', { runs: 1, inputTokens: 1_000_000 })
    ];
    const cells = heatmapWeeks(daily, '2026-03-04', 1).flat();
    const levels = Object.fromEntries(cells.map((c) => [c.date, c.level]));
    expect([levels['2026-03-01'], levels['2026-03-02'], levels['2026-03-03'], levels['2026-03-04']]).toEqual([1, 2, 3, 4]);
    expect(levels['2026-03-05']).toBe(0);
  });
});

describe('the tables', () => {
  const run = (runId: string, fields: Partial<RunUsageRow>): RunUsageRow => ({
    runId,
    name: runId,
    agent: 'claude',
    model: null,
    status: 'completed',
    startedAt: '2026-03-01T00:00:00Z',
    endedAt: null,
    totalCostUsd: 0,
    costAvailable: true,
    inputTokens: 0,
    outputTokens: 0,
    cacheReadTokens: 0,
    cacheWriteTokens: 0,
    durationMs: 0,
    numTurns: 0,
    ...fields
  });
  const rows = [
    run('a', { totalCostUsd: 2, inputTokens: 5, name: 'beta' }),
    run('b', { totalCostUsd: null, inputTokens: 50, name: 'Alpha' }),
    run('c', { totalCostUsd: 0.5, inputTokens: 1, name: 'gamma' })
  ];

  it('sorts runs by a column either way, unknown costs last when descending', () => {
    expect(sortRuns(rows, { key: 'cost', asc: false }).map((r) => r.runId)).toEqual(['a', 'c', 'b']);
    expect(sortRuns(rows, { key: 'tokens', asc: true }).map((r) => r.runId)).toEqual(['c', 'a', 'b']);
    expect(sortRuns(rows, { key: 'name', asc: true }).map((r) => r.runId)).toEqual(['b', 'a', 'c']);
  });

  it('flips the active column and starts a new one from the largest, texts from A', () => {
    expect(nextSort({ key: 'cost', asc: false }, 'cost')).toEqual({ key: 'cost', asc: true });
    expect(nextSort({ key: 'cost', asc: true }, 'tokens')).toEqual({ key: 'tokens', asc: false });
    expect(nextSort({ key: 'cost', asc: false }, 'name', ['name'])).toEqual({ key: 'name', asc: true });
  });

  it('sorts models by all their tokens', () => {
    const model = (name: string, cacheReadTokens: number): ModelUsageRow => ({
      model: name,
      runs: 1,
      inputTokens: 1,
      outputTokens: 1,
      cacheReadTokens,
      cacheWriteTokens: 0,
      costUsd: 1,
      costComplete: true,
      pct: 50
    });
    expect(sortModels([model('x', 1), model('y', 100)], { key: 'tokens', asc: false }).map((m) => m.model)).toEqual(['y', 'x']);
    // A Codex row's input holds its cache reads: the server's count takes each token once.
    const codex = { ...model('codex', 240), inputTokens: 600, outputTokens: 60, totalTokens: 660 };
    expect(modelRowTokens(codex)).toBe(660);
    expect(modelRowTokens(model('old server', 100))).toBe(102);
    expect(sortModels([model('x', 1), codex], { key: 'tokens', asc: true }).map((m) => m.model)).toEqual(['x', 'codex']);
  });
});

describe('numbers for the language', () => {
  it.each([
    ['en', 1234.5, '$1,234.50'],
    ['en', 0.01234, '$0.0123'],
    ['en', 0, '$0.00'],
    ['zh-CN', 1234.5, 'US$1,234.50'],
    ['en', null, '—']
  ] as const)('%s dollars %s', (locale, value, text) => {
    expect(formatUsd(value, locale)).toBe(text);
  });

  it.each([
    [0.0063, true, '$0.0063'],
    [0, true, '$0.00'],
    [1.5, false, '$1.50+'],
    [0, false, '—'],
    [null, false, '—']
  ] as const)('a cost of %s, complete %s, reads %s', (value, complete, text) => {
    expect(formatCost(value, complete, 'en')).toBe(text);
  });

  it('shortens large token counts in each language', () => {
    expect(formatTokens(999, 'en')).toBe('999');
    expect(formatTokens(1_250_000, 'en')).toBe('1.3M');
    expect(formatTokens(1_250_000, 'zh-CN')).toBe('125万');
  });

  it.each([
    [30_000, { key: 'time_justNow' }],
    [5 * 60_000, { key: 'time_minutesAgo', count: 5 }],
    [3 * 3_600_000, { key: 'time_hoursAgo', count: 3 }],
    [29 * 86_400_000, { key: 'time_daysAgo', count: 29 }]
  ])('%d ms ago reads as %o', (ago, expected) => {
    const now = Date.parse('2026-03-04T12:00:00Z');
    expect(relativeTime(now - ago, now, 'en')).toEqual(expected);
  });

  it('shows the local date from 30 days on', () => {
    const now = Date.parse('2026-03-04T12:00:00Z');
    expect(relativeTime(now - 30 * 86_400_000, now, 'en')).toHaveProperty('date');
  });
});

describe('loads', () => {
  it('keeps only the newest load current', () => {
    const loads = new LatestOnly();
    const first = loads.begin();
    const second = loads.begin();
    expect(loads.isCurrent(first)).toBe(false);
    expect(loads.isCurrent(second)).toBe(true);
  });
});

describe('names in the tables', () => {
  it('says a fork is one, and names the default model', () => {
    expect(runRowName({ name: 'fix the build', runId: 'r1' })).toBe('fix the build');
    expect(runRowName({ name: 'fix the build', runId: 'r2', parentRunId: 'r1' })).toBe('Fork: fix the build');
    expect(runRowName({ name: '', runId: 'r3', parentRunId: 'r1' })).toBe('Fork: r3');
    expect(modelName('')).toBe("Agent's default model");
    expect(modelName('gpt-5')).toBe('gpt-5');
  });
});
