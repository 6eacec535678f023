// The session around the conversation: its start, run states and retries, sign-in, the repeat loop,
// the goal and what a Codex session reports of itself.
import { t } from '$lib/i18n/index.svelte';
import type { BusEvent } from '$lib/api/types';
import type { McpServer, SessionCommand, ToolInfo } from '../types';
import {
  appendEntry,
  appendSeparator,
  Draft,
  eventTime,
  type Handler,
  nonEmptyList,
  num,
  obj,
  type ReduceOptions,
  str,
  updateToolsWhere,
  WAITING_ON_PERMISSION
} from './draft';
import { settleStream } from './messages';

function sessionCommandOf(value: unknown): SessionCommand | null {
  if (typeof value === 'string') return value === '' ? null : { name: value, description: '', aliases: [] };
  const o = obj(value);
  if (!o || typeof o.name !== 'string') return null;
  return {
    name: o.name,
    description: str(o.description) ?? '',
    aliases: Array.isArray(o.aliases) ? o.aliases.filter((a): a is string => typeof a === 'string') : []
  };
}

function mcpServerOf(value: unknown): McpServer | null {
  const o = obj(value);
  if (!o || typeof o.name !== 'string') return null;
  return {
    name: o.name,
    status: str(o.status) ?? 'unknown',
    server_type: str(o.server_type),
    scope: str(o.scope),
    error: str(o.error)
  };
}

function uniqueByName(servers: McpServer[]): McpServer[] {
  const byName = new Map<string, McpServer>();
  for (const s of servers) byName.set(s.name, s);
  return [...byName.values()];
}

export const sessionInit: Handler = (d, e, opts) => {
  const s = d.s;
  const model = str(e.model);
  // A Codex session names the model its provider serves, whatever the run asked for.
  if (model && (!s.run?.model || s.agent === 'codex')) s.model = model;
  const sessionId = str(e.session_id);
  if (sessionId && s.run && s.run.session_id !== sessionId && !opts.replay) s.run = { ...s.run, session_id: sessionId };
  if (Array.isArray(e.slash_commands)) {
    s.sessionCommands = e.slash_commands.map(sessionCommandOf).filter((c): c is SessionCommand => c !== null);
  }
  const servers = nonEmptyList(e.mcp_servers);
  if (servers) s.mcpServers = uniqueByName(servers.map(mcpServerOf).filter((m): m is McpServer => m !== null));
  const version = str(e.claude_code_version);
  if (version) {
    s.cliVersion = version;
    if (!opts.replay) d.effects.push({ kind: 'cliVersion', version });
  }
  const reported = str(e.permissionMode);
  if (reported) {
    const mode = reported === 'delegate' ? 'acceptEdits' : reported;
    if (!s.permissionModeSetByUser) s.permissionMode = mode;
    else if (!opts.batch && !opts.replay && s.permissionMode && s.permissionMode !== mode) {
      d.effects.push({ kind: 'setPermissionMode', mode: s.permissionMode });
    }
  }
  if (str(e.fast_mode_state)) s.fastModeState = e.fast_mode_state as string;
  if (str(e.apiKeySource)) s.apiKeySource = e.apiKeySource as string;
  const agents = nonEmptyList(e.agents);
  if (agents) s.availableAgents = agents.filter((a): a is string => typeof a === 'string');
  const skills = nonEmptyList(e.skills);
  if (skills) s.availableSkills = skills.filter((a): a is string => typeof a === 'string');
  const plugins = nonEmptyList(e.plugins);
  if (plugins) s.availablePlugins = plugins;
  if (str(e.cwd)) s.sessionCwd = e.cwd as string;
  if (Array.isArray(e.tools)) s.sessionTools = e.tools.filter((x): x is string => typeof x === 'string');
  if (str(e.output_style)) s.outputStyle = e.output_style as string;
  s.sessionInitReceived = true;
};

// A turn the user stopped shows so on its reply, although the agent completed what it had said (the
// claude CLI does) or had said nothing yet (Codex's thinking alone): the turn's last reply gets the mark,
// or a marked empty one stands for it. The state that ends such a turn says so (`interrupted`), so every
// page and every replay of the log marks it; the page that asked marks it even without that.
function markInterruptedTurn(d: Draft, e: BusEvent, opts: ReduceOptions): void {
  d.s.interruptRequested = false;
  const tl = d.s.timeline;
  for (let i = tl.length - 1; i >= 0; i--) {
    const entry = tl[i];
    if (entry.kind === 'user') break;
    if (entry.kind !== 'assistant') continue;
    if (!entry.interrupted) d.timeline()[i] = { ...entry, interrupted: true };
    return;
  }
  const id = d.newId('assistant-incomplete');
  appendEntry(d, { kind: 'assistant', id, anchorId: id, ts: eventTime(e, opts.now), content: '', interrupted: true }, null);
}

