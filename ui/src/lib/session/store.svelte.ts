// The state of the run shown on the chat page and the operations the page calls on it: open a run
// (history, then the event log's catch-up, then live events), start, continue, interrupt, stop, resume
// and fork sessions, answer prompts. Every field is observable; each is its own reactive cell, so a
// component re-renders only for the fields it reads. Long operations re-check after every await that
// they were not overtaken by a newer one (the load generation) and end as "cancelled" if they were.
import * as api from '$lib/api/commands';
import { cliVersionCache } from '$lib/api/caches.svelte';
import { interruptSession, setPermissionMode, steerSession } from '$lib/api/control';
import type {
  AgentSettings,
  BusEvent,
  HistoryContent,
  HistoryPage,
  HistorySummary,
  RunMeta,
  UserSettings,
  WireAttachment
} from '$lib/api/types';
import { t } from '$lib/i18n/index.svelte';
import { log } from '$lib/debug/log';
import { prefs, setPref } from '$lib/prefs/prefs';
import { getTransport } from '$lib/transport';
import { raiseWindowEvent, WINDOW_EVENTS } from '$lib/browser/window-events';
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
  isTerminalStatus,
  pendingToolPermissions,
  taskList,
  useStreamSession,
  waitingOnUser
} from './derived';
import { fetchFullContent, historyEntryToTimeline } from './history';
import { getEventMiddleware, type EventMiddleware, type RunEventSink } from './middleware';
import { Draft, finishBatch, reduceEvent, type Effect, type ReductionGuards } from './reduce';
import { isKnownSlashCommand as knownSlashCommand } from './slash-commands';
import { allTools, mapTools } from './timeline';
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

const TAG = 'session';

export const SPAWN_TIMEOUT_MS = 30_000;
export const RESPONSE_TIMEOUT_MS = 60_000;
export const STOP_INTERRUPT_GRACE_MS = 500;
export const BATCH_SLICE = 200;
export const YIELDING_BATCH_SIZE = 500;
export const MAX_HISTORY_REBUILDS = 3;
export const OLDER_HISTORY_MAX_PAGES = 12;
export const OLDER_HISTORY_MAX_ENTRIES = 50;
const PROJECTION_REQUIRED = 'HISTORY_PROJECTION_REQUIRED';
const TERMINAL_RESET = '\x1b[0m\x1b[2J\x1b[H';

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

// The interface's permission-mode setting as the session's mode.
export function sessionPermissionMode(setting: string | null | undefined): string | null {
  switch (setting) {
    case undefined:
    case null:
    case '':
      return null;
    case 'ask':
      return 'default';
    case 'auto_read':
      return 'acceptEdits';
    case 'auto_all':
      return 'bypassPermissions';
    case 'plan':
      return 'plan';
    case 'auto':
      return 'auto';
    case 'dont_ask':
      return 'dontAsk';
    default:
      return setting;
  }
}

// The mode a session starts in when nobody chose one, in the order the native side reads the stored
// settings: the agent's own mode, then its plan-mode switch, then the user's mode.
export function storedPermissionMode(settings: UserSettings | null, agentSettings: AgentSettings | null): string | null {
  return (
    sessionPermissionMode(agentSettings?.permission_mode ?? null) ??
    (agentSettings?.plan_mode ? 'plan' : null) ??
    sessionPermissionMode(settings?.permission_mode ?? null)
  );
}

export type StartResult = { status: 'success'; runId: string } | { status: 'cancelled' };
export type SendResult = { status: 'success' } | { status: 'cancelled' };
export type ResumeResult = { status: 'success'; runId: string } | { status: 'cancelled' } | { status: 'failed' };
export type ResumeMode = 'resume' | 'continue' | 'fork';

// The page's terminal view of one-process-per-message runs.
export interface TerminalView {
  write(text: string): void;
}

// An answer of the question tool: one text, or the multi-question form.
export type QuestionAnswer = string | { __askMulti: true; byId?: Record<string, string>; byText?: Record<string, string> };

export interface SessionStoreOptions {
  middleware?: EventMiddleware;
  now?: () => number;
}

class Cell<V> {
  value = $state.raw<V>(undefined as V);
  constructor(initial: V) {
    this.value = initial;
  }
}

type Cells = { [K in keyof SessionState]: Cell<SessionState[K]> };

class Cancelled extends Error {
  constructor() {
    super('cancelled');
  }
}

const STATE_KEYS = Object.keys(initialSessionState()) as Array<keyof SessionState>;

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function toWire(attachments: readonly AttachmentView[] | undefined): WireAttachment[] | null {
  if (!attachments || attachments.length === 0) return null;
  return attachments.map((a) => ({ content_base64: a.contentBase64 ?? '', media_type: a.type, filename: a.name }));
}

