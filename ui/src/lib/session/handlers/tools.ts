// Tool calls: their start, streamed input and output, progress and end, with what an end implies
// (scheduled tasks, plan mode), and the background tasks and files they report.
import { chatTimelineDisplay } from '../derived';
import { entryAt, findToolPath } from '../timeline';
import type { ToolEntry, ToolInfo, ToolStatus } from '../types';
import {
  appendEntry,
  ASK_TOOL,
  Draft,
  eventTime,
  firstText,
  type Handler,
  newToolEntry,
  num,
  obj,
  parentOf,
  parentPath,
  str,
  updateTool,
  updateToolAt
} from './draft';

export const toolInputDelta: Handler = (d, e) => {
  const id = str(e.tool_use_id);
  if (!id) return;
  updateTool(d, id, (tool) => {
    const inputText = (tool.inputText ?? '') + (str(e.partial_json) ?? '');
    try {
      return { ...tool, inputText, input: JSON.parse(inputText) };
    } catch {
      return { ...tool, inputText };
    }
  });
};

export const toolStart: Handler = (d, e, opts) => {
  const id = str(e.tool_use_id);
  if (!id) return;
  if (d.guards.seenToolIds.has(id) || findToolPath(d.s.timeline, id)) return;
  d.clearResponseTimeout();
  const name = str(e.tool_name) ?? '';
  const ts = eventTime(e, opts.now);
  const entry = newToolEntry(d, { tool_use_id: id, tool_name: name, input: e.input ?? null, status: 'running' }, ts);
  appendEntry(d, entry, parentPath(d, parentOf(e)));
  if (!chatTimelineDisplay(d.s)) {
    d.mut('tools').push({ hook_type: 'PreToolUse', tool_name: name, tool_input: e.input ?? null, status: 'running', tool_use_id: id });
  }
};

function scheduleFromCronCreate(d: Draft, tool: ToolInfo, toolUseId: string): void {
  const result = obj(tool.tool_use_result) ?? obj(tool.output) ?? {};
  const input = obj(tool.input) ?? {};
  const id = firstText(result.id, result.task_id, result.cronId);
  if (!id) return;
  const task = {
    id,
    humanSchedule: firstText(result.humanSchedule, result.human_schedule, result.schedule),
    recurring: typeof result.recurring === 'boolean' ? result.recurring : undefined,
    durable: typeof result.durable === 'boolean' ? result.durable : undefined,
    prompt: firstText(input.prompt),
    cron: firstText(input.cron, input.schedule, input.expression),
    toolUseId
  };
  const list = d.mut('scheduledTasks');
  const at = list.findIndex((x) => x.id === id);
  if (at >= 0) list[at] = task;
  else list.push(task);
}

function unscheduleFromCronDelete(d: Draft, tool: ToolInfo): void {
  const result = obj(tool.tool_use_result) ?? obj(tool.output) ?? {};
  const input = obj(tool.input) ?? {};
  const id = firstText(result.id, result.task_id, result.cronId, input.id, input.task_id, input.cronId);
  if (!id) return;
  if (d.s.scheduledTasks.some((x) => x.id === id)) d.s.scheduledTasks = d.s.scheduledTasks.filter((x) => x.id !== id);
}

function planText(tool: ToolInfo): string | null {
  if (typeof tool.output === 'string' && tool.output.trim() !== '') return tool.output;
  const result = obj(tool.tool_use_result);
  const fromResult = firstText(result?.plan);
  if (fromResult) return fromResult;
  return firstText(obj(tool.input)?.plan) ?? null;
}

