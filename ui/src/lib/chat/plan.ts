// The plan that a plan-approval prompt shows, rebuilt from the conversation: the plan the agent handed
// in last, else the plan file it wrote, with its later writes and edits applied in order.
import { allTools } from '$lib/session/timeline';
import type { TimelineEntry, ToolInfo } from '$lib/session/types';
import { isPlanFile } from './tools';

export interface RebuiltPlan {
  text: string;
  // False when an edit could not be applied (the text shown is then only part of the plan).
  complete: boolean;
  file: string | null;
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function text(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

function filePath(tool: ToolInfo): string | null {
  const path = record(tool.input)?.file_path;
  return isPlanFile(path) ? path : null;
}

function applyEdit(content: string, input: Record<string, unknown>): string | null {
  const oldText = typeof input.old_string === 'string' ? input.old_string : null;
  const newText = typeof input.new_string === 'string' ? input.new_string : '';
  if (oldText === null || oldText === '' || !content.includes(oldText)) return null;
  return input.replace_all === true ? content.split(oldText).join(newText) : content.replace(oldText, () => newText);
}

// The plan of `pending` (a plan-approval request) or, failing that, the one the timeline holds.
export function rebuildPlan(timeline: readonly TimelineEntry[], pending?: ToolInfo | null): RebuiltPlan | null {
  const own = text(record(pending?.input)?.plan);
  if (own) return { text: own, complete: true, file: null };
  const tools = allTools(timeline).filter((tool) => tool.status === 'success');
  for (let i = tools.length - 1; i >= 0; i--) {
    const tool = tools[i];
    if (tool.tool_name !== 'ExitPlanMode') continue;
    const plan = text(record(tool.tool_use_result)?.plan) ?? text(record(tool.input)?.plan);
    if (plan) return { text: plan, complete: true, file: null };
  }
  let start = -1;
  for (let i = tools.length - 1; i >= 0; i--) {
    if (tools[i].tool_name === 'Write' && filePath(tools[i]) && typeof record(tools[i].input)?.content === 'string') {
      start = i;
      break;
    }
  }
  if (start < 0) return null;
  const file = filePath(tools[start]) as string;
  let content = record(tools[start].input)?.content as string;
  let complete = true;
  for (const tool of tools.slice(start + 1)) {
    if (filePath(tool) !== file) continue;
    const input = record(tool.input) ?? {};
    if (tool.tool_name === 'Write' && typeof input.content === 'string') {
      content = input.content;
      complete = true;
    } else if (tool.tool_name === 'Edit') {
      const edited = applyEdit(content, input);
      if (edited === null) complete = false;
      else content = edited;
    }
  }
  return { text: content, complete, file };
}
