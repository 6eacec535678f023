// The reduction of a run's bus events into the session state. Events are reduced into a working copy
// (`Draft`) that the store commits at once; nothing here calls a command or touches storage: such
// consequences are collected as effects, which the store runs after a live commit and drops on replay.
import { t } from '$lib/i18n/index.svelte';
import { log } from '$lib/debug/log';
import type { BusEvent } from '$lib/api/types';
import { chatTimelineDisplay } from './derived';
import {
  entryAt,
  findToolPath,
  findOptimisticUser,
  firstToolWhere,
  handOnFacts,
  hasAssistantEntry,
  shownMessageId,
  mapTools,
  noteChangedInPlace,
  replaceWithin,
  userEntryCount,
  changeSubTimelineAt,
  type EntryPath
} from './timeline';
import type {
  AssistantEntry,
  HookCallbackStatus,
  HookRecord,
  McpServer,
  ModelUsage,
  SessionCommand,
  SessionState,
  TimelineEntry,
  ToolEntry,
  ToolInfo,
  ToolStatus,
  TurnUsage,
  Usage
} from './types';

const TAG = 'bus';

export type Effect =
  | { kind: 'reloadRun' }
  | { kind: 'setPermissionMode'; mode: string }
  | { kind: 'renameRun'; name: string }
  | { kind: 'cliVersion'; version: string };

// What the store's bookkeeping outside the observable state holds: the highest stored sequence number
// applied and the message and tool ids already shown.
export interface ReductionGuards {
  lastSeq: number;
  seenMessageIds: Set<string>;
  seenToolIds: Set<string>;
}

// A set of ids as a draft sees it: the store's set and what the draft added. The additions reach the
// store's set only when the draft is committed, so a dropped draft leaves it as it was, and no draft
// copies it (a run opened page by page would copy every id once per page).
export class DraftIdSet {
  private readonly added = new Set<string>();
  constructor(private readonly base: Set<string>) {}

  has(id: string): boolean {
    return this.added.has(id) || this.base.has(id);
  }

  add(id: string): void {
    if (!this.base.has(id)) this.added.add(id);
  }

  // The store's set with the draft's additions.
  commit(): Set<string> {
    for (const id of this.added) this.base.add(id);
    this.added.clear();
    return this.base;
  }
}

export interface DraftGuards {
  lastSeq: number;
  seenMessageIds: DraftIdSet;
  seenToolIds: DraftIdSet;
}

export interface ReduceOptions {
  // A replay (history state events, a resumed run's catch-up): no phase, error or run-record changes
  // and no side effects.
  replay: boolean;
  // Reduced as part of a batch (some live-only reactions are skipped).
  batch: boolean;
  // A stop that the user asked for is in progress: its state change sets no error.
  stopInProgress: boolean;
  now: () => number;
}

export const SUB_STREAM_PREFIX = '__sub_stream_';
const ASK_TOOL = 'AskUserQuestion';

// The working copy of one reduction pass. Arrays and maps are copied the first time they change.
export class Draft {
  readonly s: SessionState;
  readonly guards: DraftGuards;
  readonly effects: Effect[] = [];
  // The store's response time-out message was cleared by a delta or tool start.
  responseTimeoutCleared = false;
  private readonly owned = new Set<keyof SessionState>();
  private idCounter = 0;

  constructor(
    state: SessionState,
    guards: ReductionGuards,
    readonly responseTimeoutText: string | null
  ) {
    this.s = { ...state };
    this.guards = {
      lastSeq: guards.lastSeq,
      seenMessageIds: new DraftIdSet(guards.seenMessageIds),
      seenToolIds: new DraftIdSet(guards.seenToolIds)
    };
  }

  // The guards as the store keeps them once this draft is committed.
  committedGuards(): ReductionGuards {
    return {
      lastSeq: this.guards.lastSeq,
      seenMessageIds: this.guards.seenMessageIds.commit(),
      seenToolIds: this.guards.seenToolIds.commit()
    };
  }

  // The field as a copy this draft may change in place.
  mut<K extends keyof SessionState>(key: K): SessionState[K] {
    if (!this.owned.has(key)) {
      const value = this.s[key];
      if (Array.isArray(value)) {
        const copy = value.slice();
        if (key === 'timeline') handOnFacts(value as TimelineEntry[], copy as TimelineEntry[]);
        this.s[key] = copy as SessionState[K];
      }
      else if (value !== null && typeof value === 'object') this.s[key] = { ...value } as SessionState[K];
      this.owned.add(key);
    }
    return this.s[key];
  }

