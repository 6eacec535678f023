// The control requests of a live session, all sent through `send_session_control` with a subtype and
// its parameters (null when it takes none). Parameter keys are the session's own (snake_case).
import { applyLiveCodexModelList } from './caches.svelte';
import { invokeCommand } from './client';

function control<T = unknown>(runId: string, subtype: string, params: Record<string, unknown> | null = null): Promise<T> {
  return invokeCommand<T>('send_session_control', { runId, subtype, params });
}

export const interruptSession = (runId: string) => control(runId, 'interrupt');
export const setSessionModel = (runId: string, model: string) => control(runId, 'set_model', { model });
export const setPermissionMode = (runId: string, mode: string) => control(runId, 'set_permission_mode', { mode });
export const setEffort = (runId: string, effort: string) => control(runId, 'set_effort', { effort });
export const steerSession = (runId: string, text: string) => control(runId, 'steer', { text });
export const compactSession = (runId: string) => control(runId, 'compact');
export const rollbackTurns = (runId: string, numTurns: number) => control(runId, 'rollback', { num_turns: numTurns });

export interface RewindOptions {
  // A preview only: nothing is changed on disk.
  dryRun?: boolean;
  files?: string[];
}

// The real rewind sends no `dry_run` key at all; `files` only when given.
export function rewindFiles(runId: string, userMessageId: string, options: RewindOptions = {}): Promise<unknown> {
  const params: Record<string, unknown> = { user_message_id: userMessageId };
  if (options.dryRun) params.dry_run = true;
  if (options.files !== undefined) params.files = options.files;
  return control(runId, 'rewind_files', params);
}

export interface GoalFields {
  objective?: string;
  status?: string;
  tokenBudget?: number;
}

// Only the fields given are sent.
export function setGoal(runId: string, goal: GoalFields): Promise<unknown> {
  const params: Record<string, unknown> = {};
  if (goal.objective !== undefined) params.objective = goal.objective;
  if (goal.status !== undefined) params.status = goal.status;
  if (goal.tokenBudget !== undefined) params.token_budget = goal.tokenBudget;
  return control(runId, 'goal_set', params);
}

// The thread's goal, or null when it has none.
export async function getGoal(runId: string): Promise<unknown> {
  const reply = await control<{ goal?: unknown } | null>(runId, 'goal_get');
  return reply?.goal ?? null;
}

export const clearGoal = (runId: string) => control(runId, 'goal_clear');

export interface McpServerState {
  name: string;
  status: string;
  server_type?: string;
  scope?: string;
  error?: string;
  // The number of tools the server offers, where the reply says.
  tools?: number;
}

type Entry = Record<string, unknown>;

const entriesOf = (list: unknown): Entry[] =>
  Array.isArray(list) ? list.filter((s): s is Entry => !!s && typeof s === 'object' && typeof (s as Entry).name === 'string') : [];

// A Codex server has no status of its own: it needs a sign-in, has answered (and so named itself), or
// failed to start.
function codexServerState(s: Entry): McpServerState {
  const status = s.authStatus === 'notLoggedIn' ? 'needs-auth' : s.serverInfo !== undefined && s.serverInfo !== null ? 'connected' : 'failed';
  const tools = s.tools && typeof s.tools === 'object' ? Object.keys(s.tools).length : 0;
  return { name: s.name as string, status, tools };
}

// The servers of an "mcp_status" reply: Claude's (`mcpServers`, inside the control response's own
// `response`), or the Codex app server's `data`, whose entries all carry an `authStatus`.
export function readMcpStatus(reply: unknown): McpServerState[] {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Entry;
  const inner = (r.response && typeof r.response === 'object' ? r.response : {}) as Entry;
  if (Array.isArray(r.data) && r.data.every((s) => !!s && typeof s === 'object' && 'authStatus' in s)) {
    return entriesOf(r.data).map(codexServerState);
  }
  const list = [inner.mcpServers, r.mcpServers, r.servers, r.mcp_servers, r.data].find(Array.isArray);
  return entriesOf(list).map((s) => ({
    name: s.name as string,
    status: typeof s.status === 'string' ? s.status : 'unknown',
    server_type: (s.server_type ?? s.type) as string | undefined,
    scope: s.scope as string | undefined,
    error: s.error as string | undefined,
    ...(Array.isArray(s.tools) ? { tools: s.tools.length } : {})
  }));
}

// The session's MCP servers, as the panel shows them.
export async function mcpStatus(runId: string): Promise<McpServerState[]> {
  return readMcpStatus(await control<unknown>(runId, 'mcp_status'));
}

export const reconnectMcpServer = (runId: string, serverName: string) =>
  control(runId, 'mcp_reconnect', { serverName });

export const listSessionSkills = (runId: string) => control(runId, 'skills_list');
export const listExperimentalFeatures = (runId: string) => control(runId, 'experimental_feature_list');

// The live model list of a Codex session; it also replaces the Codex model cache.
export async function listSessionModels(runId: string): Promise<unknown[]> {
  const reply = await control<{ data?: unknown } | null>(runId, 'model_list');
  const data = Array.isArray(reply?.data) ? (reply?.data as unknown[]) : [];
  applyLiveCodexModelList(data);
  return data;
}
