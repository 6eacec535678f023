// What waits on the user: permission requests and denials, MCP elicitations, hook callbacks, and
// the answers to them as they are sent, fail, resolve or are cancelled.
import type { BusEvent } from '$lib/api/types';
import type { HookCallbackStatus, HookRecord, ToolInfo, ToolStatus } from '../types';
import {
  appendEntry,
  ASK_TOOL,
  Draft,
  eventTime,
  type Handler,
  newToolEntry,
  num,
  obj,
  parentOf,
  parentPath,
  type ReduceOptions,
  str,
  updateAllTools,
  updateTool,
  WAITING_ON_PERMISSION
} from './draft';

export const permissionDenied: Handler = (d, e, opts) => {
  const id = str(e.tool_use_id);
  if (!id) return;
  const found = updateTool(d, id, (tool) => ({ ...tool, status: 'permission_denied' }));
  if (!found) {
    const info: ToolInfo = { tool_use_id: id, tool_name: str(e.tool_name) ?? '', input: e.tool_input ?? null, status: 'permission_denied' };
    appendEntry(d, newToolEntry(d, info, eventTime(e, opts.now)), null);
  }
};

export const permissionPrompt: Handler = (d, e, opts) => {
  const id = str(e.tool_use_id) ?? '';
  const apply = (tool: ToolInfo): ToolInfo => ({
    ...tool,
    tool_name: tool.tool_name || str(e.tool_name) || '',
    input: e.tool_input ?? tool.input,
    status: 'permission_prompt',
    permission_request_id: str(e.request_id),
    permission_reason: str(e.decision_reason),
    suggestions: Array.isArray(e.suggestions) ? e.suggestions : []
  });
  if (id && updateTool(d, id, apply)) return;
  const toolId = id || str(e.request_id) || d.newId('tool');
  const info = apply({ tool_use_id: toolId, tool_name: str(e.tool_name) ?? '', input: null, status: 'permission_prompt' });
  appendEntry(d, newToolEntry(d, info, eventTime(e, opts.now)), parentPath(d, parentOf(e)));
};

export const elicitationPrompt: Handler = (d, e) => {
  const requestId = str(e.request_id);
  if (!requestId) return;
  d.mut('pendingElicitations')[requestId] = {
    requestId,
    mcpServerName: str(e.mcp_server_name) ?? '',
    message: str(e.message) ?? '',
    elicitationId: str(e.elicitation_id),
    mode: str(e.mode),
    url: str(e.url),
    requestedSchema: e.requested_schema,
    responseStatus: 'pending'
  };
};

function hookRecord(e: BusEvent, kind: HookRecord['kind'], opts: ReduceOptions): HookRecord {
  return {
    kind,
    hook_id: str(e.hook_id) ?? '',
    hook_event: str(e.hook_event),
    hook_name: str(e.hook_name),
    request_id: str(e.request_id),
    outcome: str(e.outcome),
    data: e.data,
    stdout: str(e.stdout),
    stderr: str(e.stderr),
    exit_code: num(e.exit_code),
    ts: eventTime(e, opts.now)
  };
}

export function hookHandler(kind: HookRecord['kind']): Handler {
  return (d, e, opts) => {
    const rec = hookRecord(e, kind, opts);
    if (kind === 'hook_callback') rec.status = rec.hook_event === 'PreToolUse' ? 'hook_pending' : 'allowed';
    d.mut('hookEvents').push(rec);
    if (kind === 'hook_response' && rec.hook_event === 'SessionStart' && !opts.replay) nameRunFromHook(d, rec.stdout);
  };
}

// A SessionStart hook may title an unnamed run through `hookSpecificOutput.sessionTitle`.
function nameRunFromHook(d: Draft, stdout: string | undefined): void {
  const run = d.s.run;
  if (!run || (run.name ?? '').trim() !== '' || !stdout) return;
  let title: unknown;
  try {
    title = obj(obj(JSON.parse(stdout))?.hookSpecificOutput)?.sessionTitle;
  } catch {
    return;
  }
  if (typeof title !== 'string' || title.trim() === '') return;
  d.s.run = { ...run, name: title.trim() };
  d.effects.push({ kind: 'renameRun', name: title.trim() });
}

