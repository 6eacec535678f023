// How the chat page names and sums up a tool call: the label of its card, the one-line summary of its
// input, how its status counts in a group, which cards rank first, and plan files.
import { t } from '$lib/i18n/index.svelte';
import type { ToolInfo, ToolStatus } from '$lib/session/types';

// Catalogue keys of the tool names that have a label of their own; other names are shown as they are.
const LABEL_KEYS: Record<string, string> = {
  Bash: 'tool_label_bash',
  Read: 'tool_label_read',
  Write: 'tool_label_write',
  Edit: 'tool_label_edit',
  Glob: 'tool_label_glob',
  Grep: 'tool_label_grep',
  WebFetch: 'tool_label_webFetch',
  WebSearch: 'tool_label_webSearch',
  Agent: 'tool_label_agent',
  Task: 'tool_label_agent',
  NotebookEdit: 'tool_label_notebookEdit',
  PowerShell: 'tool_label_powerShell',
  Monitor: 'tool_label_monitor',
  CronCreate: 'tool_label_cronCreate',
  CronList: 'tool_label_cronList',
  CronDelete: 'tool_label_cronDelete',
  ScheduleWakeup: 'tool_label_scheduleWakeup'
};

export function toolLabel(name: string): string {
  const key = LABEL_KEYS[name];
  return key ? t(key) : name;
}

// Tools that schedule work: their summary is the schedule and the prompt.
const SCHEDULING_TOOLS = new Set(['CronCreate', 'ScheduleWakeup']);

// Input members that sum up a call, in order of preference.
const SUMMARY_KEYS = [
  'file_path',
  'notebook_path',
  'path',
  'command',
  'pattern',
  'query',
  'url',
  'description',
  'prompt',
  'team_name',
  'subject'
] as const;

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function present(value: unknown): value is string | number {
  return (typeof value === 'string' && value.trim() !== '') || (typeof value === 'number' && Number.isFinite(value));
}

// The first line of a text, trimmed.
function firstLine(text: string): string {
  return text.trim().split('\n', 1)[0].trim();
}

// One line about the call's input: for scheduling tools "<cron> — <prompt>"; else the first member
// present of the summary keys, "#" and the task id, the skill or the recipient. Empty when none.
export function toolSummary(name: string, input: unknown): string {
  const o = record(input);
  if (!o) return '';
  if (SCHEDULING_TOOLS.has(name)) {
    const cron = [o.cron, o.schedule, o.expression].find(present);
    const prompt = present(o.prompt) ? firstLine(String(o.prompt)) : '';
    if (cron !== undefined) return prompt ? `${cron} — ${prompt}` : String(cron);
    if (prompt) return prompt;
  }
  for (const key of SUMMARY_KEYS) {
    if (present(o[key])) return firstLine(String(o[key]));
  }
  const taskId = [o.taskId, o.task_id].find(present);
  if (taskId !== undefined) return `#${taskId}`;
  for (const key of ['skill', 'recipient']) {
    if (present(o[key])) return firstLine(String(o[key]));
  }
  return '';
}

export type StatusGroup = 'completed' | 'failed' | 'running' | 'other';

const FAILED: ReadonlySet<string> = new Set(['error', 'denied', 'permission_denied', 'rejected']);
const RUNNING: ReadonlySet<string> = new Set(['running', 'ask_pending', 'permission_prompt']);

// How a status counts in a group's figures.
export function statusGroup(status: ToolStatus | string): StatusGroup {
  if (status === 'success') return 'completed';
  if (FAILED.has(status)) return 'failed';
  if (RUNNING.has(status)) return 'running';
  return 'other';
}

const EDITING_TOOLS = new Set(['Bash', 'Edit', 'Write', 'bash', 'edit', 'write']);

// 2: the card waits on the user (a question, a permission); 1: a command or file change; 0: the rest.
export function toolRank(tool: Pick<ToolInfo, 'tool_name' | 'status'>): number {
  if (tool.tool_name === 'AskUserQuestion' || tool.status === 'permission_prompt') return 2;
  return EDITING_TOOLS.has(tool.tool_name) ? 1 : 0;
}

const PLAN_DIR = '.claude/plans/';

// A plan file: under ".claude/plans/" and ending in ".md".
export function isPlanFile(path: unknown): path is string {
  if (typeof path !== 'string') return false;
  const p = path.replace(/\\/g, '/');
  return p.endsWith('.md') && (p.startsWith(PLAN_DIR) || p.includes(`/${PLAN_DIR}`));
}

// The plan's name (the file name without ".md") when the call writes or edits a plan file.
export function planNameOf(tool: Pick<ToolInfo, 'tool_name' | 'input'>): string | null {
  if (tool.tool_name !== 'Write' && tool.tool_name !== 'Edit') return null;
  const path = record(tool.input)?.file_path;
  if (!isPlanFile(path)) return null;
  const base = path.replace(/\\/g, '/').split('/').pop() ?? '';
  return base.slice(0, -'.md'.length);
}

// One piece of a list output as text: a text block's text, a changed file's path and diff.
function outputPart(part: unknown): string | null {
  if (typeof part === 'string') return part;
  const p = record(part);
  if (!p) return null;
  if (typeof p.text === 'string') return p.text;
  if (typeof p.path === 'string') return typeof p.diff === 'string' && p.diff ? `${p.path}\n${p.diff}` : p.path;
  return null;
}

// The tool's text output for the card: strings as they are, the text inside the agents' wrappers
// (`{content}` of the Codex items, text blocks, a patch's changed files), anything else as indented JSON.
export function outputText(output: unknown): string {
  if (output === undefined || output === null) return '';
  if (typeof output === 'string') return output;
  const o = record(output);
  if (o && typeof o.error === 'string' && Object.keys(o).length === 1) return o.error;
  if (o && 'content' in o && Object.keys(o).length === 1) return outputText(o.content);
  if (Array.isArray(output)) {
    const parts = output.map(outputPart);
    if (parts.every((p): p is string => p !== null)) return parts.join('\n\n');
  }
  try {
    return JSON.stringify(output, null, 2);
  } catch {
    return String(output);
  }
}