export const toolEnd: Handler = (d, e, opts) => {
  const id = str(e.tool_use_id);
  if (!id) return;
  const given = str(e.status);
  let status: ToolStatus = given === 'error' || given === 'rejected' ? given : 'success';
  const name = str(e.tool_name);
  if (status === 'error' && name === ASK_TOOL) status = 'ask_pending';
  const apply = (tool: ToolInfo): ToolInfo => ({
    ...tool,
    tool_name: name || tool.tool_name,
    status,
    output: e.output,
    duration_ms: num(e.duration_ms) ?? null,
    tool_use_result: e.tool_use_result === undefined ? tool.tool_use_result : e.tool_use_result
  });
  const parentId = parentOf(e);
  let path = findToolPath(d.s.timeline, id);
  if (!path) {
    // The start went by before this view began (a catch-up from a checkpoint): show the end alone.
    appendEntry(d, newToolEntry(d, apply({ tool_use_id: id, tool_name: name ?? '', input: null, status }), eventTime(e, opts.now)), parentPath(d, parentId));
    path = findToolPath(d.s.timeline, id);
  } else {
    updateToolAt(d, path, apply);
  }
  if (!path) return;
  const tool = (entryAt(d.s.timeline, path) as ToolEntry).tool;
  if (status === 'success' && tool.tool_name === 'CronCreate') scheduleFromCronCreate(d, tool, id);
  if (status === 'success' && tool.tool_name === 'CronDelete') unscheduleFromCronDelete(d, tool);
  if (!opts.replay && path.length === 1 && status === 'success') {
    const s = d.s;
    if (tool.tool_name === 'EnterPlanMode') {
      s.previousPermissionMode = s.permissionMode ?? 'default';
      s.permissionMode = 'plan';
    } else if (tool.tool_name === 'ExitPlanMode') {
      s.permissionMode = s.pendingPermissionModeOverride ?? s.previousPermissionMode ?? 'default';
      s.pendingPermissionModeOverride = null;
      if (s.pendingClearContextPlan !== null) s.pendingClearContextPlan = planText(tool) ?? s.pendingClearContextPlan;
    }
  }
  if (!chatTimelineDisplay(d.s)) {
    const at = d.s.tools.findIndex((x) => x.tool_use_id === id && x.status === 'running');
    if (at >= 0) {
      const tools = d.mut('tools');
      tools[at] = { ...tools[at], status: 'done', tool_output: e.output };
    }
  }
};

export const toolProgress: Handler = (d, e) => {
  const id = str(e.tool_use_id);
  if (id) updateTool(d, id, (tool) => ({ ...tool, elapsed_time_seconds: num(e.elapsed_time_seconds) ?? null }));
};

export const toolOutputDelta: Handler = (d, e) => {
  const id = str(e.tool_use_id);
  if (!id) return;
  updateTool(d, id, (tool) => ({ ...tool, output: (typeof tool.output === 'string' ? tool.output : '') + (str(e.delta) ?? '') }));
};

export const toolUseSummary: Handler = (d, e) => {
  const id = str(e.tool_use_id);
  if (id) updateTool(d, id, (tool) => ({ ...tool, summary: str(e.summary) ?? '' }));
};

export const taskNotification: Handler = (d, e, opts) => {
  const taskId = str(e.task_id);
  if (!taskId) return;
  const data = obj(e.data) ?? {};
  const previous = d.s.taskNotifications[taskId];
  const now = eventTime(e, opts.now);
  d.mut('taskNotifications')[taskId] = {
    ...previous,
    task_id: taskId,
    status: str(e.status) ?? previous?.status ?? '',
    message: firstText(data.summary, data.message, data.task_description) ?? taskId,
    startedAt: previous?.startedAt ?? now,
    output_file: str(data.output_file) ?? previous?.output_file,
    task_type: str(data.task_type) ?? previous?.task_type,
    summary: str(data.summary) ?? previous?.summary,
    data: e.data,
    updatedAt: now
  };
};

export const filesPersisted: Handler = (d, e) => {
  const files = Array.isArray(e.files) ? e.files : e.files === undefined || e.files === null ? [] : [e.files];
  if (files.length > 0) d.mut('persistedFiles').push(...files);
};
