// The state of the run shown on the chat page and the application of its events. Every field of
// `SessionState` is its own reactive field, so a component re-renders only for the fields it reads. The
// fields are raw state: the reduction works on a copy of the record and commits whole new values, and a
// long run's timeline of thousands of entries is never wrapped in proxies. The operations (opening a
// run and its history, the session lifecycle) live in history-load.ts and lifecycle.ts; the store
// offers them as its methods.
import * as api from '$lib/api/commands';
import { cliVersionCache } from '$lib/api/caches.svelte';
import { setPermissionMode } from '$lib/api/control';
import type { BusEvent, HistoryContent, RunMeta } from '$lib/api/types';
import { raiseWindowEvent, WINDOW_EVENTS } from '$lib/browser/window-events';
import { log } from '$lib/debug/log';
import { t } from '$lib/i18n/index.svelte';
import { prefs, setPref } from '$lib/prefs/prefs';
import { LoadGenerations } from './cancel';
import type { FolderTrustAnswer, FolderTrustAsk } from './folder-trust';
import {
  activeBackgroundTasks,
  agentCapabilities,
  authSourceLabel,
  canSend,
  chatTimelineDisplay,
  contextUtilization,
  contextWarning,
  contextWindow,
  inlinePermissions,
  isRunning,
  isSessionAlive,
  isTerminal,
  pendingToolPermissions,
  taskList,
  useStreamSession,
  waitingOnUser
} from './derived';
import * as history from './history-load';
import * as lifecycle from './lifecycle';
import { getEventMiddleware, type EventMiddleware, type RunEventSink } from './middleware';
import { Draft, finishBatch, reduceEvent, type Effect, type ReductionGuards } from './reduce';
import { isKnownSlashCommand as knownSlashCommand } from './slash-commands';
import { mapTools } from './timeline';
import { SessionTimers } from './timers';
import {
  initialSessionState,
  type AttachmentView,
  type Phase,
  type SessionState,
  type TimelineEntry,
  type ToolActivity,
  type ToolInfo,
  type UserEntry
} from './types';

export type { TerminalView } from './history-load';
export type { QuestionAnswer, ResumeMode, ResumeResult, SendResult, StartResult } from './lifecycle';

const TAG = 'session';

export const BATCH_SLICE = 200;
export const YIELDING_BATCH_SIZE = 500;
// A long batch yields to the display once this long has gone by since it last did (a yield costs
// a timer turn, up to 4 ms in a browser: one per slice would double the time a long log takes).
const YIELD_AFTER_MS = 12;

const EXPECTED_TRANSITIONS: Record<Phase, readonly Phase[]> = {
  empty: ['loading', 'ready', 'spawning'],
  loading: ['ready', 'running', 'completed', 'failed', 'stopped', 'empty'],
  ready: ['spawning', 'running', 'empty', 'loading'],
  spawning: ['running', 'failed', 'stopped', 'idle', 'empty', 'loading'],
  running: ['idle', 'completed', 'failed', 'stopped', 'empty', 'loading'],
  idle: ['running', 'spawning', 'completed', 'failed', 'stopped', 'empty', 'loading'],
  completed: ['empty', 'loading', 'spawning', 'ready'],
  failed: ['empty', 'loading', 'spawning', 'ready'],
  stopped: ['empty', 'loading', 'spawning', 'ready']
};

export function isExpectedTransition(from: Phase, to: Phase): boolean {
  return from === to || EXPECTED_TRANSITIONS[from].includes(to);
}

export interface SessionStoreOptions {
  middleware?: EventMiddleware;
  now?: () => number;
}

const STATE_KEYS = Object.keys(initialSessionState()) as Array<keyof SessionState>;

function freshGuards(): ReductionGuards {
  return { lastSeq: 0, seenMessageIds: new Set(), seenToolIds: new Set() };
}

