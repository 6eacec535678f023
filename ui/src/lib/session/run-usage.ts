// The usage of a whole run as its event log recorded it, over every process the run had: the page's
// own state holds only what it saw (the live process, or the log after the history's checkpoint), so
// after a restart it would count the turns since the process started. The turns are numbered as the
// conversation's (a slash command the CLI answered itself is none), and the cost is summed the way the
// run listing sums it: per-process running totals, each process contributing its largest.
import type { BusEvent, RunMeta } from '$lib/api/types';
import { catchUpPages } from './catch-up-pages';
import type { TurnUsage } from './types';

export interface RunUsage {
  rows: TurnUsage[];
  cost: number;
  costAvailable: boolean;
}

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

// How a run's reports count: `codex`, a zero cost without its availability stated is unknown, not
// free; `perTurn`, each report's cost is its turn's alone (an import, a Codex run of one process per
// message) rather than its process's running total.
export interface UsageKind {
  codex: boolean;
  perTurn: boolean;
}

export function usageKind(run: Pick<RunMeta, 'agent' | 'source' | 'execution_path'>): UsageKind {
  const codex = run.agent === 'codex';
  return { codex, perTurn: run.source === 'cli_import' || (codex && (!run.execution_path || run.execution_path === 'pipe_exec')) };
}

// Folds the log's events (in order) into the run's turn rows and cost.
export function runUsage(events: Iterable<BusEvent>, { codex, perTurn }: UsageKind): RunUsage {
  const rows: TurnUsage[] = [];
  let turns = 0;
  let localCommands = 0;
  let localBeforeReply = 0;
  let slashWaiting = false;
  let completed = 0;
  let segmentMax = 0;
  let previous = 0;
  let costAvailable = true;
  let anyCost = false;
  for (const e of events) {
    if (typeof e.parent_tool_use_id === 'string' && e.parent_tool_use_id !== '') continue;
    switch (e.type) {
      case 'user_message': {
        if (slashWaiting) localCommands += 1;
        slashWaiting = String(e.text ?? '').trimStart().startsWith('/');
        if (!slashWaiting) turns += 1;
        break;
      }
      case 'message_complete':
      case 'tool_start':
        if (slashWaiting) turns += 1;
        slashWaiting = false;
        localBeforeReply = localCommands;
        break;
      case 'usage_update': {
        const cost = num(e.total_cost_usd) ?? 0;
        const stated = typeof e.cost_available === 'boolean' ? e.cost_available : undefined;
        costAvailable = costAvailable && (stated ?? (codex ? cost > 0 : true));
        anyCost = true;
        if (perTurn) completed += cost;
        else if (previous > 0 && cost < 0.9 * previous) {
          // A drop below nine tenths of the last running total is a process that started again.
          completed += segmentMax;
          segmentMax = Math.max(cost, 0);
        } else segmentMax = Math.max(segmentMax, cost);
        if (!perTurn) previous = cost;
        const row: TurnUsage = {
          turnIndex: 0,
          inputTokens: num(e.input_tokens) ?? 0,
          outputTokens: num(e.output_tokens) ?? 0,
          cacheReadTokens: num(e.cache_read_tokens) ?? 0,
          cacheWriteTokens: num(e.cache_write_tokens) ?? 0,
          cost,
          costAvailable: stated ?? true,
          durationApiMs: num(e.duration_api_ms),
          durationMs: num(e.duration_ms)
        };
        // A report without tokens is of a command the CLI answered itself ("/cost"): no turn.
        if (row.inputTokens + row.outputTokens + row.cacheReadTokens + row.cacheWriteTokens === 0) break;
        const sessionIndex = num(e.turn_index);
        // The program numbers a run's user messages across its processes (a process that resumes goes on
        // from the messages the log holds), slash commands included.
        let index = sessionIndex !== undefined ? sessionIndex - localBeforeReply : turns;
        // A process whose start the log does not mark numbers from one again: the conversation's count holds.
        const last = rows.at(-1);
        if (last && index < last.turnIndex) index = turns;
        row.turnIndex = Math.max(1, index);
        if (last?.turnIndex === row.turnIndex) rows[rows.length - 1] = row;
        else rows.push(row);
        break;
      }
    }
  }
  return { rows, cost: completed + segmentMax, costAvailable: anyCost && costAvailable };
}

const COUNTED = new Set(['usage_update', 'user_message', 'run_state', 'message_complete', 'tool_start']);

// A run's usage read from its event log a piece at a time: each reading asks only for the events after
// the last one read, so the panel that reads again at every turn and state change of a long run reads
// its log once in all. Readings follow each other: one asked for while another is under way starts
// where that one stopped.
export class RunUsageReader {
  private readonly counted: BusEvent[] = [];
  private lastSeq = 0;
  private reading: Promise<unknown> = Promise.resolve();

  constructor(readonly runId: string) {}

  // The usage with what the log gained since the last reading; null when this reading failed or was no
  // longer wanted (what it read stays, and the next reading goes on from there).
  read(kind: UsageKind, live: () => boolean): Promise<RunUsage | null> {
    const next = this.reading.then(() => this.readNew(kind, live));
    this.reading = next.catch(() => undefined);
    return next;
  }

  private async readNew(kind: UsageKind, live: () => boolean): Promise<RunUsage | null> {
    if (!live()) return null;
    // From the start the first page's place is known; after an event the server finds it.
    for await (const step of catchUpPages(this.runId, this.lastSeq, this.lastSeq === 0 ? 0 : null, live)) {
      if (step.kind !== 'page') return null;
      for (const e of step.events) if (COUNTED.has(e.type)) this.counted.push(e);
      this.lastSeq = Math.max(this.lastSeq, step.lastSeq);
      if (step.end) return runUsage(this.counted, kind);
    }
    return null;
  }
}
