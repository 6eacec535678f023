// The files panel of a run: every file the tools read, wrote, edited or deleted, in the order they did,
// each pointing at the timeline entry of its tool (a sub-agent's operation at the sub-agent's card).
import { eachToolEntry } from '$lib/session/timeline';
import type { TimelineEntry, ToolEntry, ToolStatus } from '$lib/session/types';

export type FileAction = 'read' | 'write' | 'edit' | 'delete';

export interface FileOperation {
  path: string;
  action: FileAction;
  tool: string;
  status: ToolStatus;
  toolUseId: string;
  // The anchor of the top-level timeline entry to jump to.
  anchorId: string;
}

const PATH_TOOLS: Record<string, FileAction> = {
  read: 'read',
  write: 'write',
  edit: 'edit',
  multiedit: 'edit',
  notebookedit: 'edit'
};

// A Codex file change's kind ("add", "delete", "update", or {type}) as the panel's action.
function changeAction(kind: unknown): FileAction {
  const word = typeof kind === 'string' ? kind : (kind as { type?: unknown } | null)?.type;
  if (word === 'add') return 'write';
  if (word === 'delete') return 'delete';
  return 'edit';
}

function operationsOf(entry: ToolEntry, anchorId: string): FileOperation[] {
  const { tool } = entry;
  const input = (tool.input ?? {}) as Record<string, unknown>;
  const base = { tool: tool.tool_name, status: tool.status, toolUseId: tool.tool_use_id, anchorId };
  if (Array.isArray(input.changes)) {
    return input.changes
      .filter((c): c is Record<string, unknown> => !!c && typeof (c as { path?: unknown }).path === 'string')
      .map((c) => ({ ...base, path: c.path as string, action: changeAction(c.kind) }));
  }
  const action = PATH_TOOLS[tool.tool_name.toLowerCase()];
  const path = [input.file_path, input.notebook_path, input.path].find((p): p is string => typeof p === 'string' && p !== '');
  return action && path ? [{ ...base, path, action }] : [];
}

export function fileOperations(timeline: readonly TimelineEntry[]): FileOperation[] {
  const out: FileOperation[] = [];
  eachToolEntry(timeline, (entry, anchorId) => out.push(...operationsOf(entry, anchorId)));
  return out;
}

// A path as the panel shows it: relative to the run's folder when inside it.
export function shownPath(path: string, cwd: string | null): string {
  if (!cwd) return path;
  const root = cwd.endsWith('/') ? cwd : `${cwd}/`;
  return path.startsWith(root) && path.length > root.length ? path.slice(root.length) : path;
}