export const runState: Handler = (d, e, opts) => {
  const state = str(e.state) ?? '';
  const ended = ['idle', 'completed', 'failed', 'stopped'].includes(state);
  if (ended) settleStream(d, e, opts);
  if (ended && (e.interrupted === true || (!opts.replay && d.s.interruptRequested))) markInterruptedTurn(d, e, opts);
  if (opts.replay) return;
  const s = d.s;
  if (state === 'spawning' || state === 'running') {
    s.phase = state;
    s.turnDiff = null;
    // A turn's error is that turn's: the next one starts without it.
    if (!str(e.error)) s.error = null;
  } else if (state === 'idle') {
    s.phase = 'idle';
  } else if (state === 'completed' || state === 'failed' || state === 'stopped') {
    s.phase = state;
    d.effects.push({ kind: 'reloadRun' });
    // A message still waiting in the session's queue was never sent: the session ended first.
    s.timeline.forEach((entry, i) => {
      if (entry.kind === 'user' && entry.queued) d.timeline()[i] = { ...entry, queued: undefined, unsent: true };
    });
  }
  if ((state === 'running' || state === 'idle') && s.run && s.run.status !== state) s.run = { ...s.run, status: state };
  const error = str(e.error);
  if (error && state !== 'stopped' && !opts.stopInProgress) s.error = error;
  const failed = (tool: ToolInfo): ToolInfo => ({ ...tool, status: 'error' });
  if (state === 'idle') {
    updateToolsWhere(d, 'waiting-on-permission', (tool) => WAITING_ON_PERMISSION.has(tool.status), failed);
  } else if (state === 'spawning') {
    updateToolsWhere(
      d,
      'permission-at-spawn',
      (tool) =>
        tool.status === 'permission_denied' ||
        tool.status === 'permission_prompt' ||
        (tool.status === 'running' && !!tool.permission_request_id),
      failed
    );
  }
  if (['idle', 'spawning', 'completed', 'failed', 'stopped'].includes(state) && Object.keys(s.pendingElicitations).length > 0) {
    s.pendingElicitations = {};
  }
};

// A retry starts the agent's answer again: what the broken attempt streamed is dropped.
export const systemStatus: Handler = (d, e) => {
  const status = str(e.status) ?? null;
  if (status !== 'retrying') {
    d.s.systemStatus = { status };
    return;
  }
  const data = obj(e.data);
  d.s.systemStatus = { status, attempt: num(data?.attempt), maxRetries: num(data?.max_retries), error: str(data?.error) };
  d.s.streamingText = '';
};

export const authStatus: Handler = (d, e) => {
  d.s.authStatus = {
    is_authenticating: e.is_authenticating === true,
    output: Array.isArray(e.output) ? e.output.filter((x): x is string => typeof x === 'string') : []
  };
};

function repeatLoopReason(reason: string): string {
  switch (reason) {
    case 'max_iterations':
    case 'completion_promise':
    case 'cancelled':
    case 'fail_stopped':
      return t(`session_ralphReason_${reason}`);
    default:
      return reason;
  }
}

export const repeatLoopStarted: Handler = (d, e) => {
  d.s.repeatLoop = {
    active: true,
    prompt: str(e.prompt) ?? '',
    iteration: 0,
    maxIterations: num(e.max_iterations) ?? 0,
    completionPromise: str(e.completion_promise) ?? null,
    startedAt: str(e.started_at)
  };
};

export const repeatLoopIteration: Handler = (d, e, opts) => {
  const iteration = num(e.iteration) ?? 0;
  const max = num(e.max_iterations) ?? 0;
  const loop = d.s.repeatLoop ?? { active: true, prompt: '', iteration: 0, maxIterations: max };
  d.s.repeatLoop = { ...loop, iteration, maxIterations: max };
  appendSeparator(d, max > 0 ? t('session_ralphIteration', { iteration, max }) : t('session_ralphIterationUnbounded', { iteration }), e, opts);
};

export const repeatLoopComplete: Handler = (d, e, opts) => {
  const reason = str(e.reason) ?? '';
  const iteration = num(e.iteration) ?? 0;
  const mark = reason === 'cancelled' || reason === 'fail_stopped' ? '❌' : '✅';
  const reasonText = repeatLoopReason(reason);
  appendSeparator(d, t('session_ralphComplete', { mark, iteration, reason: reasonText }), e, opts);
  const loop = d.s.repeatLoop ?? { active: false, prompt: '', iteration, maxIterations: 0 };
  d.s.repeatLoop = { ...loop, active: false, iteration, reason: reasonText };
};

export const goalUpdate: Handler = (d, e) => {
  const goal = obj(e.goal);
  d.s.goal = goal ? { ...(d.s.goal ?? {}), ...goal } : null;
};

export const codexMcpStatus: Handler = (d, e) => {
  const name = str(e.name);
  if (!name) return;
  const given = str(e.status);
  const status = given === 'ready' ? 'connected' : given === 'starting' ? 'pending' : 'failed';
  const servers = d.mut('mcpServers');
  const at = servers.findIndex((s) => s.name === name);
  const server: McpServer = { ...(at >= 0 ? servers[at] : { name }), name, status, error: str(e.error) };
  if (at >= 0) servers[at] = server;
  else servers.push(server);
};

export const codexTurnDiff: Handler = (d, e) => {
  d.s.turnDiff = str(e.diff) ?? null;
};

export const codexAgentInfo: Handler = (d, e) => {
  const threadId = str(e.thread_id);
  if (!threadId) return;
  d.mut('codexAgentInfo')[threadId] = { nickname: str(e.nickname), role: str(e.role), parentThreadId: str(e.parent_thread_id) };
};
