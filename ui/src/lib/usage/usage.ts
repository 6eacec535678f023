// The usage page's data: the overview records as the native side sends them, and the transforms the
// trend chart, the heat map and the tables draw from. No I/O here.

import { t } from '../i18n/index.svelte';

export type UsageScope = 'global' | 'app';
export type TrendMetric = 'messages' | 'sessions' | 'cost' | 'tokens';

export interface DailyUsage {
  date: string;
  costUsd: number | null;
  costComplete: boolean;
  runs: number;
  inputTokens: number;
  outputTokens: number;
  messageCount?: number;
  sessionCount?: number;
  toolCallCount?: number;
}

export interface ModelUsageRow {
  model: string;
  runs: number;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheWriteTokens: number;
  totalTokens?: number;
  costUsd: number | null;
  costComplete: boolean;
  pct: number | null;
}

export interface RunUsageRow {
  runId: string;
  name: string;
  agent: string;
  model: string | null;
  status: string;
  startedAt: string;
  endedAt: string | null;
  totalCostUsd: number | null;
  costAvailable: boolean;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheWriteTokens: number;
  durationMs: number;
  numTurns: number;
  costEstimated?: boolean;
  parentRunId?: string;
}

export interface UsageOverview {
  totalCostUsd: number | null;
  costComplete: boolean;
  totalTokens: number;
  totalRuns: number;
  avgCostPerRun: number | null;
  byModel: ModelUsageRow[];
  daily: DailyUsage[];
  runs: RunUsageRow[];
  scanMode?: string;
  activeDays: number;
  currentStreak: number;
  longestStreak: number;
}

export interface BillingEntry {
  id: string;
  created_at: string;
  feature: string;
  model: string;
  input_tokens: number;
  output_tokens: number;
  cost: number;
}

// The periods offered, in days; null is everything.
export const PERIODS: readonly (number | null)[] = [1, 7, 30, 90, null];

// Messages and sessions are counted only in the agents' own logs, so the app scope offers neither.
export function trendMetrics(scope: UsageScope): TrendMetric[] {
  return scope === 'global' ? ['messages', 'sessions', 'cost', 'tokens'] : ['cost', 'tokens'];
}

export function metricValue(day: DailyUsage, metric: TrendMetric): number {
  switch (metric) {
    case 'messages':
      return day.messageCount ?? 0;
    case 'sessions':
      return day.sessionCount ?? day.runs;
    case 'cost':
      return day.costUsd ?? 0;
    case 'tokens':
      return day.inputTokens + day.outputTokens;
  }
}

// ---- Calendar ----------------------------------------------------------------------------------------

const DAY_MS = 86_400_000;

// Dates are handled as UTC midnights of their "YYYY-MM-DD" text, so no time zone shifts a day.
function dayNumber(date: string): number {
  return Math.floor(Date.parse(`${date}T00:00:00Z`) / DAY_MS);
}

function dateOfDay(day: number): string {
  return new Date(day * DAY_MS).toISOString().slice(0, 10);
}

export function localDate(at: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
}

// ---- Trend chart -------------------------------------------------------------------------------------

export interface TrendPoint {
  date: string;
  value: number;
}

// One point per calendar day from the first day with data (or the period's first day) to today, days
// without usage at zero, so that the chart's spacing is time.
export function trendSeries(daily: readonly DailyUsage[], metric: TrendMetric, today: string, days: number | null): TrendPoint[] {
  const byDate = new Map<string, number>();
  for (const d of daily) byDate.set(d.date, (byDate.get(d.date) ?? 0) + metricValue(d, metric));
  const last = dayNumber(today);
  let first: number;
  if (days !== null) first = last - Math.max(days, 1) + 1;
  else if (daily.length === 0) return [];
  else first = Math.min(...daily.map((d) => dayNumber(d.date)));
  if (!Number.isFinite(first) || first > last) return [];
  const out: TrendPoint[] = [];
  for (let day = first; day <= last; day++) {
    const date = dateOfDay(day);
    out.push({ date, value: byDate.get(date) ?? 0 });
  }
  return out;
}