  timeline(): TimelineEntry[] {
    return this.mut('timeline');
  }

  // Changes the sub-timeline of the tool entry at `path` (given a copy of it) in this draft's timeline.
  changeSubTimeline(path: EntryPath, fn: (sub: TimelineEntry[]) => TimelineEntry[]): void {
    changeSubTimelineAt(this.timeline(), path, fn);
  }

  setTimeline(list: TimelineEntry[]): void {
    this.s.timeline = list;
    this.owned.add('timeline');
  }

  newId(prefix: string): string {
    this.idCounter += 1;
    return `${prefix}-${Date.now().toString(36)}-${this.idCounter}`;
  }

  clearResponseTimeout(): void {
    if (this.responseTimeoutText !== null && this.s.error === this.responseTimeoutText) {
      this.s.error = null;
      this.responseTimeoutCleared = true;
    }
  }
}

// ---- helpers ------------------------------------------------------------------------------------

const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const obj = (v: unknown): Record<string, unknown> | null =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const nonEmptyList = (v: unknown): unknown[] | null => (Array.isArray(v) && v.length > 0 ? v : null);

function eventTime(e: BusEvent, now: () => number): number {
  if (typeof e.ts === 'number') return e.ts;
  if (typeof e.ts === 'string') {
    const parsed = Date.parse(e.ts);
    if (!Number.isNaN(parsed)) return parsed;
  }
  return now();
}

function parentOf(e: BusEvent): string | undefined {
  return str(e.parent_tool_use_id) || undefined;
}

// The path of the tool entry that hosts a sub-scope event, or null (then the main timeline serves).
function parentPath(d: Draft, parentId: string | undefined): EntryPath | null {
  return parentId ? findToolPath(d.s.timeline, parentId) : null;
}

// Appends an entry to the parent tool's sub-timeline, or to the main timeline.
function appendEntry(d: Draft, entry: TimelineEntry, parent: EntryPath | null): void {
  if (parent) {
    d.changeSubTimeline(parent, (sub) => {
      sub.push(entry);
      return sub;
    });
    return;
  }
  d.timeline().push(entry);
}

function updateToolAt(d: Draft, path: EntryPath, fn: (tool: ToolInfo) => ToolInfo): void {
  if (path.length === 1) {
    const tl = d.timeline();
    const entry = tl[path[0]] as ToolEntry;
    tl[path[0]] = { ...entry, tool: fn(entry.tool) };
    noteChangedInPlace(tl, path[0]);
    return;
  }
  // The same entry with the same ids, its sub-timeline as long as before: what the timeline's facts
  // know stays true, and the searches look at that one entry again.
  const tl = d.timeline();
  tl[path[0]] = replaceWithin(tl[path[0]], path.slice(1), (e) => ({ ...(e as ToolEntry), tool: fn((e as ToolEntry).tool) }));
  noteChangedInPlace(tl, path[0]);
}

// Changes the tool with this id wherever it is; false when there is none.
function updateTool(d: Draft, toolUseId: string, fn: (tool: ToolInfo) => ToolInfo): boolean {
  const path = findToolPath(d.s.timeline, toolUseId);
  if (!path) return false;
  updateToolAt(d, path, fn);
  return true;
}

function updateAllTools(d: Draft, fn: (tool: ToolInfo) => ToolInfo): void {
  const changed = mapTools(d.s.timeline, fn);
  if (changed) d.setTimeline(changed);
}

// updateAllTools for a change that leaves every tool `pred` refuses as it is; made at every turn, so
// the tools are walked only when the search under `name` finds one to change.
function updateToolsWhere(d: Draft, name: string, pred: (tool: ToolInfo) => boolean, fn: (tool: ToolInfo) => ToolInfo): void {
  if (!firstToolWhere(d.s.timeline, name, pred)) return;
  updateAllTools(d, (tool) => (pred(tool) ? fn(tool) : tool));
}

function newToolEntry(d: Draft, info: ToolInfo, ts: number): ToolEntry {
  d.guards.seenToolIds.add(info.tool_use_id);
  return { kind: 'tool', id: info.tool_use_id, anchorId: info.tool_use_id, ts, tool: info };
}

// ---- the reduction ------------------------------------------------------------------------------

