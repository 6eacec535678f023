// What the side panels of the chat page show beyond the store's own fields: the code the tools changed,
// the goal's use, the tool calls in the order they ran, which background tasks just finished, and the
// fixed colour of each context category.
import { eachToolEntry } from '$lib/session/timeline';
import type { TaskNotification, TimelineEntry, ToolActivity, ToolStatus } from '$lib/session/types';
import { fileChanges } from './file-diff';
import { toolSummary } from './tools';

export interface CodeChanges {
  files: number;
  added: number;
  removed: number;
}

// The lines the finished file changes of the run added and removed, and how many files they touched.
export function codeChanges(timeline: readonly TimelineEntry[]): CodeChanges {
  const files = new Set<string>();
  let added = 0;
  let removed = 0;
  eachToolEntry(timeline, ({ tool }) => {
    if (tool.status !== 'success') return;
    for (const change of fileChanges(tool.tool_name, tool.input)) {
      files.add(change.path);
      for (const line of change.lines) {
        if (line.sign === '+') added++;
        else if (line.sign === '-') removed++;
      }
    }
  });
  return { files: files.size, added, removed };
}

export interface GoalUse {
  tokensUsed: number | null;
  timeUsedSeconds: number | null;
}

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

// The tokens and time a Codex thread's goal has used so far (its `goal_get` reply or "goal_update").
export function goalUse(goal: Record<string, unknown> | null): GoalUse {
  return { tokensUsed: count(goal?.tokensUsed), timeUsedSeconds: count(goal?.timeUsedSeconds) };
}

export interface ActivityRow {
  id: string;
  tool: string;
  summary: string;
  status: ToolStatus | 'done';
  durationMs: number | null;
  // The top-level timeline entry to jump to; none for runs shown as a terminal.
  anchorId: string | null;
  // Called by a sub-agent.
  nested: boolean;
}

// The rows the tool activity panel lists at most; a long run's older calls are counted, not listed.
export const ACTIVITY_LIMIT = 200;

// The run's tool calls, newest first: the conversation's tool entries, or the hook-style activity of a
// run that is shown as a terminal.
export function toolActivity(timeline: readonly TimelineEntry[], tools: readonly ToolActivity[], asTimeline: boolean): { rows: ActivityRow[]; total: number } {
  const rows: ActivityRow[] = [];
  if (asTimeline) {
    eachToolEntry(timeline, (entry, anchorId) => {
      const { tool } = entry;
      rows.push({
        id: tool.tool_use_id || entry.id,
        tool: tool.tool_name,
        summary: toolSummary(tool.tool_name, tool.input),
        status: tool.status,
        durationMs: typeof tool.duration_ms === 'number' ? tool.duration_ms : null,
        anchorId,
        nested: anchorId !== entry.anchorId
      });
    });
  } else {
    tools.forEach((t, i) => {
      rows.push({ id: t.tool_use_id ?? `activity-${i}`, tool: t.tool_name, summary: toolSummary(t.tool_name, t.tool_input), status: t.status, durationMs: null, anchorId: null, nested: false });
    });
  }
  return { rows: rows.reverse().slice(0, ACTIVITY_LIMIT), total: rows.length };
}

// Statuses after which a background task is over; every other counts as running.
const TASK_OVER: ReadonlySet<string> = new Set(['completed', 'failed', 'error']);

// The background tasks that are over in `after` but were not in `before` (unknown there, or running).
export function finishedTasks(before: Readonly<Record<string, TaskNotification>>, after: Readonly<Record<string, TaskNotification>>): TaskNotification[] {
  return Object.values(after).filter((task) => TASK_OVER.has(task.status) && !TASK_OVER.has(before[task.task_id]?.status ?? ''));
}

// How long a finished background task is announced.
export const TASK_NOTICE_MS = 5000;

// The context categories that have a colour of their own (the CSS class names), and the two that are
// not used space: the free space is drawn empty, the compaction buffer as reserved.
const CATEGORY_CLASSES: Record<string, string> = {
  'System prompt': 'system-prompt',
  'System tools': 'system-tools',
  'System tools (deferred)': 'system-tools-deferred',
  'MCP tools': 'mcp-tools',
  'MCP tools (deferred)': 'mcp-tools-deferred',
  'Custom agents': 'custom-agents',
  'Memory files': 'memory-files',
  Skills: 'skills',
  Messages: 'messages',
  'Free space': 'free',
  'Autocompact buffer': 'reserved'
};

export function categoryClass(name: string): string {
  return CATEGORY_CLASSES[name] ?? 'other';
}