export interface ChartGeometry {
  // The SVG path of the line and of the area below it.
  line: string;
  area: string;
  max: number;
  points: { x: number; y: number; date: string; value: number }[];
  // Values for the y axis ticks, from zero up.
  ticks: number[];
}

// A "nice" upper bound for the axis: 1, 2 or 5 times a power of ten, at least the largest value.
export function niceMax(value: number): number {
  if (!(value > 0)) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 5, 10]) if (step * power >= value) return step * power;
  return 10 * power;
}

// Steps of the axis: fifths of a maximum that starts with 5 (1, 2, 3, 4, 5), else quarters.
export function tickCountFor(max: number): number {
  return Math.round(max / 10 ** Math.floor(Math.log10(max))) === 5 ? 5 : 4;
}

// `whole`: the values are counts, so every tick is a whole number (an axis up to 1 has two ticks, not
// five that all read 0 or 1).
export function chartGeometry(series: readonly TrendPoint[], width: number, height: number, whole = false): ChartGeometry {
  const max = niceMax(Math.max(0, ...series.map((p) => p.value)));
  let tickCount = tickCountFor(max);
  if (whole && !Number.isInteger(max / tickCount)) tickCount = [5, 4, 2, 1].find((n) => Number.isInteger(max / n)) ?? 1;
  const step = series.length > 1 ? width / (series.length - 1) : 0;
  const points = series.map((p, i) => ({
    x: series.length > 1 ? i * step : width / 2,
    y: height - (p.value / max) * height,
    date: p.date,
    value: p.value
  }));
  const round = (n: number) => Math.round(n * 100) / 100;
  const line = points.map((p, i) => `${i === 0 ? 'M' : 'L'}${round(p.x)},${round(p.y)}`).join(' ');
  const area = points.length ? `${line} L${round(points[points.length - 1].x)},${height} L${round(points[0].x)},${height} Z` : '';
  const ticks = Array.from({ length: tickCount + 1 }, (_, i) => (max / tickCount) * i);
  return { line, area, max, points, ticks };
}

// ---- Heat map ----------------------------------------------------------------------------------------

export interface HeatCell {
  date: string;
  value: number;
  // 0 for no activity, then 1 to 4 by quartile of the active days.
  level: number;
  // Whether the cell is after today (drawn empty).
  future: boolean;
}

// Weeks as columns (Sunday first) covering `weeks` weeks up to today's week; the level of a day is
// its position among the active days' values, so one busy day does not wash out the rest.
export function heatmapWeeks(daily: readonly DailyUsage[], today: string, weeks = 53, metric: TrendMetric = 'tokens'): HeatCell[][] {
  const byDate = new Map<string, number>();
  for (const d of daily) byDate.set(d.date, (byDate.get(d.date) ?? 0) + Math.max(metricValue(d, metric), d.runs > 0 ? 1 : 0));
  const last = dayNumber(today);
  // 1970-01-01 was a Thursday: day 0 has weekday 4.
  const weekday = (day: number) => (((day + 4) % 7) + 7) % 7;
  const firstSunday = last - weekday(last) - (weeks - 1) * 7;
  const active = [...byDate.entries()]
    .filter(([date, v]) => v > 0 && dayNumber(date) >= firstSunday && dayNumber(date) <= last)
    .map(([, v]) => v)
    .sort((a, b) => a - b);
  const level = (v: number): number => {
    if (v <= 0 || active.length === 0) return 0;
    const below = active.filter((x) => x < v).length;
    return 1 + Math.min(3, Math.floor((below / active.length) * 4));
  };
  const columns: HeatCell[][] = [];
  for (let w = 0; w < weeks; w++) {
    const column: HeatCell[] = [];
    for (let d = 0; d < 7; d++) {
      const day = firstSunday + w * 7 + d;
      const date = dateOfDay(day);
      const value = byDate.get(date) ?? 0;
      column.push({ date, value, level: day > last ? 0 : level(value), future: day > last });
    }
    columns.push(column);
  }
  return columns;
}