export const codexHookRun: Handler = (d, e, opts) => {
  const hookId = str(e.hook_id) ?? '';
  const fields = {
    hookId,
    eventName: str(e.event_name) ?? '',
    status: str(e.status) ?? '',
    statusMessage: str(e.status_message),
    durationMs: num(e.duration_ms)
  };
  const tl = d.s.timeline;
  const at = tl.findIndex((x) => x.kind === 'hook' && x.hookId === hookId);
  if (at >= 0) {
    const entry = tl[at];
    if (entry.kind === 'hook') d.timeline()[at] = { ...entry, ...fields };
    return;
  }
  const id = d.newId('hook');
  appendEntry(d, { kind: 'hook', id, anchorId: id, ts: eventTime(e, opts.now), ...fields }, null);
};

function setCallbackStatus(d: Draft, requestId: string, status: HookCallbackStatus, error?: string): void {
  if (!d.s.hookEvents.some((h) => h.kind === 'hook_callback' && h.request_id === requestId)) return;
  d.s.hookEvents = d.s.hookEvents.map((h) =>
    h.kind === 'hook_callback' && h.request_id === requestId ? { ...h, status, error: error ?? h.error } : h
  );
}

export const controlCancelled: Handler = (d, e) => {
  const requestId = str(e.request_id);
  if (!requestId) return;
  updateAllTools(d, (tool) => {
    if (tool.permission_request_id === requestId && WAITING_ON_PERMISSION.has(tool.status)) return { ...tool, status: 'error' };
    if (tool.tool_use_id === requestId && tool.tool_name === ASK_TOOL && tool.status === 'ask_pending') return { ...tool, status: 'error' };
    return tool;
  });
  setCallbackStatus(d, requestId, 'cancelled');
  if (d.s.pendingElicitations[requestId]) delete d.mut('pendingElicitations')[requestId];
};

type InteractionStep = 'started' | 'failed' | 'resolved';

export function interaction(step: InteractionStep): Handler {
  return (d, e) => {
    const requestId = str(e.request_id);
    if (!requestId) return;
    const kind = str(e.interaction_kind) ?? 'permission';
    const resolution = str(e.resolution);
    const error = str(e.error);
    if (kind === 'permission') {
      const next: ToolStatus =
        step === 'started' ? 'response_pending' : step === 'failed' ? 'response_failed' : resolution === 'deny' ? 'permission_denied' : 'running';
      updateAllTools(d, (tool) =>
        tool.permission_request_id === requestId && WAITING_ON_PERMISSION.has(tool.status) ? { ...tool, status: next } : tool
      );
    } else if (kind === 'hook') {
      const next: HookCallbackStatus =
        step === 'started'
          ? 'responding'
          : step === 'failed'
            ? 'error'
            : resolution === 'allow'
              ? 'allowed'
              : resolution === 'deny' || resolution === 'defer'
                ? 'denied'
                : 'resolved';
      setCallbackStatus(d, requestId, next, error);
    } else if (kind === 'elicitation') {
      const pending = d.s.pendingElicitations[requestId];
      if (!pending) return;
      if (step === 'resolved') delete d.mut('pendingElicitations')[requestId];
      else d.mut('pendingElicitations')[requestId] = { ...pending, responseStatus: step === 'started' ? 'responding' : 'error', responseError: error };
    } else if (kind === 'user_input' && step !== 'resolved') {
      const next: ToolStatus = step === 'started' ? 'response_pending' : 'response_failed';
      updateAllTools(d, (tool) =>
        (tool.permission_request_id === requestId || tool.tool_use_id === requestId) &&
        (tool.status === 'ask_pending' || tool.status === 'permission_prompt' || tool.status === 'response_pending' || tool.status === 'response_failed')
          ? { ...tool, status: next }
          : tool
      );
    }
  };
}
