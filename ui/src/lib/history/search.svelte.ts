// The history page's search: the filters as the user set them, the `search_runs` filter object they
// make, and the pages of results ("Load More" appends the next 50; an older search's answer is dropped).
import { errorText } from '$lib/api/errors';
import { t } from '$lib/i18n/index.svelte';
import { localDate } from '$lib/usage/usage';

export const PAGE_SIZE = 50;

export const STATUS_CHOICES = ['all', 'running', 'completed', 'failed', 'stopped'] as const;
export const DATE_CHOICES = ['all', 'today', '7', '30', '90'] as const;
export const SORT_KEYS = ['date', 'cost', 'tokens', 'turns'] as const;

export type StatusChoice = (typeof STATUS_CHOICES)[number];
export type DateChoice = (typeof DATE_CHOICES)[number];
export type SortKey = (typeof SORT_KEYS)[number];

export interface HistoryFilterState {
  query: string;
  status: StatusChoice;
  date: DateChoice;
  project: string | null;
  agent: string | null;
  tool: string | null;
  costMin: string;
  costMax: string;
  sortBy: SortKey;
  sortAsc: boolean;
}

export function defaultFilterState(query = ''): HistoryFilterState {
  return { query, status: 'all', date: 'all', project: null, agent: null, tool: null, costMin: '', costMax: '', sortBy: 'date', sortAsc: false };
}

export interface SearchResult {
  runId: string;
  cwd: string;
  agent: string;
  model: string | null;
  status: string;
  startedAt: string;
  endedAt: string | null;
  name: string | null;
  promptPreview: string;
  toolsUsed: string[];
  toolCallCount: number;
  filesTouchedCount: number;
  totalCostUsd: number | null;
  costAvailable: boolean;
  inputTokens: number;
  outputTokens: number;
  durationMs: number;
  numTurns: number;
  hasErrors: boolean;
  errorSummary: string | null;
}

export interface Facet {
  value: string;
  count: number;
}

export interface SearchFacets {
  projects: Facet[];
  tools: Facet[];
  agents: Facet[];
  totalRuns: number;
  totalCost: number | null;
  costComplete: boolean;
}

export interface SearchReply {
  results: SearchResult[];
  facets: SearchFacets;
  totalMatching: number;
  // The cost of every run the filters kept, not only the page's (an older native side leaves it out).
  matchingCost?: number | null;
  matchingCostComplete?: boolean;
}

export interface CostTotal {
  cost: number | null;
  complete: boolean;
}

// The total the header shows: the runs the filters kept. A reply without it gives every run's, as the
// facets count them.
export function matchingTotal(reply: SearchReply): CostTotal {
  if (reply.matchingCost !== undefined) return { cost: reply.matchingCost, complete: reply.matchingCostComplete ?? true };
  return { cost: reply.facets.totalCost, complete: reply.facets.costComplete };
}

// The first day of a date choice, as the local calendar date ("today" is today; "7" the last 7 days).
export function dateFromOf(choice: DateChoice, now: Date): string | null {
  if (choice === 'all') return null;
  const span = choice === 'today' ? 1 : Number(choice);
  const first = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (span - 1));
  return localDate(first);
}

function costLimit(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  return Number.isFinite(value) && value >= 0 ? value : null;
}

// The `filters` object of `search_runs`; empty choices are left null so the native side ignores them.
export function buildFilters(state: HistoryFilterState, offset: number, now: Date): Record<string, unknown> {
  const query = state.query.trim();
  return {
    query: query === '' ? null : query,
    projects: state.project ? [state.project] : null,
    agents: state.agent ? [state.agent] : null,
    tools: state.tool ? [state.tool] : null,
    dateFrom: dateFromOf(state.date, now),
    dateTo: state.date === 'all' ? null : localDate(now),
    statuses: state.status === 'all' ? null : [state.status],
    sortBy: state.sortBy,
    sortAsc: state.sortAsc,
    costMin: costLimit(state.costMin),
    costMax: costLimit(state.costMax),
    limit: PAGE_SIZE,
    offset
  };
}

// Clicking the active sort flips its direction; another one starts descending.
export function chooseSort(state: HistoryFilterState, key: SortKey): Pick<HistoryFilterState, 'sortBy' | 'sortAsc'> {
  return state.sortBy === key ? { sortBy: key, sortAsc: !state.sortAsc } : { sortBy: key, sortAsc: false };
}

// A result's title as the sidebar gives it: its name, else its prompt, which a fork took from its parent and
// so says that it is a fork. The hits carry no parent, so the caller names the runs that are forks.
export function resultTitle(r: Pick<SearchResult, 'runId' | 'name' | 'promptPreview'>, forks: ReadonlySet<string>): string {
  if (r.name) return r.name;
  if (!r.promptPreview) return r.runId;
  return forks.has(r.runId) ? t('runs_forkTitle', { title: r.promptPreview }) : r.promptPreview;
}

export type SearchFn = (filters: Record<string, unknown>) => Promise<SearchReply>;

// The shown results of the latest search. `search` starts over, `loadMore` appends the next page;
// answers of a search that a newer one replaced are dropped.
export class HistoryResults {
  results = $state.raw<SearchResult[]>([]);
  facets = $state.raw<SearchFacets | null>(null);
  // Tools come from the facets of the first answer and stay while the filters change.
  toolChoices = $state.raw<string[]>([]);
  total = $state(0);
  cost = $state.raw<CostTotal | null>(null);
  loading = $state(false);
  error = $state<string | null>(null);
  private generation = 0;

  constructor(private readonly run: SearchFn, private readonly now: () => Date = () => new Date()) {}

  get hasMore(): boolean {
    return this.results.length < this.total;
  }

  async search(state: HistoryFilterState): Promise<void> {
    const generation = ++this.generation;
    await this.fetch(state, 0, generation, false);
  }

  async loadMore(state: HistoryFilterState): Promise<void> {
    if (this.loading || !this.hasMore) return;
    await this.fetch(state, this.results.length, this.generation, true);
  }

  private async fetch(state: HistoryFilterState, offset: number, generation: number, append: boolean): Promise<void> {
    this.loading = true;
    try {
      const reply = await this.run(buildFilters(state, offset, this.now()));
      if (generation !== this.generation) return;
      this.results = append ? [...this.results, ...reply.results] : reply.results;
      this.total = reply.totalMatching;
      this.cost = matchingTotal(reply);
      this.facets = reply.facets;
      if (this.toolChoices.length === 0) this.toolChoices = reply.facets.tools.map((f) => f.value);
      this.error = null;
    } catch (err) {
      if (generation !== this.generation) return;
      this.error = errorText(err);
    } finally {
      if (generation === this.generation) this.loading = false;
    }
  }
}

// The chat address of a result, at the prompt that matched when one did.
export function resultHref(runId: string, anchor: string | null | undefined): string {
  const base = `/chat?run=${encodeURIComponent(runId)}`;
  return anchor ? `${base}&scrollTo=${encodeURIComponent(anchor)}` : base;
}

export interface PromptHit {
  runId: string;
  matchedEventId?: string;
}

// The first matched prompt of each run, from a `search_prompts` answer.
export function anchorsByRun(hits: readonly PromptHit[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const hit of hits) if (hit.matchedEventId && !out.has(hit.runId)) out.set(hit.runId, hit.matchedEventId);
  return out;
}