function newUuid(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c?.randomUUID) return c.randomUUID();
  return `local-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

// `SessionState`'s fields are readable on the store itself.
export interface SessionStore extends Readonly<SessionState> {}

export class SessionStore implements RunEventSink {
  private readonly cells: Cells;
  private readonly middleware: EventMiddleware;
  private readonly now: () => number;
  // The run whose events this store takes (set before its record arrives).
  private runId: string | null = null;
  private guards: ReductionGuards = { lastSeq: 0, seenMessageIds: new Set(), seenToolIds: new Set() };
  private loadGeneration = 0;
  private mounted = true;
  private resumeActive = false;
  private stopInProgress = false;
  private spawnTimer: ReturnType<typeof setTimeout> | null = null;
  private responseTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(options: SessionStoreOptions = {}) {
    this.middleware = options.middleware ?? getEventMiddleware();
    this.now = options.now ?? (() => Date.now());
    const initial = initialSessionState();
    const cells = {} as Record<string, Cell<unknown>>;
    for (const key of STATE_KEYS) {
      cells[key] = new Cell(initial[key]);
      Object.defineProperty(this, key, { get: () => cells[key].value, enumerable: true });
    }
    this.cells = cells as Cells;
  }

  // ---- state ----------------------------------------------------------------------------------

  get currentRunId(): string | null {
    return this.runId;
  }

  get lastSeq(): number {
    return this.guards.lastSeq;
  }

  snapshot(): SessionState {
    const out = {} as Record<string, unknown>;
    for (const key of STATE_KEYS) out[key] = this.cells[key].value;
    return out as unknown as SessionState;
  }

  private commit(next: SessionState): void {
    const from = this.cells.phase.value;
    if (next.phase !== from && !isExpectedTransition(from, next.phase)) log.debug(TAG, 'invalid transition', from, next.phase);
    for (const key of STATE_KEYS) {
      const cell = this.cells[key] as Cell<unknown>;
      if (cell.value !== next[key]) cell.value = next[key];
    }
    if (from === 'spawning' && next.phase !== 'spawning') this.clearSpawnTimer();
    if (from === 'running' && next.phase !== 'running') this.clearResponseTimer();
  }

  private patch(changes: Partial<SessionState>): void {
    this.commit({ ...this.snapshot(), ...changes });
  }

  private setPhase(phase: Phase): void {
    this.patch({ phase });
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
    this.guards = d.guards;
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
  // long; nothing is committed when the load was overtaken meanwhile.
  async applyEventBatchAsync(events: readonly BusEvent[], replay: boolean, generation: number): Promise<boolean> {
    const d = this.newDraft();
    const yielding = events.length > YIELDING_BATCH_SIZE;
    for (let start = 0; start < events.length; start += BATCH_SLICE) {
      if (yielding && start > 0) {
        await new Promise<void>((resolve) => setTimeout(resolve, 0));
        if (!this.current(generation)) return false;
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
        const generation = this.loadGeneration;
        api
          .getRun(runId)
          .then((run) => {
            if (this.current(generation) && this.runId === runId) this.patch({ run });
          })
          .catch((err) => log.warn(TAG, 'run reload failed', err));
        return;
      }
    }
  }

  // ---- generations, timers ---------------------------------------------------------------------

  private current(generation: number): boolean {
    return generation === this.loadGeneration && this.mounted;
  }

  private check(generation: number): void {
    if (!this.current(generation)) throw new Cancelled();
  }

  private clearSpawnTimer(): void {
    if (this.spawnTimer !== null) clearTimeout(this.spawnTimer);
    this.spawnTimer = null;
  }

  private clearResponseTimer(): void {
    if (this.responseTimer !== null) clearTimeout(this.responseTimer);
    this.responseTimer = null;
  }

  private stopTimers(): void {
    this.clearSpawnTimer();
    this.clearResponseTimer();
  }

  private startSpawnTimer(runId: string): void {
    this.clearSpawnTimer();
    this.spawnTimer = setTimeout(() => {
      this.spawnTimer = null;
      if (this.phase !== 'spawning' || this.runId !== runId) return;
      this.patch({ error: t('session_spawnTimeout'), phase: 'failed' });
      api.stopSession(runId).catch((err) => log.warn(TAG, 'stop_session after spawn time-out failed', err));
    }, SPAWN_TIMEOUT_MS);
  }

  private startResponseTimer(runId: string): void {
    this.clearResponseTimer();
    this.responseTimer = setTimeout(() => {
      this.responseTimer = null;
      if (this.runId !== runId || this.phase !== 'running') return;
      if (this.streamingText !== '' || this.thinkingText !== '' || this.waitingOnUser) return;
      this.patch({ error: t('session_responseTimeout') });
    }, RESPONSE_TIMEOUT_MS);
  }

  private clearResponseTimeoutError(): void {
    if (this.error !== null && this.error === t('session_responseTimeout')) this.patch({ error: null });
  }

  // ---- content ---------------------------------------------------------------------------------

  // Everything the run showed, gone; the run, agent, model and permission-mode choice stay.
  private clearContent(): void {
    const fresh = initialSessionState();
    const s = this.snapshot();
    this.guards = { lastSeq: 0, seenMessageIds: new Set(), seenToolIds: new Set() };
    this.commit({
      ...fresh,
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
    this.loadGeneration += 1;
    this.stopTimers();
    this.runId = null;
    this.guards = { lastSeq: 0, seenMessageIds: new Set(), seenToolIds: new Set() };
    this.commit(initialSessionState());
  }

  private adoptRun(run: RunMeta): void {
    this.runId = run.id;
    this.patch({
      run,
      agent: run.agent ?? 'claude',
      authMode: run.auth_mode ?? this.authMode,
      remoteHostName: run.remote_host_name ?? null,
      platformId: run.platform_id ?? null
    });
  }

  private phaseForStatus(status: string | undefined): Phase {
    switch (status) {
      case 'running':
      case 'idle':
      case 'completed':
      case 'failed':
      case 'stopped':
        return status;
      default:
        return 'ready';
    }
  }

  private showOptimisticUser(text: string, attachments?: readonly AttachmentView[], queued = false): UserEntry {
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
    this.patch({ timeline: [...this.timeline, entry] });
    return entry;
  }

  private async subscribeLive(runId: string, lastSeq = 0): Promise<void> {
    this.middleware.subscribeCurrent(runId, this);
    try {
      await getTransport().subscribeRun(runId, lastSeq, 'live');
    } catch (err) {
      log.warn(TAG, 'live subscription failed', runId, err);
    }
  }

  // ---- history -----------------------------------------------------------------------------------

  // Shows the summary's latest page and state; answers the summary.
  private async showLatestHistory(runId: string, generation: number, refresh: boolean) {
    const summary = await api.getHistorySummary(runId, refresh);
    this.check(generation);
    let page: HistoryPage | null = null;
    if (summary.pageCount > 0) {
      page = await api.getHistoryPage(runId, summary.generationId, null);
      this.check(generation);
      if (page.generationId !== summary.generationId) throw new Error(t('session_historyGenerationChanged'));
    }
    const entries = (page?.entries ?? []).map(historyEntryToTimeline).filter((e): e is TimelineEntry => e !== null);
    for (const entry of entries) {
      if (entry.kind === 'assistant') this.guards.seenMessageIds.add(entry.id);
      if (entry.kind === 'tool') this.guards.seenToolIds.add(entry.tool.tool_use_id);
    }
    this.patch({
      timeline: entries,
      historySummary: summary,
      historyPageCursor: page?.pageCursor ?? null,
      historyHasMore: page?.hasMore ?? false
    });
    // The state events lie before the checkpoint: they are applied before it counts as seen.
    if (summary.stateEvents && summary.stateEvents.length > 0) {
      if (!(await this.applyEventBatchAsync(summary.stateEvents, true, generation))) throw new Cancelled();
    }
    this.guards.lastSeq = Math.max(this.guards.lastSeq, summary.lastSeq);
    // A tool stands alone on its page, so the newest page may hold a single entry: older pages are read
    // at once until the view holds as many entries as one step of scrolling up adds.
    if (page?.hasMore && entries.length < OLDER_HISTORY_MAX_ENTRIES) await this.loadOlderHistory();
    this.check(generation);
    return summary;
  }

  // The run's history up to now: the latest history page, then (unless only the page is wanted) the
  // event log after the history's checkpoint. Answers the last sequence number applied.
  private async loadHistory(runId: string, generation: number, opts: { catchUp: boolean; replay: boolean }): Promise<number> {
    let summary = await this.showLatestHistory(runId, generation, false);
    if (!opts.catchUp) return summary.lastSeq;
    const replay = opts.replay;
    let rebuilds = 0;
    for (;;) {
      const outcome = await this.catchUp(runId, generation, summary, replay);
      if (outcome.done) return outcome.lastSeq;
      // The log cannot be caught up from this checkpoint: rebuild the history projection.
      rebuilds += 1;
      if (rebuilds > MAX_HISTORY_REBUILDS) throw new Error(t('session_historyRebuildExhausted', { reason: outcome.reason }));
      const previous = summary.lastSeq;
      this.clearContent();
      summary = await this.showLatestHistory(runId, generation, true);
      if (summary.lastSeq <= previous) throw new Error(t('session_historyRebuildStalled'));
    }
  }

  private async catchUp(
    runId: string,
    generation: number,
    from: HistorySummary,
    replay: boolean
  ): Promise<{ done: true; lastSeq: number } | { done: false; reason: 'oversized' | 'semantic' }> {
    let sinceSeq = from.lastSeq;
    let offset = from.sourceSize;
    const open = new OpenTurnTracker();
    for (;;) {
      let page;
      try {
        page = await api.getBusEventsPage(runId, sinceSeq, offset);
      } catch (err) {
        this.check(generation);
        if (errorText(err).includes(PROJECTION_REQUIRED)) return { done: false, reason: 'oversized' };
        throw err;
      }
      this.check(generation);
      if (open.crossesInterruptedTurn(page.events)) return { done: false, reason: 'semantic' };
      if (!(await this.applyEventBatchAsync(page.events, replay, generation))) throw new Cancelled();
      if (!page.hasMore) return { done: true, lastSeq: Math.max(sinceSeq, page.lastSeq) };
      if (page.lastSeq <= sinceSeq) throw new Error(t('session_historyCursorStalled'));
      sinceSeq = page.lastSeq;
      offset = page.nextOffset;
    }
  }

  // ---- operations ------------------------------------------------------------------------------

  // Opens a run: its history, the event log after it, then its live events. False when the load was
  // overtaken or failed (the error is then shown).
  async loadRun(runId: string, terminal?: TerminalView): Promise<boolean> {
    this.loadGeneration += 1;
    const generation = this.loadGeneration;
    this.stopTimers();
    if (!runId) {
      this.middleware.subscribeCurrent('', this);
      this.runId = null;
      this.guards = { lastSeq: 0, seenMessageIds: new Set(), seenToolIds: new Set() };
      this.commit(initialSessionState());
      return true;
    }
    this.middleware.subscribeCurrent(runId, this);
    this.runId = runId;
    const token = this.middleware.beginHistoryLoad(runId, this);
    this.guards = { lastSeq: 0, seenMessageIds: new Set(), seenToolIds: new Set() };
    this.commit({ ...initialSessionState(), phase: 'loading', permissionMode: this.permissionMode, permissionModeSetByUser: this.permissionModeSetByUser });
    terminal?.write(TERMINAL_RESET);
    try {
      let run = await api.getRun(runId);
      this.check(generation);
      if (run.source === 'cli_import') {
        try {
          const sync = await api.syncCliSession(runId);
          this.check(generation);
          if ((sync?.newEvents ?? 0) > 0) {
            run = await api.getRun(runId);
            this.check(generation);
          }
        } catch (err) {
          if (err instanceof Cancelled) throw err;
          log.warn(TAG, 'sync_cli_session failed', runId, err);
        }
      }
      this.adoptRun(run);
      this.setPhase(this.phaseForStatus(run.status));
      const terminalRun = isTerminalStatus(run.status);
      const lastSeq = await this.loadHistory(runId, generation, { catchUp: !terminalRun, replay: false });
      this.check(generation);
      if (!getTransport().isDesktop()) {
        await getTransport()
          .subscribeRun(runId, lastSeq)
          .catch((err) => log.warn(TAG, 'run subscription failed', runId, err));
        this.check(generation);
      }
      this.middleware.finishHistoryLoad(runId, this, token, lastSeq);
      const changes: Partial<SessionState> = {};
      if (terminalRun) {
        changes.phase = run.status as Phase;
        changes.error = null;
      }
      if (run.agent !== 'codex' && run.model) changes.model = run.model;
      this.patch(changes);
      return true;
    } catch (err) {
      this.middleware.cancelHistoryLoad(runId, this, token);
      if (err instanceof Cancelled || !this.current(generation)) return false;
      log.warn(TAG, 'load failed', runId, err);
      this.patch({ error: errorText(err), phase: 'failed' });
      return false;
    }
  }

  // Older entries before the shown ones: at most 12 pages or 50 new entries per call.
  async loadOlderHistory(): Promise<boolean> {
    const runId = this.runId;
    const summary = this.historySummary;
    if (!runId || !summary || !this.historyHasMore || this.historyLoadingOlder) return false;
    const generation = this.loadGeneration;
    this.patch({ historyLoadingOlder: true });
    try {
      let cursor = this.historyPageCursor;
      let hasMore: boolean = this.historyHasMore;
      const known = new Set(this.timeline.map((e) => `${e.kind}:${e.id}`));
      const added: TimelineEntry[] = [];
      for (let pages = 0; pages < OLDER_HISTORY_MAX_PAGES && hasMore && added.length < OLDER_HISTORY_MAX_ENTRIES; pages++) {
        const page = await api.getHistoryPage(runId, summary.generationId, cursor);
        this.check(generation);
        if (page.generationId !== summary.generationId) throw new Error(t('session_historyOlderGenerationChanged'));
        if (page.hasMore && page.pageCursor === cursor) throw new Error(t('session_historyOlderCursorStalled'));
        const fresh = page.entries
          .map(historyEntryToTimeline)
          .filter((e): e is TimelineEntry => e !== null && !known.has(`${e.kind}:${e.id}`));
        for (const e of fresh) known.add(`${e.kind}:${e.id}`);
        added.unshift(...fresh);
        cursor = page.pageCursor;
        hasMore = page.hasMore;
      }
      this.patch({
        timeline: [...added, ...this.timeline],
        historyPageCursor: cursor,
        historyHasMore: hasMore,
        historyLoadingOlder: false
      });
      return added.length > 0;
    } catch (err) {
      if (err instanceof Cancelled || !this.current(generation)) return false;
      this.patch({ historyLoadingOlder: false, error: errorText(err) });
      return false;
    }
  }

  // The full text behind a truncated content of the shown history (the preview when it is whole).
  async expandContent(content: HistoryContent): Promise<string> {
    const runId = this.runId;
    const summary = this.historySummary;
    if (!runId || !summary || !content.truncated) return content.preview ?? '';
    return fetchFullContent(runId, summary.generationId, content);
  }

  // One page of a sub-agent's own history: its newest page without a cursor, else the page before the
  // cursor's.
  async loadSubhistory(
    subHistoryId: string,
    beforeCursor: string | null = null
  ): Promise<{ entries: TimelineEntry[]; previousCursor: string | null; hasMore: boolean }> {
    const runId = this.runId;
    const summary = this.historySummary;
    if (!runId || !summary) return { entries: [], previousCursor: null, hasMore: false };
    const page = await api.getSubhistoryPage({ runId, generationId: summary.generationId, subHistoryId, beforeCursor });
    return {
      entries: page.entries.map(historyEntryToTimeline).filter((e): e is TimelineEntry => e !== null),
      previousCursor: typeof page.previousCursor === 'string' ? page.previousCursor : null,
      hasMore: page.hasMore
    };
  }

  private async readSettings(): Promise<{ settings: UserSettings; agentSettings: AgentSettings | null }> {
    const settings = await api.getUserSettings();
    let agentSettings: AgentSettings | null = null;
    try {
      agentSettings = await api.getAgentSettings(this.agent);
    } catch (err) {
      log.warn(TAG, 'agent settings unavailable', err);
    }
    return { settings, agentSettings };
  }

  // The mode a new session starts in: the explicit override; else the user's choice; else the stored one.
  private startPermissionMode(override: string | null | undefined, settings: UserSettings, agentSettings: AgentSettings | null) {
    if (override) return override;
    if (this.permissionModeSetByUser) return this.permissionMode;
    return storedPermissionMode(settings, agentSettings);
  }

  // Shows, before the first message, the mode the next session will start in when nobody chose one.
  async adoptStoredPermissionMode(): Promise<void> {
    if (this.run || this.permissionModeSetByUser) return;
    const agent = this.agent;
    const { settings, agentSettings } = await this.readSettings();
    if (this.run || this.permissionModeSetByUser || this.agent !== agent) return;
    this.patch({ permissionMode: storedPermissionMode(settings, agentSettings) });
  }

  // Starts a new run with its first message.
  async startSession(prompt: string, cwd: string, attachments: AttachmentView[] = [], permissionModeOverride?: string | null): Promise<StartResult> {
    const generation = this.loadGeneration;
    // A new run: nothing of a run shown before stays, only the choices made for this one.
    const s = this.snapshot();
    this.runId = null;
    this.guards = { lastSeq: 0, seenMessageIds: new Set(), seenToolIds: new Set() };
    this.commit({
      ...initialSessionState(),
      phase: 'spawning',
      agent: s.agent,
      model: s.model,
      remoteHostName: s.remoteHostName,
      permissionMode: s.permissionMode,
      permissionModeSetByUser: s.permissionModeSetByUser
    });
    try {
      const { settings, agentSettings } = await this.readSettings();
      this.check(generation);
      const authMode = settings.auth_mode ?? 'cli';
      const platformId = authMode === 'api' ? (settings.active_platform_id ?? 'anthropic') : null;
      const mode = this.startPermissionMode(permissionModeOverride, settings, agentSettings);
      const agent = this.agent;
      const claudeStream = useStreamSession({ run: null, agent });
      const executionPath = agent === 'codex' ? null : claudeStream ? 'session_actor' : 'pipe_exec';
      const model = this.model ?? settings.default_model ?? null;
      const run = await api.startRun({
        prompt,
        cwd,
        agent,
        model: claudeStream ? model : null,
        remoteHostName: this.remoteHostName,
        platformId,
        executionPath
      });
      this.check(generation);
      // The server decides how a Codex run talks to its agent: a live app-server session takes the first
      // message when it starts, like a Claude session.
      const stream = useStreamSession({ run, agent });
      this.runId = run.id;
      this.guards = { lastSeq: 0, seenMessageIds: new Set(), seenToolIds: new Set() };
      this.patch({ run, authMode, platformId, permissionMode: mode ?? this.permissionMode });
      raiseWindowEvent(WINDOW_EVENTS.runsChanged);
      if (stream) {
        this.showOptimisticUser(prompt, attachments);
        await this.subscribeLive(run.id);
        this.check(generation);
        await api.startSession({
          runId: run.id,
          mode: null,
          sessionId: null,
          initialMessage: prompt,
          attachments: toWire(attachments),
          platformId,
          permissionModeOverride: mode
        });
        this.check(generation);
        this.startSpawnTimer(run.id);
        if (!this.isKnownSlashCommand(prompt)) this.startResponseTimer(run.id);
      } else if (agentCapabilities(agent).busEvents) {
        const entry = this.showOptimisticUser(prompt, attachments);
        await this.subscribeLive(run.id);
        this.check(generation);
        this.patch({ phase: 'running', timelineDisplay: true });
        await api.sendChatMessage({ runId: run.id, message: prompt, attachments: toWire(attachments), model, clientUuid: entry.id });
      } else {
        this.patch({ phase: 'running' });
        await api.sendChatMessage({ runId: run.id, message: prompt, attachments: toWire(attachments), model });
      }
      this.check(generation);
      return { status: 'success', runId: run.id };
    } catch (err) {
      if (err instanceof Cancelled || !this.current(generation)) return { status: 'cancelled' };
      this.patch({ error: errorText(err), phase: 'failed' });
      throw err;
    }
  }

  // Sends a message to the shown run, the way its state allows.
  async sendMessage(text: string, attachments: AttachmentView[] = [], skills: Array<{ name: string; path: string }> = []): Promise<SendResult> {
    const runId = this.runId;
    const run = this.run;
    if (!runId || !run) throw new Error(t('session_ended'));
    const generation = this.loadGeneration;
    const codex = this.agent === 'codex';
    const stream = this.useStreamSession;
    const alive = this.sessionAlive;
    try {
      if (codex && stream && alive && this.phase === 'running' && attachments.length === 0 && skills.length === 0) {
        // Mid-turn steering of a Codex turn.
        this.showOptimisticUser(text);
        await steerSession(runId, text);
        this.check(generation);
        this.clearResponseTimeoutError();
        return { status: 'success' };
      }
      if (stream && alive) {
        // The session takes a message during a turn (one waiting on the user, say) and starts it after.
        this.showOptimisticUser(text, attachments, this.phase === 'running');
        await api.sendSessionMessage({ runId, message: text, attachments: toWire(attachments), skills });
        this.check(generation);
        this.clearResponseTimeoutError();
        if (!this.isKnownSlashCommand(text)) this.startResponseTimer(runId);
        return { status: 'success' };
      }
      if (codex && stream) {
        // The Codex session ended: start it again with this message.
        this.showOptimisticUser(text, attachments);
        this.patch({ phase: 'spawning', run: { ...run, status: 'running' }, error: null });
        await this.subscribeLive(runId, this.guards.lastSeq);
        this.check(generation);
        await api.startSession({
          runId,
          mode: null,
          sessionId: run.session_id ?? null,
          initialMessage: text,
          attachments: toWire(attachments),
          platformId: this.platformId
        });
        this.check(generation);
        this.startSpawnTimer(runId);
        return { status: 'success' };
      }
      if (stream) throw new Error(t('session_ended'));
      const timelineRun = this.chatTimelineDisplay || (codex && !!run.conversation_ref);
      const entry = timelineRun ? this.showOptimisticUser(text, attachments) : null;
      if (codex && run.conversation_ref) await this.subscribeLive(runId, this.guards.lastSeq);
      this.check(generation);
      this.patch({ phase: 'running', error: null });
      await api.sendChatMessage({
        runId,
        message: text,
        attachments: toWire(attachments),
        model: this.model,
        clientUuid: entry?.id ?? null
      });
      this.check(generation);
      return { status: 'success' };
    } catch (err) {
      if (err instanceof Cancelled || !this.current(generation)) return { status: 'cancelled' };
      this.patch({ error: errorText(err) });
      throw err;
    }
  }

  private markStopped(): void {
    this.patch({ phase: 'stopped', run: this.run ? { ...this.run, status: 'stopped' } : null });
  }

  async interrupt(): Promise<void> {
    const runId = this.runId;
    if (!runId) return;
    if (this.phase === 'running' && !this.useStreamSession) {
      this.markStopped();
      return;
    }
    try {
      await interruptSession(runId);
    } catch (err) {
      log.warn(TAG, 'interrupt failed; stopping', err);
      await api.stopSession(runId).catch((e) => log.warn(TAG, 'stop_session failed', e));
      this.markStopped();
    }
  }

  async stop(): Promise<void> {
    const runId = this.runId;
    if (!runId) return;
    this.stopInProgress = true;
    try {
      if (this.useStreamSession && this.sessionAlive) {
        if (this.phase === 'running') {
          await interruptSession(runId).catch((err) => log.warn(TAG, 'interrupt before stop failed', err));
          await new Promise<void>((resolve) => setTimeout(resolve, STOP_INTERRUPT_GRACE_MS));
        }
        await api.stopSession(runId).catch((err) => log.warn(TAG, 'stop_session failed', err));
      } else {
        await api.stopRun(runId).catch((err) => log.warn(TAG, 'stop_run failed', err));
      }
      if (this.runId === runId) this.markStopped();
    } finally {
      this.stopInProgress = false;
    }
  }

  // Shows a run's history for a session that starts on it: the log after the checkpoint is replayed,
  // and live events follow from there.
  private async showRunForSession(run: RunMeta, generation: number): Promise<void> {
    this.middleware.subscribeCurrent(run.id, this);
    this.adoptRun(run);
    this.clearContent();
    let lastSeq = 0;
    if (run.execution_path === 'session_actor') {
      const token = this.middleware.beginHistoryLoad(run.id, this);
      try {
        lastSeq = await this.loadHistory(run.id, generation, { catchUp: true, replay: true });
      } catch (err) {
        this.middleware.cancelHistoryLoad(run.id, this, token);
        throw err;
      }
      this.middleware.finishHistoryLoad(run.id, this, token, lastSeq);
    }
    await getTransport()
      .subscribeRun(run.id, lastSeq, 'live')
      .catch((err) => log.warn(TAG, 'live subscription failed', run.id, err));
    this.check(generation);
    if (run.agent !== 'codex' && run.model) this.patch({ model: run.model });
  }

  // Continues a finished run: "resume" or "continue" start a session on it, "fork" makes a new run
  // on a branch of its conversation (the page then sends the message there). One at a time.
  async resumeSession(runId: string, mode: ResumeMode, message?: string, attachments: AttachmentView[] = []): Promise<ResumeResult> {
    if (this.resumeActive) return { status: 'cancelled' };
    this.resumeActive = true;
    const generation = this.loadGeneration;
    try {
      let run = await api.getRun(runId);
      this.check(generation);
      const active = (r: RunMeta) => r.status === 'running' || r.status === 'idle' || r.status === 'pending';
      if (active(run) && mode !== 'fork') {
        await api.stopRun(runId).catch((err) => log.warn(TAG, 'stop_run before resume failed', err));
        run = await api.getRun(runId);
        this.check(generation);
        if (active(run)) throw new Error(t('session_stillRunning'));
      }
      if (mode !== 'continue' && mode !== 'fork' && !run.session_id) throw new Error(t('session_noSessionIdResume'));
      if (mode === 'fork') {
        this.middleware.subscribeCurrent('', this);
        const newRunId = await api.forkSession(runId);
        this.check(generation);
        const forked = await api.getRun(newRunId);
        this.check(generation);
        await this.showRunForSession(forked, generation);
        this.patch({ phase: this.phaseForStatus(forked.status), error: null });
        raiseWindowEvent(WINDOW_EVENTS.runsChanged);
        return { status: 'success', runId: newRunId };
      }
      await this.showRunForSession(run, generation);
      if (message) this.showOptimisticUser(message, attachments);
      this.patch({ phase: 'spawning', error: null });
      await api.startSession({
        runId,
        mode,
        sessionId: run.session_id ?? null,
        initialMessage: message ?? null,
        attachments: toWire(attachments),
        platformId: run.platform_id ?? null
      });
      this.check(generation);
      this.startSpawnTimer(runId);
      if (message && !this.isKnownSlashCommand(message)) this.startResponseTimer(runId);
      return { status: 'success', runId };
    } catch (err) {
      if (err instanceof Cancelled || !this.current(generation)) return { status: 'cancelled' };
      log.warn(TAG, 'resume failed', runId, err);
      this.patch({ error: errorText(err), phase: 'failed' });
      return { status: 'failed' };
    } finally {
      this.resumeActive = false;
    }
  }

  // Attaches a live stream session to an existing run by resuming its CLI session.
  async connectSession(runId: string, sessionId?: string): Promise<void> {
    const generation = this.loadGeneration;
    const run = this.run?.id === runId ? this.run : await api.getRun(runId);
    this.check(generation);
    const id = sessionId ?? run.session_id ?? null;
    if (!id) {
      this.patch({ error: t('session_noSessionIdConnect') });
      throw new Error(t('session_noSessionIdConnect'));
    }
    if (this.runId !== runId) this.adoptRun(run);
    await this.subscribeLive(runId, this.guards.lastSeq);
    this.check(generation);
    this.patch({ phase: 'spawning', error: null });
    try {
      await api.startSession({ runId, mode: 'resume', sessionId: id, initialMessage: null, platformId: run.platform_id ?? null });
      this.check(generation);
      this.startSpawnTimer(runId);
    } catch (err) {
      if (err instanceof Cancelled || !this.current(generation)) return;
      this.patch({ error: errorText(err), phase: 'failed' });
      throw err;
    }
  }

  // ---- answers ---------------------------------------------------------------------------------

  private updateTools(fn: (tool: ToolInfo) => ToolInfo): void {
    const changed = mapTools(this.timeline, fn);
    if (changed) this.patch({ timeline: changed });
  }

  answerText(answer: QuestionAnswer): string {
    if (typeof answer === 'object' && answer && answer.__askMulti && answer.byText) {
      return Object.entries(answer.byText)
        .map(([question, reply]) => `${question}: ${reply}`)
        .join('\n');
    }
    return typeof answer === 'string' ? answer : JSON.stringify(answer);
  }

  // Answers a question tool: through the user-input answer for Codex, else as the next message.
  async answerToolQuestion(toolUseId: string, answer: QuestionAnswer): Promise<void> {
    const runId = this.runId;
    const tool = allTools(this.timeline).find((x) => x.tool_use_id === toolUseId);
    if (!runId || !tool) return;
    const text = this.answerText(answer);
    const resolve = () =>
      this.updateTools((x) => (x.tool_use_id === toolUseId ? { ...x, status: 'success', output: { answer: text } } : x));
    if (this.agent === 'codex') {
      const requestId = tool.permission_request_id ?? toolUseId;
      let answers: Record<string, string[]>;
      if (typeof answer === 'object' && answer?.__askMulti && answer.byId) {
        answers = Object.fromEntries(Object.entries(answer.byId).map(([id, reply]) => [id, [reply]]));
      } else {
        const questions = (tool.input as { questions?: Array<{ id?: unknown }> } | null)?.questions;
        const first = Array.isArray(questions) && typeof questions[0]?.id === 'string' ? (questions[0].id as string) : '0';
        answers = { [first]: [text] };
      }
      try {
        await api.respondUserInput(runId, requestId, answers);
        resolve();
      } catch (err) {
        const message = errorText(err);
        if (!message.includes('[interaction:not_started]')) this.markInteractionResponseFailed(requestId, 'user_input', message);
        throw err;
      }
      return;
    }
    resolve();
    if (this.sessionAlive) await api.sendSessionMessage({ runId, message: text, skills: [] });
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
    this.loadGeneration += 1;
    this.stopTimers();
  }

  cancelResumeOperation(): void {
    if (!this.resumeActive) return;
    this.loadGeneration += 1;
    this.resumeActive = false;
  }

  unmountGuards(): void {
    this.mounted = false;
    this.loadGeneration += 1;
    this.stopTimers();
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

// Whether a catch-up page crosses a turn that was cut off: a main-scope user message or a state
// change while a streamed message or a started tool of the catch-up is still open.
class OpenTurnTracker {
  private streaming = false;
  private readonly openTools = new Set<string>();

  crossesInterruptedTurn(events: readonly BusEvent[]): boolean {
    for (const e of events) {
      const main = !e.parent_tool_use_id;
      switch (e.type) {
        case 'message_delta':
        case 'thinking_delta':
          if (main) this.streaming = true;
          break;
        case 'message_complete':
          if (main) this.streaming = false;
          break;
        case 'tool_start':
          if (typeof e.tool_use_id === 'string') this.openTools.add(e.tool_use_id);
          break;
        case 'tool_end':
          if (typeof e.tool_use_id === 'string') this.openTools.delete(e.tool_use_id);
          break;
        case 'user_message':
        case 'run_state':
          if ((e.type === 'run_state' || main) && (this.streaming || this.openTools.size > 0)) return true;
          break;
      }
    }
    return false;
  }
}