// Reduces one event (already checked for run and sequence number) into the draft.
export function reduceEvent(d: Draft, e: BusEvent, opts: ReduceOptions): void {
  const handler = HANDLERS[e.type];
  if (!handler) {
    d.s.unknownEventCount += 1;
    log.debug(TAG, 'unknown event', e.type);
    return;
  }
  handler(d, e, opts);
}

type Handler = (d: Draft, e: BusEvent, opts: ReduceOptions) => void;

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

const sessionInit: Handler = (d, e, opts) => {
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

const rateLimit: Handler = (d, e) => {
  d.s.rateLimitStatus = str(e.status) ?? null;
  d.s.rateLimitType = str(e.rate_limit_type) ?? null;
  d.s.rateLimitUtilization = num(e.utilization) ?? null;
  d.s.rateLimitResetsAt = num(e.resets_at) ?? null;
};

function streamDelta(thinking: boolean): Handler {
  return (d, e, opts) => {
    d.clearResponseTimeout();
    const text = str(e.text) ?? '';
    const parentId = parentOf(e);
    const parent = parentPath(d, parentId);
    if (parent && parentId) {
      const streamId = SUB_STREAM_PREFIX + parentId;
      d.changeSubTimeline(parent, (sub) => {
          const at = sub.findIndex((x) => x.kind === 'assistant' && x.id === streamId);
          const current: AssistantEntry =
            at >= 0
              ? (sub[at] as AssistantEntry)
              : { kind: 'assistant', id: streamId, anchorId: streamId, ts: eventTime(e, opts.now), content: '', streaming: true };
          const next: AssistantEntry = thinking
            ? { ...current, thinkingText: (current.thinkingText ?? '') + text }
            : { ...current, content: current.content + text };
          if (at >= 0) sub[at] = next;
          else sub.push(next);
        return sub;
      });
      return;
    }
    const s = d.s;
    if (thinking) {
      if (s.thinkingStartMs === null) s.thinkingStartMs = eventTime(e, opts.now);
      s.thinkingText += text;
    } else {
      if (s.thinkingStartMs !== null && s.thinkingEndMs === null) s.thinkingEndMs = eventTime(e, opts.now);
      s.streamingText += text;
    }
  };
}

const toolInputDelta: Handler = (d, e) => {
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

function removeSubStream(d: Draft, parentId: string | undefined): AssistantEntry | null {
  if (!parentId) return null;
  const parent = findToolPath(d.s.timeline, parentId);
  if (!parent) return null;
  const streamId = SUB_STREAM_PREFIX + parentId;
  const sub = (entryAt(d.s.timeline, parent) as ToolEntry).subTimeline ?? [];
  const found = sub.find((x) => x.kind === 'assistant' && x.id === streamId) as AssistantEntry | undefined;
  if (!found) return null;
  d.changeSubTimeline(parent, (list) => list.filter((x) => x !== found));
  return found;
}

function clearStream(s: SessionState): void {
  s.streamingText = '';
  s.thinkingText = '';
  s.thinkingStartMs = null;
  s.thinkingEndMs = null;
}

// A turn that ends while a reply still streams (an interrupt, a stop) leaves that reply as it got: an
// entry of its own, marked, so the next turn's text does not run on into it.
function settleStream(d: Draft, e: BusEvent, opts: ReduceOptions): void {
  const s = d.s;
  if (s.streamingText === '' && s.thinkingText === '') return;
  const id = d.newId('assistant-incomplete');
  const entry: AssistantEntry = { kind: 'assistant', id, anchorId: id, ts: eventTime(e, opts.now), content: s.streamingText, interrupted: true };
  if (s.thinkingText) entry.thinkingText = s.thinkingText;
  clearStream(s);
  appendEntry(d, entry, null);
}

const messageComplete: Handler = (d, e, opts) => {
  const parentId = parentOf(e);
  const text = str(e.text) ?? '';
  const providerId = str(e.message_id) ?? '';
  const seq = num(e._seq);
  const messageId = parentId ? providerId : shownMessageId(d.s.timeline, providerId, text, seq ?? d.s.timeline.length);
  const known =
    messageId !== '' &&
    (d.guards.seenMessageIds.has(messageId) || hasAssistantEntry(d.s.timeline, messageId));
  if (known) {
    // What streamed was this message's text again (a replay after a reload): it must not run on into
    // the next message's.
    if (!removeSubStream(d, parentId) && !parentPath(d, parentId)) clearStream(d.s);
    return;
  }
  if (messageId) d.guards.seenMessageIds.add(messageId);
  const model = str(e.model);
  const ts = eventTime(e, opts.now);
  const id = messageId || d.newId('assistant');
  const parent = parentPath(d, parentId);
  if (parent) {
    const streamed = removeSubStream(d, parentId);
    const thinking = streamed?.thinkingText;
    const entry: AssistantEntry = { kind: 'assistant', id, anchorId: id, ts, content: text, model, thinkingText: thinking || undefined };
    appendEntry(d, entry, findToolPath(d.s.timeline, parentId!));
    return;
  }
  const s = d.s;
  const thinking = s.thinkingText;
  clearStream(s);
  if (text !== '' || thinking !== '') {
    appendEntry(d, { kind: 'assistant', id, anchorId: id, ts, content: text, model, thinkingText: thinking || undefined }, null);
  }
  const usage = obj(e.message_usage);
  if (usage) {
    const context = (num(usage.input_tokens) ?? 0) + (num(usage.cache_read_input_tokens) ?? 0) + (num(usage.cache_creation_input_tokens) ?? 0);
    if (context > 0) s.lastReqContextTokens = context;
  }
};

function attachmentsOf(value: unknown) {
  if (!Array.isArray(value) || value.length === 0) return undefined;
  return value
    .map(obj)
    .filter((a): a is Record<string, unknown> => a !== null)
    .map((a) => {
      const path = str(a.path);
      return { name: str(a.name) ?? '', type: str(a.mime_type) ?? '', size: num(a.size) ?? 0, ...(path ? { path } : {}) };
    });
}

const userMessage: Handler = (d, e, opts) => {
  const text = str(e.text) ?? '';
  const uuid = str(e.uuid);
  const clientUuid = str(e.client_uuid);
  let matched = false;
  if (!opts.replay) {
    const tl = d.s.timeline;
    let at = clientUuid ? findOptimisticUser(tl, (x) => x.id === clientUuid) : -1;
    if (at < 0) at = findOptimisticUser(tl, (x) => !x.cliUuid && x.content === text);
    if (at >= 0) {
      matched = true;
      const entry = tl[at];
      if (entry.kind === 'user') {
        const echoed = { ...entry, optimistic: undefined, queued: undefined };
        d.timeline()[at] = uuid ? { ...echoed, cliUuid: uuid, anchorId: uuid } : echoed;
      }
    }
  }
  if (!matched) {
    // The same message logged twice (by the live session and again from the CLI's transcript).
    if (uuid && d.s.timeline.some((x) => x.kind === 'user' && (x.id === uuid || x.cliUuid === uuid))) return;
    const id = uuid ?? d.newId('user');
    appendEntry(d, { kind: 'user', id, anchorId: id, ts: eventTime(e, opts.now), content: text, attachments: attachmentsOf(e.attachments), cliUuid: uuid }, null);
  }
  // A message after a question answers it.
  const askPath = firstToolWhere(d.s.timeline, 'ask', (tool) => tool.status === 'ask_pending');
  if (askPath) updateToolAt(d, askPath, (tool) => ({ ...tool, status: 'success', output: { answer: text } }));
};


const toolStart: Handler = (d, e, opts) => {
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

function firstText(...values: unknown[]): string | undefined {
  for (const v of values) if (typeof v === 'string' && v.trim() !== '') return v;
  return undefined;
}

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

const toolEnd: Handler = (d, e, opts) => {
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

const WAITING_ON_PERMISSION: ReadonlySet<ToolStatus> = new Set(['permission_prompt', 'response_pending', 'response_failed']);

// A turn the user stopped shows so on its reply, although the agent completed what it had said (the
// claude CLI does) or had said nothing yet (Codex's thinking alone): the turn's last reply gets the mark,
// or a marked empty one stands for it.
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

const runState: Handler = (d, e, opts) => {
  const state = str(e.state) ?? '';
  const ended = ['idle', 'completed', 'failed', 'stopped'].includes(state);
  if (ended) settleStream(d, e, opts);
  if (opts.replay) return;
  if (ended && d.s.interruptRequested) markInterruptedTurn(d, e, opts);
  const s = d.s;
  if (state === 'spawning' || state === 'running') {
    s.phase = state;
    s.turnDiff = null;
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

function largestContextWindow(modelUsage: Record<string, ModelUsage> | undefined): number {
  let largest = 0;
  for (const entry of Object.values(modelUsage ?? {})) {
    const w = num(entry?.context_window) ?? 0;
    if (w > largest) largest = w;
  }
  return largest;
}

const usageUpdate: Handler = (d, e) => {
  const s = d.s;
  const input = num(e.input_tokens) ?? 0;
  const output = num(e.output_tokens) ?? 0;
  const cacheRead = num(e.cache_read_tokens) ?? 0;
  const cacheWrite = num(e.cache_write_tokens) ?? 0;
  const cost = num(e.total_cost_usd) ?? 0;
  const costAvailable = e.cost_available !== false;
  const modelUsage = obj(e.model_usage) as Record<string, ModelUsage> | null;
  const durationApiMs = num(e.duration_api_ms);
  const hasTokens = input > 0 || output > 0 || cacheRead > 0 || cacheWrite > 0;
  let usage: Usage;
  if (hasTokens) {
    usage = { inputTokens: input, outputTokens: output, cacheReadTokens: cacheRead, cacheWriteTokens: cacheWrite, cost, costAvailable };
    if (modelUsage) usage.modelUsage = modelUsage;
    if (durationApiMs !== undefined) usage.durationApiMs = durationApiMs;
  } else {
    const prev = s.usage;
    usage = {
      ...prev,
      cost: Math.max(prev.cost, cost),
      costAvailable: prev.costAvailable && costAvailable,
      modelUsage: modelUsage ?? prev.modelUsage,
      durationApiMs: durationApiMs ?? prev.durationApiMs
    };
  }
  s.usage = usage;
  // A report without tokens is of a command the CLI answered itself ("/cost", "/context"): no turn of
  // the model's, so the last turn's figures and rows stay as they are.
  if (!hasTokens) return;
  const durationMs = num(e.duration_ms);
  if (durationMs !== undefined) s.durationMs = durationMs;
  const numTurns = num(e.num_turns);
  if (numTurns !== undefined) s.numTurns = numTurns;
  const row: TurnUsage = {
    turnIndex: num(e.turn_index) ?? Math.max(1, userEntryCount(s.timeline)),
    inputTokens: input,
    outputTokens: output,
    cacheReadTokens: cacheRead,
    cacheWriteTokens: cacheWrite,
    cost,
    costAvailable,
    durationApiMs,
    durationMs
  };
  // A turn that reports again (Codex after each model call) keeps one row, its latest.
  const rows = d.mut('turnUsages');
  if (rows.at(-1)?.turnIndex === row.turnIndex) rows[rows.length - 1] = row;
  else rows.push(row);
  // Codex says how full the model's window is (`context_tokens` of `context_window`): its token counts
  // are the thread's totals.
  const window = num(e.context_window) ?? largestContextWindow(modelUsage ?? undefined);
  if (window > 0) s.contextHwWindow = window;
  const reported = num(e.context_tokens);
  if (reported !== undefined) s.lastReqContextTokens = reported;
  let context = s.lastReqContextTokens > 0 ? s.lastReqContextTokens : input + cacheRead + cacheWrite;
  if (window > 0) context = Math.min(context, window);
  if (context > s.contextHwTokens) s.contextHwTokens = context;
};

const permissionDenied: Handler = (d, e, opts) => {
  const id = str(e.tool_use_id);
  if (!id) return;
  const found = updateTool(d, id, (tool) => ({ ...tool, status: 'permission_denied' }));
  if (!found) {
    const info: ToolInfo = { tool_use_id: id, tool_name: str(e.tool_name) ?? '', input: e.tool_input ?? null, status: 'permission_denied' };
    appendEntry(d, newToolEntry(d, info, eventTime(e, opts.now)), null);
  }
};

const permissionPrompt: Handler = (d, e, opts) => {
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

const compactBoundary: Handler = (d, e, opts) => {
  const s = d.s;
  const trigger = str(e.trigger) ?? '';
  if (trigger.startsWith('micro')) {
    s.microcompactCount += 1;
    return;
  }
  const pre = num(e.pre_tokens);
  const content = pre === undefined ? t('session_compacted') : t('session_compactedTokens', { tokens: Math.round(pre / 1000) });
  const id = d.newId('separator');
  appendEntry(d, { kind: 'separator', id, anchorId: id, ts: eventTime(e, opts.now), content }, null);
  s.usage = { ...s.usage, inputTokens: 0, cacheReadTokens: 0, cacheWriteTokens: 0 };
  s.contextHwTokens = 0;
  s.lastReqContextTokens = 0;
  s.compactCount += 1;
  if (!opts.replay) s.lastCompactedAt = opts.now();
};

const commandOutput: Handler = (d, e, opts) => {
  const id = d.newId('command');
  appendEntry(d, { kind: 'command_output', id, anchorId: id, ts: eventTime(e, opts.now), content: str(e.content) ?? '' }, null);
};

const elicitationPrompt: Handler = (d, e) => {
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

const SHOWN_RAW_SOURCES = new Set(['claude_stdout_text', 'claude_stderr']);

const raw: Handler = (d, e, opts) => {
  const source = str(e.source) ?? '';
  if (!SHOWN_RAW_SOURCES.has(source)) {
    d.s.rawFallbackCount += 1;
    log.debug(TAG, 'raw event', source);
    return;
  }
  const data = typeof e.data === 'string' ? e.data : JSON.stringify(e.data);
  const id = d.newId('raw');
  appendEntry(d, { kind: 'assistant', id, anchorId: id, ts: eventTime(e, opts.now), content: `\`[${source}]\` ${data}` }, null);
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

function hookHandler(kind: HookRecord['kind']): Handler {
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

const taskNotification: Handler = (d, e, opts) => {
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

const filesPersisted: Handler = (d, e) => {
  const files = Array.isArray(e.files) ? e.files : e.files === undefined || e.files === null ? [] : [e.files];
  if (files.length > 0) d.mut('persistedFiles').push(...files);
};

const toolProgress: Handler = (d, e) => {
  const id = str(e.tool_use_id);
  if (id) updateTool(d, id, (tool) => ({ ...tool, elapsed_time_seconds: num(e.elapsed_time_seconds) ?? null }));
};

const toolOutputDelta: Handler = (d, e) => {
  const id = str(e.tool_use_id);
  if (!id) return;
  updateTool(d, id, (tool) => ({ ...tool, output: (typeof tool.output === 'string' ? tool.output : '') + (str(e.delta) ?? '') }));
};

const toolUseSummary: Handler = (d, e) => {
  const id = str(e.tool_use_id);
  if (id) updateTool(d, id, (tool) => ({ ...tool, summary: str(e.summary) ?? '' }));
};

function setCallbackStatus(d: Draft, requestId: string, status: HookCallbackStatus, error?: string): void {
  if (!d.s.hookEvents.some((h) => h.kind === 'hook_callback' && h.request_id === requestId)) return;
  d.s.hookEvents = d.s.hookEvents.map((h) =>
    h.kind === 'hook_callback' && h.request_id === requestId ? { ...h, status, error: error ?? h.error } : h
  );
}

const controlCancelled: Handler = (d, e) => {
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

function interaction(step: InteractionStep): Handler {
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

function appendSeparator(d: Draft, content: string, e: BusEvent, opts: ReduceOptions): void {
  const id = d.newId('separator');
  appendEntry(d, { kind: 'separator', id, anchorId: id, ts: eventTime(e, opts.now), content }, null);
}

const repeatLoopStarted: Handler = (d, e) => {
  d.s.repeatLoop = {
    active: true,
    prompt: str(e.prompt) ?? '',
    iteration: 0,
    maxIterations: num(e.max_iterations) ?? 0,
    completionPromise: str(e.completion_promise) ?? null,
    startedAt: str(e.started_at)
  };
};

const repeatLoopIteration: Handler = (d, e, opts) => {
  const iteration = num(e.iteration) ?? 0;
  const max = num(e.max_iterations) ?? 0;
  const loop = d.s.repeatLoop ?? { active: true, prompt: '', iteration: 0, maxIterations: max };
  d.s.repeatLoop = { ...loop, iteration, maxIterations: max };
  appendSeparator(d, max > 0 ? t('session_ralphIteration', { iteration, max }) : t('session_ralphIterationUnbounded', { iteration }), e, opts);
};

const repeatLoopComplete: Handler = (d, e, opts) => {
  const reason = str(e.reason) ?? '';
  const iteration = num(e.iteration) ?? 0;
  const mark = reason === 'cancelled' || reason === 'fail_stopped' ? '❌' : '✅';
  const reasonText = repeatLoopReason(reason);
  appendSeparator(d, t('session_ralphComplete', { mark, iteration, reason: reasonText }), e, opts);
  const loop = d.s.repeatLoop ?? { active: false, prompt: '', iteration, maxIterations: 0 };
  d.s.repeatLoop = { ...loop, active: false, iteration, reason: reasonText };
};

const goalUpdate: Handler = (d, e) => {
  const goal = obj(e.goal);
  d.s.goal = goal ? { ...(d.s.goal ?? {}), ...goal } : null;
};

const codexHookRun: Handler = (d, e, opts) => {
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

const codexMcpStatus: Handler = (d, e) => {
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

const codexTurnDiff: Handler = (d, e) => {
  d.s.turnDiff = str(e.diff) ?? null;
};

const codexAgentInfo: Handler = (d, e) => {
  const threadId = str(e.thread_id);
  if (!threadId) return;
  d.mut('codexAgentInfo')[threadId] = { nickname: str(e.nickname), role: str(e.role), parentThreadId: str(e.parent_thread_id) };
};

// A retry starts the agent's answer again: what the broken attempt streamed is dropped.
const systemStatus: Handler = (d, e) => {
  const status = str(e.status) ?? null;
  if (status !== 'retrying') {
    d.s.systemStatus = { status };
    return;
  }
  const data = obj(e.data);
  d.s.systemStatus = { status, attempt: num(data?.attempt), maxRetries: num(data?.max_retries), error: str(data?.error) };
  d.s.streamingText = '';
};

// Output after a retry means the retry worked.
function endRetry(handler: Handler): Handler {
  return (d, e, opts) => {
    if (d.s.systemStatus?.status === 'retrying') d.s.systemStatus = null;
    handler(d, e, opts);
  };
}

const HANDLERS: Record<string, Handler> = {
  session_init: sessionInit,
  rate_limit_event: rateLimit,
  message_delta: endRetry(streamDelta(false)),
  thinking_delta: streamDelta(true),
  tool_input_delta: toolInputDelta,
  message_complete: endRetry(messageComplete),
  user_message: userMessage,
  tool_start: endRetry(toolStart),
  tool_end: toolEnd,
  run_state: endRetry(runState),
  usage_update: usageUpdate,
  permission_denied: permissionDenied,
  permission_prompt: permissionPrompt,
  compact_boundary: compactBoundary,
  command_output: commandOutput,
  elicitation_prompt: elicitationPrompt,
  raw,
  system_status: systemStatus,
  auth_status: (d, e) => {
    d.s.authStatus = {
      is_authenticating: e.is_authenticating === true,
      output: Array.isArray(e.output) ? e.output.filter((x): x is string => typeof x === 'string') : []
    };
  },
  hook_started: hookHandler('hook_started'),
  hook_progress: hookHandler('hook_progress'),
  hook_response: hookHandler('hook_response'),
  hook_callback: hookHandler('hook_callback'),
  task_notification: taskNotification,
  files_persisted: filesPersisted,
  tool_progress: toolProgress,
  tool_output_delta: toolOutputDelta,
  tool_use_summary: toolUseSummary,
  control_cancelled: controlCancelled,
  interaction_response_started: interaction('started'),
  interaction_response_failed: interaction('failed'),
  interaction_resolved: interaction('resolved'),
  ralph_started: repeatLoopStarted,
  ralph_iteration: repeatLoopIteration,
  ralph_complete: repeatLoopComplete,
  goal_update: goalUpdate,
  codex_hook_run: codexHookRun,
  codex_mcp_status: codexMcpStatus,
  codex_turn_diff: codexTurnDiff,
  codex_agent_info: codexAgentInfo
};

// Every event type the reduction knows.
export const REDUCED_EVENT_TYPES = Object.keys(HANDLERS);

// The end of a batch for a run that has ended: whatever still waits can no longer finish. A replay
// that leaves a loop active shows it as interrupted.
export function finishBatch(d: Draft, replay: boolean): void {
  if (replay && d.s.repeatLoop?.active) d.s.repeatLoop = { ...d.s.repeatLoop, active: false, reason: 'interrupted' };
  const status = d.s.run?.status;
  if (status !== 'stopped' && status !== 'completed' && status !== 'failed') return;
  const ended = { error: t('session_toolEnded') };
  updateAllTools(d, (tool) =>
    tool.status === 'running' || tool.status === 'ask_pending' || tool.status === 'permission_prompt'
      ? { ...tool, status: 'error', output: ended }
      : tool
  );
}