function newUuid(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c?.randomUUID) return c.randomUUID();
  return `local-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export class SessionStore implements SessionState, RunEventSink {
  private readonly initial = initialSessionState();
  // Written only through `commit`, which checks the phase transition and ends the watchdogs.
  readonly phase = $state.raw(this.initial.phase);
  readonly run = $state.raw(this.initial.run);
  readonly agent = $state.raw(this.initial.agent);
  readonly authMode = $state.raw(this.initial.authMode);
  readonly remoteHostName = $state.raw(this.initial.remoteHostName);
  readonly platformId = $state.raw(this.initial.platformId);
  readonly model = $state.raw(this.initial.model);
  readonly error = $state.raw(this.initial.error);
  readonly timeline = $state.raw(this.initial.timeline);
  readonly streamingText = $state.raw(this.initial.streamingText);
  readonly interruptRequested = $state.raw(this.initial.interruptRequested);
  readonly thinkingText = $state.raw(this.initial.thinkingText);
  readonly thinkingStartMs = $state.raw(this.initial.thinkingStartMs);
  readonly thinkingEndMs = $state.raw(this.initial.thinkingEndMs);
  readonly tools = $state.raw(this.initial.tools);
  readonly usage = $state.raw(this.initial.usage);
  readonly turnUsages = $state.raw(this.initial.turnUsages);
  readonly numTurns = $state.raw(this.initial.numTurns);
  readonly durationMs = $state.raw(this.initial.durationMs);
  readonly contextHwTokens = $state.raw(this.initial.contextHwTokens);
  readonly contextHwWindow = $state.raw(this.initial.contextHwWindow);
  readonly contextWindowNamed = $state.raw(this.initial.contextWindowNamed);
  readonly lastReqContextTokens = $state.raw(this.initial.lastReqContextTokens);
  readonly compactCount = $state.raw(this.initial.compactCount);
  readonly microcompactCount = $state.raw(this.initial.microcompactCount);
  readonly lastCompactedAt = $state.raw(this.initial.lastCompactedAt);
  readonly sessionCommands = $state.raw(this.initial.sessionCommands);
  readonly mcpServers = $state.raw(this.initial.mcpServers);
  readonly cliVersion = $state.raw(this.initial.cliVersion);
  readonly permissionMode = $state.raw(this.initial.permissionMode);
  readonly fastModeState = $state.raw(this.initial.fastModeState);
  readonly apiKeySource = $state.raw(this.initial.apiKeySource);
  readonly availableAgents = $state.raw(this.initial.availableAgents);
  readonly availableSkills = $state.raw(this.initial.availableSkills);
  readonly availablePlugins = $state.raw(this.initial.availablePlugins);
  readonly sessionCwd = $state.raw(this.initial.sessionCwd);
  readonly sessionTools = $state.raw(this.initial.sessionTools);
  readonly outputStyle = $state.raw(this.initial.outputStyle);
  readonly sessionInitReceived = $state.raw(this.initial.sessionInitReceived);
  readonly permissionModeSetByUser = $state.raw(this.initial.permissionModeSetByUser);
  readonly permissionModePersistFailed = $state.raw(this.initial.permissionModePersistFailed);
  readonly previousPermissionMode = $state.raw(this.initial.previousPermissionMode);
  readonly pendingPermissionModeOverride = $state.raw(this.initial.pendingPermissionModeOverride);
  readonly pendingClearContextPlan = $state.raw(this.initial.pendingClearContextPlan);
  readonly systemStatus = $state.raw(this.initial.systemStatus);
  readonly authStatus = $state.raw(this.initial.authStatus);
  readonly hookEvents = $state.raw(this.initial.hookEvents);
  readonly taskNotifications = $state.raw(this.initial.taskNotifications);
  readonly pendingElicitations = $state.raw(this.initial.pendingElicitations);
  readonly persistedFiles = $state.raw(this.initial.persistedFiles);
  readonly scheduledTasks = $state.raw(this.initial.scheduledTasks);
  readonly repeatLoop = $state.raw(this.initial.repeatLoop);
  readonly goal = $state.raw(this.initial.goal);
  readonly turnDiff = $state.raw(this.initial.turnDiff);
  readonly codexAgentInfo = $state.raw(this.initial.codexAgentInfo);
  readonly rateLimitStatus = $state.raw(this.initial.rateLimitStatus);
  readonly rateLimitType = $state.raw(this.initial.rateLimitType);
  readonly rateLimitUtilization = $state.raw(this.initial.rateLimitUtilization);
  readonly rateLimitResetsAt = $state.raw(this.initial.rateLimitResetsAt);
  readonly historySummary = $state.raw(this.initial.historySummary);
  readonly historyPageCursor = $state.raw(this.initial.historyPageCursor);
  readonly historyHasMore = $state.raw(this.initial.historyHasMore);
  readonly historyLoadingOlder = $state.raw(this.initial.historyLoadingOlder);
  readonly unknownEventCount = $state.raw(this.initial.unknownEventCount);
  readonly rawFallbackCount = $state.raw(this.initial.rawFallbackCount);
  readonly timelineDisplay = $state.raw(this.initial.timelineDisplay);

  // Beside the fields, what history-load.ts and lifecycle.ts work with: the middleware, the clock, the
  // load generations, the watchdogs, the reduction's guards and the flags of a stop or resume under way.
  readonly middleware: EventMiddleware;
  readonly now: () => number;
  readonly generations = new LoadGenerations();
  readonly timers = new SessionTimers(this);
  // The run whose events this store takes (set before its record arrives).
  private runId: string | null = null;
  guards: ReductionGuards = freshGuards();
  // A stop under way: the reduction shows its end as stopped rather than failed.
  stopInProgress = false;
  resumeActive = false;
  // The question about the run's folder's own configuration, while a start waits for the answer.
  folderTrust = $state.raw<FolderTrustAsk | null>(null);
  private folderTrustReply: ((answer: FolderTrustAnswer) => void) | null = null;

  constructor(options: SessionStoreOptions = {}) {
    this.middleware = options.middleware ?? getEventMiddleware();
    this.now = options.now ?? (() => Date.now());
  }

  // ---- state ----------------------------------------------------------------------------------

  get currentRunId(): string | null {
    return this.runId;
  }

  get lastSeq(): number {
    return this.guards.lastSeq;
  }

  snapshot(): SessionState {
    const fields = this as unknown as Record<keyof SessionState, unknown>;
    const out = {} as Record<string, unknown>;
    for (const key of STATE_KEYS) out[key] = fields[key];
    return out as unknown as SessionState;
  }

  commit(next: SessionState): void {
    const from = this.phase;
    if (next.phase !== from && !isExpectedTransition(from, next.phase)) log.debug(TAG, 'invalid transition', from, next.phase);
    const fields = this as unknown as Record<keyof SessionState, unknown>;
    for (const key of STATE_KEYS) {
      if (fields[key] !== next[key]) fields[key] = next[key];
    }
    this.timers.phaseChanged(from, next.phase);
  }

  patch(changes: Partial<SessionState>): void {
    this.commit({ ...this.snapshot(), ...changes });
  }

  // Shows the question and waits for the user's answer; a newer question, or another run, cancels it.
  askFolderTrust(question: FolderTrustAsk): Promise<FolderTrustAnswer> {
    this.answerFolderTrust('cancel');
    return new Promise((resolve) => {
      this.folderTrust = question;
      this.folderTrustReply = resolve;
    });
  }

  answerFolderTrust(answer: FolderTrustAnswer): void {
    const reply = this.folderTrustReply;
    this.folderTrustReply = null;
    this.folderTrust = null;
    reply?.(answer);
  }

  // The store takes the events of this run from now on, counting from nothing.
  beginRun(runId: string | null): void {
    if (runId !== this.runId) this.answerFolderTrust('cancel');
    this.runId = runId;
    this.guards = freshGuards();
  }

  adoptRun(run: RunMeta): void {
    this.runId = run.id;
    this.patch({
      run,
      agent: run.agent ?? 'claude',
      authMode: run.auth_mode ?? this.authMode,
      remoteHostName: run.remote_host_name ?? null,
      platformId: run.platform_id ?? null
    });
  }

  // Everything the run showed, gone; the run, agent, model and permission-mode choice stay.
  clearContent(): void {
    const s = this.snapshot();
    this.guards = freshGuards();
    this.commit({
      ...initialSessionState(),
      phase: s.phase,
      run: s.run,
      agent: s.agent,
      authMode: s.authMode,
      remoteHostName: s.remoteHostName,
      platformId: s.platformId,
      model: s.model,
      error: s.error,
      permissionMode: s.permissionMode,
      permissionModeSetByUser: s.permissionModeSetByUser,
      timelineDisplay: s.timelineDisplay
    });
  }

  reset(): void {
    this.generations.next();
    this.timers.stop();
    this.beginRun(null);
    this.commit(initialSessionState());
  }

  showOptimisticUser(text: string, attachments?: readonly AttachmentView[], queued = false): UserEntry {
    const id = newUuid();
    const entry: UserEntry = {
      kind: 'user',
      id,
      anchorId: id,
      ts: this.now(),
      content: text,
      attachments: attachments && attachments.length > 0 ? [...attachments] : undefined,
      optimistic: true,
      queued: queued || undefined
    };
    // The last turn's error is that turn's alone: the new message starts a turn without it.
    this.patch({ timeline: [...this.timeline, entry], ...(queued ? {} : { error: null }) });
    return entry;
  }

  // ---- derived values -------------------------------------------------------------------------

  get running(): boolean {
    return isRunning(this.phase);
  }
  get sessionAlive(): boolean {
    return isSessionAlive(this.phase);
  }
  get canSend(): boolean {
    return canSend(this.phase);
  }
  get terminal(): boolean {
    return isTerminal(this.phase);
  }
  get useStreamSession(): boolean {
    return useStreamSession(this);
  }
  get chatTimelineDisplay(): boolean {
    return chatTimelineDisplay(this);
  }
  get capabilities() {
    return agentCapabilities(this.agent);
  }
  get contextWindow(): number {
    return contextWindow(this);
  }
  get contextUtilization(): number {
    return contextUtilization(this);
  }
  get contextWarning() {
    return contextWarning(this.contextUtilization);
  }
  get pendingToolPermissions(): ToolInfo[] {
    return pendingToolPermissions(this.timeline);
  }
  get inlinePermissions(): ToolInfo[] {
    return inlinePermissions(this.timeline);
  }
  get waitingOnUser(): boolean {
    return waitingOnUser(this);
  }
  get taskList() {
    return taskList(this.timeline);
  }
  get activeBackgroundTasks() {
    return activeBackgroundTasks(this);
  }
  get authSource(): string | null {
    return authSourceLabel(this.apiKeySource, this.authMode);
  }

  isKnownSlashCommand(text: string): boolean {
    return knownSlashCommand(text, {
      agent: this.agent,
      skills: this.availableSkills,
      sessionCommands: this.sessionCommands,
      commandsKnown: this.sessionCommands.length > 0 || this.availableSkills.length > 0
    });
  }

  // ---- event reduction ------------------------------------------------------------------------

  private acceptsEvent(e: BusEvent): boolean {
    return !(typeof e.run_id === 'string' && this.runId !== null && e.run_id !== this.runId);
  }

  private newDraft(): Draft {
    return new Draft(this.snapshot(), this.guards, t('session_responseTimeout'));
  }

  // Reduces one event into the draft unless it belongs to another run or was applied already.
  private reduceInto(d: Draft, e: BusEvent, replay: boolean, batch: boolean): void {
    if (!e || typeof e !== 'object' || !this.acceptsEvent(e)) return;
    const seq = typeof e._seq === 'number' ? e._seq : 0;
    if (seq > 0) {
      if (seq <= d.guards.lastSeq) return;
      d.guards.lastSeq = seq;
    }
    reduceEvent(d, e, { replay, batch, stopInProgress: this.stopInProgress, now: this.now });
  }

  private commitDraft(d: Draft, replay: boolean): void {
    this.guards = d.committedGuards();
    this.commit(d.s);
    if (!replay) for (const effect of d.effects) this.runEffect(effect);
  }

  applyEvent(event: BusEvent): void {
    const d = this.newDraft();
    this.reduceInto(d, event, false, false);
    this.commitDraft(d, false);
  }

  applyEventBatch(events: readonly BusEvent[], replay: boolean): void {
    const d = this.newDraft();
    for (const e of events) this.reduceInto(d, e, replay, true);
    finishBatch(d, replay);
    this.commitDraft(d, replay);
  }

  // A batch of a load: slices of 200 events, yielding to the display between them when the batch is
  // long and the slices so far took a while; nothing is committed when the load was overtaken meanwhile.
  async applyEventBatchAsync(events: readonly BusEvent[], replay: boolean, generation: number): Promise<boolean> {
    const d = this.newDraft();
    const yielding = events.length > YIELDING_BATCH_SIZE;
    let yielded = performance.now();
    for (let start = 0; start < events.length; start += BATCH_SLICE) {
      if (yielding && start > 0 && performance.now() - yielded >= YIELD_AFTER_MS) {
        await new Promise<void>((resolve) => setTimeout(resolve, 0));
        yielded = performance.now();
        if (!this.generations.current(generation)) return false;
      }
      for (const e of events.slice(start, start + BATCH_SLICE)) this.reduceInto(d, e, replay, true);
    }
    finishBatch(d, replay);
    this.commitDraft(d, replay);
    return true;
  }
  // "hook-event": tool activity of runs that are not shown as a chat timeline.
  applyHookEvent(event: Record<string, unknown>): void {
    const hookType = event.hook_type;
    if (this.useStreamSession && (hookType === 'PreToolUse' || hookType === 'PostToolUse')) return;
    const toolName = typeof event.tool_name === 'string' ? event.tool_name : '';
    const tools = this.tools.slice();
    if (hookType === 'PostToolUse') {
      for (let i = tools.length - 1; i >= 0; i--) {
        const rec = tools[i];
        if (rec.hook_type === 'PreToolUse' && rec.status === 'running' && rec.tool_name === toolName) {
          tools[i] = { ...rec, status: 'done', tool_output: event.tool_output };
          this.patch({ tools });
          return;
        }
      }
    }
    const record: ToolActivity = {
      hook_type: hookType === 'PostToolUse' ? 'PostToolUse' : 'PreToolUse',
      tool_name: toolName,
      tool_input: event.tool_input ?? null,
      tool_output: event.tool_output,
      status: hookType === 'PreToolUse' ? 'running' : 'done',
      tool_use_id: typeof event.tool_use_id === 'string' ? event.tool_use_id : undefined
    };
    this.patch({ tools: [...tools, record] });
  }

  // "hook-usage": adds its tokens and cost.
  applyHookUsage(event: Record<string, unknown>): void {
    const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    const u = this.usage;
    this.patch({
      usage: {
        ...u,
        inputTokens: u.inputTokens + n(event.input_tokens),
        outputTokens: u.outputTokens + n(event.output_tokens),
        cost: u.cost + n(event.cost)
      }
    });
  }

  private runEffect(effect: Effect): void {
    const runId = this.runId;
    switch (effect.kind) {
      case 'cliVersion':
        cliVersionCache.observe(effect.version);
        setPref(prefs.cliVersion, effect.version);
        return;
      case 'setPermissionMode':
        if (runId) setPermissionMode(runId, effect.mode).catch((err) => log.warn(TAG, 'set_permission_mode failed', err));
        return;
      case 'renameRun':
        if (!runId) return;
        api
          .renameRun(runId, effect.name)
          .then(() => raiseWindowEvent(WINDOW_EVENTS.runsChanged))
          .catch((err) => log.warn(TAG, 'rename_run failed', err));
        return;
      case 'reloadRun': {
        if (!runId) return;
        const generation = this.generations.now;
        api
          .getRun(runId)
          .then((run) => {
            if (this.generations.current(generation) && this.runId === runId) this.patch({ run });
          })
          .catch((err) => log.warn(TAG, 'run reload failed', err));
        return;
      }
    }
  }

  // ---- operations (history-load.ts, lifecycle.ts) --------------------------------------------

  loadRun(runId: string, terminal?: history.TerminalView): Promise<boolean> {
    return history.loadRun(this, runId, terminal);
  }

  reopenIfEnded(): Promise<boolean> {
    return history.reopenIfEnded(this);
  }

  loadOlderHistory(): Promise<boolean> {
    return history.loadOlderHistory(this);
  }

  expandContent(content: HistoryContent): Promise<string> {
    return history.expandContent(this, content);
  }

  loadSubhistory(
    subHistoryId: string,
    beforeCursor: string | null = null
  ): Promise<{ entries: TimelineEntry[]; previousCursor: string | null; hasMore: boolean }> {
    return history.loadSubhistory(this, subHistoryId, beforeCursor);
  }

  adoptStoredPermissionMode(): Promise<void> {
    return lifecycle.adoptStoredPermissionMode(this);
  }

  startSession(
    prompt: string,
    cwd: string,
    attachments: AttachmentView[] = [],
    permissionModeOverride?: string | null
  ): Promise<lifecycle.StartResult> {
    return lifecycle.startSession(this, prompt, cwd, attachments, permissionModeOverride);
  }

  sendMessage(
    text: string,
    attachments: AttachmentView[] = [],
    skills: Array<{ name: string; path: string }> = []
  ): Promise<lifecycle.SendResult> {
    return lifecycle.sendMessage(this, text, attachments, skills);
  }

  interrupt(): Promise<void> {
    return lifecycle.interrupt(this);
  }

  stop(): Promise<void> {
    return lifecycle.stop(this);
  }

  resumeSession(runId: string, mode: lifecycle.ResumeMode, message?: string, attachments: AttachmentView[] = []): Promise<lifecycle.ResumeResult> {
    return lifecycle.resumeSession(this, runId, mode, message, attachments);
  }

  connectSession(runId: string, sessionId?: string): Promise<void> {
    return lifecycle.connectSession(this, runId, sessionId);
  }

  answerToolQuestion(toolUseId: string, answer: lifecycle.QuestionAnswer): Promise<void> {
    return lifecycle.answerToolQuestion(this, toolUseId, answer);
  }

  // ---- answers ---------------------------------------------------------------------------------

  updateTools(fn: (tool: ToolInfo) => ToolInfo): void {
    const changed = mapTools(this.timeline, fn);
    if (changed) this.patch({ timeline: changed });
  }

  // Shown at once, before the answer's command returns.
  resolvePermissionAllow(requestId: string): void {
    this.updateTools((tool) => {
      if (tool.permission_request_id !== requestId || tool.status !== 'permission_prompt') return tool;
      if (tool.tool_name === 'AskUserQuestion') return tool;
      return { ...tool, status: tool.tool_name === 'RequestPermissions' ? 'success' : 'running' };
    });
  }

  resolvePermissionDeny(requestId: string): void {
    this.updateTools((tool) =>
      tool.permission_request_id === requestId && tool.status === 'permission_prompt' ? { ...tool, status: 'permission_denied' } : tool
    );
  }

  removeElicitation(requestId: string): void {
    if (!this.pendingElicitations[requestId]) return;
    const rest = { ...this.pendingElicitations };
    delete rest[requestId];
    this.patch({ pendingElicitations: rest });
  }

  markInteractionResponseFailed(requestId: string, kind: 'permission' | 'hook' | 'elicitation' | 'user_input', error: string): void {
    if (kind === 'elicitation') {
      const pending = this.pendingElicitations[requestId];
      if (pending) this.patch({ pendingElicitations: { ...this.pendingElicitations, [requestId]: { ...pending, responseStatus: 'error', responseError: error } } });
      return;
    }
    if (kind === 'hook') {
      this.patch({
        hookEvents: this.hookEvents.map((h) => (h.kind === 'hook_callback' && h.request_id === requestId ? { ...h, status: 'error', error } : h))
      });
      return;
    }
    this.updateTools((tool) =>
      tool.permission_request_id === requestId || (kind === 'user_input' && tool.tool_use_id === requestId)
        ? { ...tool, status: 'response_failed' }
        : tool
    );
  }

  // Drops the conversation from the given user turn on (after a rewind); answers how many user turns
  // went.
  truncateToTurn(turnIndex: number): number {
    let seen = 0;
    const cut = this.timeline.findIndex((e) => e.kind === 'user' && seen++ === turnIndex);
    if (cut < 0) return 0;
    const dropped = this.timeline.slice(cut).filter((e) => e.kind === 'user').length;
    this.patch({ timeline: this.timeline.slice(0, cut), streamingText: '', thinkingText: '' });
    return dropped;
  }

  // ---- page life -------------------------------------------------------------------------------

  // The page moved to another run: operations of this one end.
  invalidateOperationsForRoute(runId: string | null): void {
    if (runId === this.runId) return;
    this.generations.next();
    this.timers.stop();
  }

  cancelResumeOperation(): void {
    if (!this.resumeActive) return;
    this.generations.next();
    this.resumeActive = false;
  }

  unmountGuards(): void {
    this.generations.unmount();
    this.timers.stop();
  }

  // The chosen permission mode for the next sessions.
  choosePermissionMode(mode: string): void {
    this.patch({ permissionMode: mode, permissionModeSetByUser: true });
  }

  // The model for the next sessions.
  chooseModel(model: string | null): void {
    this.patch({ model });
  }

  chooseAgent(agent: string): void {
    if (!this.run) this.patch({ agent });
  }

  // The target host of the next session ("" or null: this machine).
  chooseRemoteHost(host: string | null): void {
    if (!this.run) this.patch({ remoteHostName: host || null });
  }

  // The shown run was renamed.
  setRunName(name: string): void {
    if (this.run) this.patch({ run: { ...this.run, name } });
  }

  // The mode a permission answer switched the live session to: in force at once, so the mode picker and
  // the session's details show it (the session reports it only at its next turn).
  showSessionPermissionMode(mode: string | null): void {
    this.patch({ permissionMode: mode });
  }

  // The mode the session reports next is taken as this one (a permission answer switched modes).
  setPendingPermissionModeOverride(mode: string | null): void {
    this.patch({ pendingPermissionModeOverride: mode });
  }

  // A plan was approved with "clear context": the plan text captured from the tool result fills the
  // marker (empty until then).
  markClearContextPending(): void {
    this.patch({ pendingClearContextPlan: '' });
  }

  clearClearContextPending(): void {
    this.patch({ pendingClearContextPlan: null });
  }

  // A hook decision is on its way.
  markHookResponding(requestId: string): void {
    if (!this.hookEvents.some((h) => h.kind === 'hook_callback' && h.request_id === requestId)) return;
    this.patch({
      hookEvents: this.hookEvents.map((h) => (h.kind === 'hook_callback' && h.request_id === requestId ? { ...h, status: 'responding' } : h))
    });
  }
}