// ---- Tables ------------------------------------------------------------------------------------------

export interface SortState<K extends string> {
  key: K;
  asc: boolean;
}

// Clicking the active column flips the order; another column starts from the largest (texts from A).
export function nextSort<K extends string>(current: SortState<K>, key: K, textKeys: readonly K[] = []): SortState<K> {
  if (current.key === key) return { key, asc: !current.asc };
  return { key, asc: textKeys.includes(key) };
}

export type RunSortKey = 'name' | 'model' | 'startedAt' | 'cost' | 'tokens' | 'durationMs' | 'numTurns';

function runSortValue(row: RunUsageRow, key: RunSortKey): number | string {
  switch (key) {
    case 'name':
      return row.name.toLowerCase();
    case 'model':
      return (row.model ?? '').toLowerCase();
    case 'startedAt':
      return row.startedAt;
    case 'cost':
      return row.totalCostUsd ?? -1;
    case 'tokens':
      return row.inputTokens + row.outputTokens;
    case 'durationMs':
      return row.durationMs;
    case 'numTurns':
      return row.numTurns;
  }
}

export function sortRuns(rows: readonly RunUsageRow[], sort: SortState<RunSortKey>): RunUsageRow[] {
  const dir = sort.asc ? 1 : -1;
  return [...rows].sort((a, b) => {
    const x = runSortValue(a, sort.key);
    const y = runSortValue(b, sort.key);
    if (x < y) return -dir;
    if (x > y) return dir;
    return a.runId < b.runId ? -1 : a.runId > b.runId ? 1 : 0;
  });
}

export type ModelSortKey = 'model' | 'runs' | 'tokens' | 'cost';

// Every token a model's row stands for, each once: the server's count (a Codex input holds its cache
// reads already), else, from an older server, the four counts added.
export function modelRowTokens(r: ModelUsageRow): number {
  return r.totalTokens ?? r.inputTokens + r.outputTokens + r.cacheReadTokens + r.cacheWriteTokens;
}

export function sortModels(rows: readonly ModelUsageRow[], sort: SortState<ModelSortKey>): ModelUsageRow[] {
  const value = (r: ModelUsageRow): number | string =>
    sort.key === 'model' ? r.model.toLowerCase() : sort.key === 'runs' ? r.runs : sort.key === 'tokens' ? modelRowTokens(r) : (r.costUsd ?? -1);
  const dir = sort.asc ? 1 : -1;
  return [...rows].sort((a, b) => {
    const x = value(a);
    const y = value(b);
    return x < y ? -dir : x > y ? dir : 0;
  });
}

export function sortArrow(sort: SortState<string>, key: string): string {
  if (sort.key !== key) return '';
  return sort.asc ? '▲' : '▼';
}

// ---- Loads -------------------------------------------------------------------------------------------

// Numbers each load so that the answer of an older one is dropped when a newer one was started.
export class LatestOnly {
  private counter = 0;
  begin(): number {
    return ++this.counter;
  }
  isCurrent(ticket: number): boolean {
    return ticket === this.counter;
  }
}

// ---- Names in the tables -----------------------------------------------------------------------------

// A run's row: a fork starts with its parent's prompt, so it says that it is a fork, as the sidebar does.
export function runRowName(row: Pick<RunUsageRow, 'name' | 'runId' | 'parentRunId'>): string {
  const title = row.name || row.runId;
  return row.parentRunId ? t('runs_forkTitle', { title }) : title;
}

// A model row: the empty id gathers runs on the agent's own default model, which no run named.
export function modelName(model: string): string {
  return model === '' ? t('usage_defaultModel') : model;
}
