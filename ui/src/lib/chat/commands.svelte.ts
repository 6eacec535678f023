// The built-in slash commands and the conversation tools they open: printing answers into the
// conversation, the side question, rewind, fork, the repeat loop, the Codex review and init prompts,
// the doctor report and the HTML export. The page renders the state kept here.
import * as api from '$lib/api/commands';
import { canCall } from '$lib/api/availability';
import { compactSession, mcpStatus, rewindFiles, rollbackTurns } from '$lib/api/control';
import { isDesktop, openWithSystem } from '$lib/api/desktop-shell';
import { copyText } from '$lib/browser/clipboard';
import { modelChoices } from '$lib/api/caches.svelte';
import { getPref, prefs, setPref } from '$lib/prefs/prefs';
import { raiseWindowEvent, WINDOW_EVENTS } from '$lib/browser/window-events';
import { log } from '$lib/debug/log';
import { t } from '$lib/i18n/index.svelte';
import type { SessionStore } from '$lib/session/store.svelte';
import type { TimelineEntry, UserEntry } from '$lib/session/types';
import { toasts } from '$lib/shell/toasts.svelte';
import type { ChatController } from './controller.svelte';
import { describePickedElement, INIT_PROMPT, isPreviewUrl, lacksDryRun, readRewindReply, refusesFileList, reviewPrompt, turnsFrom, type PickedElement, type ReviewTarget } from './conversation-tools';
import { keepSnapshot, parseContextSnapshot, type ContextSnapshot } from './context-snapshot';
import { doctorMarkdown, type DiagnosticsReport } from './doctor';
import { verboseOf } from './shortcuts';
import { builtinMenu, copiedText, fastModeChange, helpMarkdown, loopStartedText, numberedDiff, parseLoopArguments, resolveSlash, todosMarkdown, type Agent, type HelpEntry } from './slash';
import { chatHref } from '$lib/shell/chat-route';

const TAG = 'chat-commands';
const FEEDBACK_URL = 'https://github.com/quillmoor/desktop/issues';
const STICKERS_URL = 'https://www.stickermule.com/';
// How long the loop waits for a session it started to come alive.
const LOOP_START_POLLS = 20;
const LOOP_START_POLL_MS = 100;

const NAVIGATE: Record<string, string> = {
  config: '/settings?tab=cli-config',
  stats: '/usage',
  plugin: '/plugins',
  mcp: '/plugins?section=mcp&source=configured',
  agents: '/plugins?section=agents',
  hooks: '/plugins?section=hooks',
  skills: '/plugins?section=skills&source=installed',
  resume: '/history',
  theme: '/settings?tab=general',
  memory: '/memory',
  keybindings: '/settings?tab=shortcuts'
};

export type SidePanel = 'info' | 'mcp' | 'context' | 'files' | 'activity' | 'tasks' | 'goal' | 'features';

export interface SideQuestion {
  id: string | null;
  question: string;
  answer: string;
  done: boolean;
  error: string | null;
}

export interface RewindState {
  // The user message chosen; null while choosing.
  target: UserEntry | null;
  // The preview's files (Claude), with the chosen subset.
  files: string[];
  selected: string[];
  previewNote: string | null;
  busy: boolean;
  error: string | null;
}

export interface CommandEnvironment {
  navigate(href: string, replace?: boolean): void;
  insertText(text: string): void;
  chooseFolder(title: string): Promise<string | null>;
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

let printed = 0;

export class ChatCommands {
  panel = $state<SidePanel | null>(null);
  btw = $state<SideQuestion | null>(null);
  rewind = $state<RewindState | null>(null);
  reviewPicker = $state(false);
  forking = $state<'running' | 'failed' | null>(null);
  // The shown run's context snapshots, one per turn.
  snapshots = $state.raw<ContextSnapshot[]>([]);
  private snapshotsRun: string | null = null;
  previewInstance: string | null = null;
  // The CLI's verbose output flag, read when a run opens (null until then).
  verbose = $state<boolean | null>(null);

  constructor(
    private readonly store: SessionStore,
    private readonly controller: ChatController,
    private readonly env: CommandEnvironment
  ) {}

  private get agent(): Agent {
    return this.store.agent === 'codex' ? 'codex' : 'claude';
  }

  private get cwd(): string | null {
    return this.store.run?.cwd ?? this.store.sessionCwd ?? this.controller.startFolder();
  }

  // Adds the page's own answer to the conversation (it is not sent to the agent).
  print(content: string): void {
    const id = `local-output-${Date.now()}-${++printed}`;
    const entry: TimelineEntry = { kind: 'command_output', id, anchorId: id, ts: Date.now(), content };
    this.store.patch({ timeline: [...this.store.timeline, entry] });
  }

  private separator(content: string): void {
    const id = `local-separator-${Date.now()}-${++printed}`;
    this.store.patch({ timeline: [...this.store.timeline, { kind: 'separator', id, anchorId: id, ts: Date.now(), content }] });
  }

  // The built-in menu merged with the session's commands and skills, for help and the quick actions.
  menuNames(): Set<string> {
    const names = new Set(builtinMenu(this.agent).map((c) => c.name));
    for (const c of this.store.sessionCommands) names.add(c.name);
    return names;
  }

  // Handles a typed text when it is a built-in command (true), else leaves it to be sent.
  async run(text: string): Promise<boolean> {
    // Codex sessions list no commands of their own; Claude's arrive with its first turn.
    const known = this.agent === 'codex' || this.store.sessionCommands.length > 0;
    const resolved = resolveSlash(text, this.agent, this.store.sessionCommands, known);
    if (resolved.kind === 'agent') return false;
    if (resolved.kind === 'refused') {
      this.print(resolved.message);
      return true;
    }
    try {
      return await this.runBuiltin(resolved.name, resolved.args);
    } catch (err) {
      log.warn(TAG, `/${resolved.name} failed`, err);
      toasts.show(errorText(err), 'error');
      return true;
    }
  }

  private async runBuiltin(name: string, args: string): Promise<boolean> {
    const store = this.store;
    if (NAVIGATE[name]) {
      this.env.navigate(NAVIGATE[name]);
      return true;
    }
    switch (name) {
      case 'model':
        return this.model(args);
      case 'copy':
        return this.copyLast();
      case 'plan':
        return this.plan(args);
      case 'rename':
        if (args) await this.controller.renameRun(args);
        else if (store.sessionAlive && store.agent !== 'codex') return false;
        else this.print(t('slash_renameUsage'));
        return true;
      case 'status':
        this.panel = 'info';
        return true;
      case 'help':
        this.print(this.help());
        return true;
      case 'doctor':
        return this.doctor();
      case 'diff':
        return this.diff();
      case 'todos':
        this.print(todosMarkdown(store.taskList.map((task) => ({ content: task.subject, status: task.status }))));
        return true;
      case 'tasks':
        return this.tasks(args);
      case 'add-dir':
        return this.addDir();
      case 'fast':
        return this.fast(args);
      case 'rewind':
        this.openRewind();
        return true;
      case 'compact':
        return this.compact();
      case 'goal':
        this.panel = 'goal';
        return true;
      case 'clear':
        return this.clear();
      case 'permissions':
        raiseWindowEvent(WINDOW_EVENTS.openPermissions);
        return true;
      case 'feedback':
        toasts.show(t('slash_openingFeedback'));
        await openWithSystem(FEEDBACK_URL);
        return true;
      case 'stickers':
        toasts.show(t('slash_openingStickers'));
        await openWithSystem(STICKERS_URL);
        return true;
      case 'agent':
        this.print(t('slash_agentPickerUnsupported'));
        return true;
      case 'review':
        if (this.turnRefusal(t('slash_busyReview')) || this.projectRefusal('review')) return true;
        this.reviewPicker = true;
        return true;
      case 'init':
        return this.init();
      case 'btw':
        return this.askSideQuestion(args);
      case 'login':
      case 'logout':
        return this.codexLogin(name);
      case 'preview':
        return this.preview(args);
      case 'ralph':
        return this.startLoop(args);
      case 'cancel-ralph':
        return this.cancelLoop();
    }
    return false;
  }

  private turnRefusal(message: string): boolean {
    if (!this.store.running) return false;
    this.print(message);
    return true;
  }

  private projectRefusal(command: 'review' | 'init'): boolean {
    if (this.store.remoteHostName || this.store.run?.remote_host_name) {
      this.print(command === 'review' ? t('slash_reviewRemote') : t('slash_initRemote'));
      return true;
    }
    if (!this.cwd) {
      this.print(t('slash_noFolderSelected'));
      return true;
    }
    return false;
  }

  private async sendText(text: string): Promise<void> {
    await this.controller.send({ text, attachments: [], textFiles: [], references: [] });
  }

  // ---- small commands ----------------------------------------------------------------------------

  private async model(args: string): Promise<boolean> {
    if (args) {
      await this.controller.setModel(args);
      toasts.show(t('slash_modelSet', { model: args }));
      return true;
    }
    const models = modelChoices(this.store.agent, null);
    const lines = models.map((m, i) => `${i + 1}. \`${m.value}\`${m.displayName !== m.value ? ` — ${m.displayName}` : ''}${m.value === this.store.model ? ' ✓' : ''}`);
    this.print(`${t('slash_modelList')}\n\n${lines.join('\n') || t('slash_modelNone')}`);
    return true;
  }

  private async copyLast(): Promise<boolean> {
    const last = [...this.store.timeline].reverse().find((e) => e.kind === 'assistant' && e.content);
    if (!last || last.kind !== 'assistant') {
      toasts.show(t('slash_noResponse'));
      return true;
    }
    if (await copyText(last.content)) toasts.show(copiedText(last.content));
    else toasts.show(t('chat_copyFailed'), 'error');
    return true;
  }

  private async plan(args: string): Promise<boolean> {
    const on = this.store.permissionMode !== 'plan' || args !== '';
    await this.controller.setPermissionMode(on ? 'plan' : 'default');
    toasts.show(on ? t('slash_planOn') : t('slash_planOff'));
    if (args) await this.sendText(args);
    return true;
  }

  private help(): string {
    const entries: HelpEntry[] = builtinMenu(this.agent).map((c) => ({ name: c.name, hint: c.hint, aliases: c.aliases, description: t(`slash_desc_${c.name}`) }));
    const own = new Set(entries.map((e) => e.name));
    for (const c of this.store.sessionCommands) {
      if (!own.has(c.name)) entries.push({ name: c.name, description: c.description, aliases: c.aliases, skill: this.store.availableSkills.includes(c.name) });
      own.add(c.name);
    }
    // The project's command files and the skills on disk, as the composer's menu offers them.
    const catalog = this.controller.catalog;
    for (const c of [...catalog.projectCommands, ...catalog.skillsFor(this.agent).map((s) => ({ ...s, skill: true }))]) {
      if (!own.has(c.name)) entries.push({ name: c.name, description: c.description, skill: 'skill' in c });
      own.add(c.name);
    }
    return helpMarkdown(entries);
  }

  private async doctor(): Promise<boolean> {
    this.print(await this.doctorReport());
    return true;
  }

  private async doctorReport(): Promise<string> {
    toasts.show(t('slash_doctorRunning'));
    const report = (await api.runDiagnostics(this.cwd ?? '')) as DiagnosticsReport;
    let live = null;
    const runId = this.store.currentRunId;
    if (runId && this.store.sessionAlive) live = await mcpStatus(runId).catch(() => null);
    const settings = await api.getUserSettings().catch(() => null);
    const provider = settings?.codex_provider as { id?: string; name?: string } | null | undefined;
    return doctorMarkdown(report, live, provider ? provider.name || provider.id || 'custom' : null);
  }

  // The start screen has no conversation to print into: a command it runs itself (the doctor) answers
  // its report for the screen to show; null for a text that starts the chat.
  async startScreenReport(text: string): Promise<string | null> {
    const resolved = resolveSlash(text, this.agent, [], false);
    if (resolved.kind !== 'builtin' || resolved.name !== 'doctor') return null;
    return this.doctorReport();
  }

  private async diff(): Promise<boolean> {
    const cwd = this.cwd;
    if (!cwd) {
      this.print(t('slash_noWorkingDir'));
      return true;
    }
    const [unstaged, staged] = await Promise.all([api.getGitDiff(cwd, false), api.getGitDiff(cwd, true)]);
    const text = (v: unknown) => (typeof v === 'string' ? v : ((v as { diff?: string } | null)?.diff ?? ''));
    const parts: string[] = [];
    if (text(staged).trim()) parts.push(`### ${t('slash_diffStaged')}\n\n\`\`\`diff\n${numberedDiff(text(staged).trimEnd())}\n\`\`\``);
    if (text(unstaged).trim()) parts.push(`### ${t('slash_diffUnstaged')}\n\n\`\`\`diff\n${numberedDiff(text(unstaged).trimEnd())}\n\`\`\``);
    this.print(parts.length > 0 ? parts.join('\n\n') : t('slash_noChanges'));
    return true;
  }

  private async tasks(id: string): Promise<boolean> {
    const all = Object.values(this.store.snapshot().taskNotifications);
    if (!id) {
      if (all.length === 0) this.print(t('slash_noTasks'));
      else this.print(`| ${t('slash_taskId')} | ${t('slash_taskStatus')} | ${t('slash_taskMessage')} |\n|---|---|---|\n${all.map((task) => `| \`${task.task_id.slice(0, 8)}\` | ${task.status} | ${(task.summary ?? task.message).replace(/\|/g, '\\|').replace(/\n/g, ' ')} |`).join('\n')}`);
      return true;
    }
    const task = all.find((x) => x.task_id === id) ?? all.find((x) => x.task_id.startsWith(id));
    if (!task) {
      this.print(t('slash_taskNotFound', { id }));
      return true;
    }
    let out = `| | |\n|---|---|\n| ${t('slash_taskId')} | \`${task.task_id}\` |\n| ${t('slash_taskStatus')} | ${task.status} |\n| ${t('slash_taskMessage')} | ${task.message.replace(/\|/g, '\\|').replace(/\n/g, ' ')} |`;
    if (task.output_file) {
      const output = await api.readTaskOutput(task.output_file).catch((err) => `(${errorText(err)})`);
      const body = typeof output === 'string' ? output : ((output as { content?: string } | null)?.content ?? JSON.stringify(output));
      out += `\n\n\`\`\`\n${body}\n\`\`\``;
    }
    this.print(out);
    return true;
  }

  private async addDir(): Promise<boolean> {
    if (!isDesktop()) {
      this.print(t('slash_desktopOnly', { command: '/add-dir' }));
      return true;
    }
    const folder = await this.env.chooseFolder(t('slash_addDirTitle'));
    if (!folder) return true;
    const settings = await api.getAgentSettings('claude');
    const dirs = Array.isArray((settings as { add_dirs?: unknown }).add_dirs) ? ((settings as { add_dirs: string[] }).add_dirs) : [];
    if (!dirs.includes(folder)) await api.updateAgentSettings('claude', { add_dirs: [...dirs, folder] });
    if (this.store.sessionAlive) await this.sendText(`/add-dir ${folder}`);
    toasts.show(t('slash_dirAdded', { path: folder }));
    return true;
  }

  // The fast-mode shortcut: the same switch as "/fast" without an argument.
  async toggleFastMode(): Promise<void> {
    await this.fast('').catch((err) => toasts.show(errorText(err), 'error'));
  }

  async loadVerbose(): Promise<void> {
    this.verbose = verboseOf(await api.getCliConfig().catch(() => null));
  }

  async toggleVerbose(): Promise<void> {
    const next = !(this.verbose ?? verboseOf(await api.getCliConfig().catch(() => null)));
    try {
      await api.updateCliConfig({ verbose: next });
      this.verbose = next;
      toasts.show(next ? t('chat_verboseOn') : t('chat_verboseOff'));
    } catch (err) {
      toasts.show(errorText(err), 'error');
    }
  }

  // The undo shortcut opens the rewind only where the command would; otherwise it does nothing.
  undoLastTurn(): void {
    if (this.rewindRefusal() === null) this.openRewind();
  }

  private async fast(arg: string): Promise<boolean> {
    const config = (await api.getCliConfig()) as Record<string, unknown> | null;
    const change = fastModeChange(arg, config?.fastMode === true);
    if ('message' in change) {
      this.print(change.message);
      return true;
    }
    await api.updateCliConfig({ fastMode: change.value });
    toasts.show(change.value ? t('slash_fastOn') : t('slash_fastOff'));
    return true;
  }

  private async compact(): Promise<boolean> {
    const runId = this.store.currentRunId;
    if (this.turnRefusal(t('slash_busyCompact'))) return true;
    if (!runId || !this.store.sessionAlive) {
      this.print(t('slash_noActiveSession'));
      return true;
    }
    await compactSession(runId);
    toasts.show(t('slash_compacting'));
    return true;
  }

  private async clear(): Promise<boolean> {
    if (this.store.running) {
      toasts.show(t('slash_busyClear'));
      return true;
    }
    const runId = this.store.currentRunId;
    if (runId && this.store.useStreamSession && this.store.sessionAlive) await api.stopSession(runId).catch((err) => log.warn(TAG, 'stop before clear failed', err));
    this.env.navigate('/chat');
    return true;
  }

  private async init(): Promise<boolean> {
    if (this.turnRefusal(t('slash_busyInit')) || this.projectRefusal('init')) return true;
    if (await api.agentsMdExists(this.cwd!).catch(() => false)) {
      this.print(t('slash_agentsMdExists'));
      return true;
    }
    await this.sendText(INIT_PROMPT);
    return true;
  }

  async review(target: ReviewTarget): Promise<void> {
    this.reviewPicker = false;
    await this.sendText(reviewPrompt(target));
  }

  private async codexLogin(which: 'login' | 'logout'): Promise<boolean> {
    if (this.turnRefusal(t('slash_busyLogin'))) return true;
    if (!canCall(which === 'login' ? 'run_codex_login' : 'run_codex_logout')) {
      this.print(t('slash_desktopOnly', { command: `/${which}` }));
      return true;
    }
    const result = which === 'login' ? await api.runCodexLogin() : await api.runCodexLogout();
    raiseWindowEvent(WINDOW_EVENTS.codexAuthChanged);
    if (typeof result === 'string' && result.trim()) this.print(result);
    return true;
  }

  // ---- side questions ----------------------------------------------------------------------------

  private async askSideQuestion(question: string): Promise<boolean> {
    const runId = this.store.currentRunId;
    if (!question) {
      this.print(t('slash_btwUsage'));
      return true;
    }
    if (!runId) {
      this.print(t('slash_noActiveSession'));
      return true;
    }
    if (!canCall('side_question')) {
      this.print(t('slash_desktopOnly', { command: '/btw' }));
      return true;
    }
    this.btw = { id: null, question, answer: '', done: false, error: null };
    try {
      const id = await api.sideQuestion(runId, question);
      if (this.btw && this.btw.question === question) this.btw = { ...this.btw, id };
    } catch (err) {
      if (this.btw) this.btw = { ...this.btw, done: true, error: errorText(err) };
    }
    return true;
  }

  // A "btw-*" event: taken only while a side question is open, and for its id once that is known.
  onSideQuestionEvent(kind: 'delta' | 'complete' | 'error', payload: { btw_id?: string; text?: string; error?: string }): void {
    const open = this.btw;
    if (!open || open.done) return;
    if (open.id !== null && payload.btw_id !== undefined && payload.btw_id !== open.id) return;
    if (kind === 'delta') this.btw = { ...open, answer: open.answer + (payload.text ?? '') };
    else if (kind === 'complete') this.btw = { ...open, done: true };
    else this.btw = { ...open, done: true, error: payload.error ?? t('slash_btwFailed') };
  }

  closeSideQuestion(): void {
    this.btw = null;
  }

  // ---- rewind ------------------------------------------------------------------------------------

  // The refusal of a rewind now, or null when it may open.
  rewindRefusal(): string | null {
    const store = this.store;
    if (!store.run) return t('slash_noActiveSession');
    if (!store.sessionAlive) return t('slash_rewindEnded');
    if (store.running) return t('slash_rewindRunning');
    return null;
  }

  openRewind(target: UserEntry | null = null): void {
    const refusal = this.rewindRefusal();
    if (refusal) {
      this.print(refusal);
      return;
    }
    this.rewind = { target: null, files: [], selected: [], previewNote: null, busy: false, error: null };
    if (target) void this.chooseRewindTarget(target);
  }

  // The user messages a rewind can go back to.
  rewindTargets(): UserEntry[] {
    const users = this.store.timeline.filter((e): e is UserEntry => e.kind === 'user' && !e.queued && !e.unsent);
    return this.agent === 'codex' ? users : users.filter((u) => !!u.cliUuid);
  }

  async chooseRewindTarget(target: UserEntry): Promise<void> {
    const runId = this.store.currentRunId;
    if (!runId || !this.rewind) return;
    this.rewind = { ...this.rewind, target, busy: this.agent === 'claude', error: null };
    if (this.agent === 'codex') return;
    try {
      const reading = readRewindReply(await rewindFiles(runId, target.cliUuid!, { dryRun: true }), true);
      if (!this.rewind) return;
      if (!reading.ok) {
        const note = lacksDryRun(reading.error) ? t('slash_rewindNoPreview') : null;
        this.rewind = { ...this.rewind, busy: false, previewNote: note, error: note ? null : this.checkpointError(reading.error) };
      } else if (!reading.canRewind) {
        this.rewind = { ...this.rewind, busy: false, error: t('slash_checkpointGone') };
      } else this.rewind = { ...this.rewind, busy: false, files: reading.files, selected: reading.files };
    } catch (err) {
      const error = errorText(err);
      if (!this.rewind) return;
      const note = lacksDryRun(error) ? t('slash_rewindNoPreview') : null;
      this.rewind = { ...this.rewind, busy: false, previewNote: note, error: note ? null : this.checkpointError(error) };
    }
  }

  private checkpointError(error: string): string {
    return /checkpoint|not found|no longer/i.test(error) ? t('slash_checkpointGone') : error;
  }

  async confirmRewind(): Promise<void> {
    const state = this.rewind;
    const runId = this.store.currentRunId;
    if (!state?.target || !runId) return;
    if (this.store.running) {
      this.rewind = { ...state, error: t('slash_busyRewind') };
      return;
    }
    this.rewind = { ...state, busy: true, error: null };
    try {
      if (this.agent === 'codex') {
        const users = this.rewindTargets().map((u) => u.id);
        const turns = turnsFrom(users, state.target.id);
        await rollbackTurns(runId, turns);
        const turnIndex = users.indexOf(state.target.id);
        this.store.truncateToTurn(turnIndex);
        toasts.show(t('slash_rolledBack', { n: turns }));
        this.rewind = null;
        return;
      }
      const some = state.files.length > 0 && state.selected.length < state.files.length;
      let reading = await this.rewindOnce(runId, state.target.cliUuid!, some ? state.selected : undefined);
      if (!reading.ok && some && refusesFileList(reading.error)) {
        toasts.show(t('slash_selectiveUnsupported'));
        reading = await this.rewindOnce(runId, state.target.cliUuid!, undefined);
      }
      if (!reading.ok || !reading.canRewind) {
        this.rewind = { ...state, busy: false, error: reading.ok ? t('slash_checkpointGone') : this.checkpointError(reading.error) };
        return;
      }
      this.separator(t('slash_rewound', { count: reading.files.length || state.selected.length }));
      this.rewind = null;
    } catch (err) {
      this.rewind = { ...state, busy: false, error: errorText(err) };
    }
  }

  private async rewindOnce(runId: string, uuid: string, files: string[] | undefined) {
    try {
      return readRewindReply(await rewindFiles(runId, uuid, { files }), false);
    } catch (err) {
      return { ok: false as const, error: errorText(err) };
    }
  }

  // ---- fork --------------------------------------------------------------------------------------

  async fork(): Promise<void> {
    const source = this.store.currentRunId;
    if (!source) return;
    this.forking = 'running';
    try {
      const result = await this.store.resumeSession(source, 'fork');
      if (result.status !== 'success') throw new Error(t('slash_forkFailed'));
      this.forking = null;
      raiseWindowEvent(WINDOW_EVENTS.runsChanged);
      this.env.navigate(chatHref(result.runId));
    } catch (err) {
      log.warn(TAG, 'fork failed', err);
      this.forking = 'failed';
    }
  }

  // Leaves the failed fork for the run it started from.
  returnFromFork(source: string | null): void {
    this.forking = null;
    raiseWindowEvent(WINDOW_EVENTS.runsChanged);
    if (source) this.env.navigate(chatHref(source), true);
  }

  // ---- the repeat loop ---------------------------------------------------------------------------

  private async startLoop(args: string): Promise<boolean> {
    const loop = parseLoopArguments(args);
    if (!loop.prompt) {
      this.print(t('slash_ralphUsage'));
      return true;
    }
    if (!canCall('start_ralph_loop')) {
      this.print(t('slash_desktopOnly', { command: '/ralph' }));
      return true;
    }
    const store = this.store;
    if (!store.run || !store.sessionAlive) {
      await this.sendText(loop.prompt);
      for (let i = 0; i < LOOP_START_POLLS && !store.sessionAlive; i++) await sleep(LOOP_START_POLL_MS);
      if (!store.sessionAlive || !store.currentRunId) {
        this.print(t('slash_ralphNoSession'));
        return true;
      }
    }
    try {
      await api.startRepeatLoop({ runId: store.currentRunId!, prompt: loop.prompt, maxIterations: loop.maxIterations, completionPromise: loop.completionPromise });
      toasts.show(loopStartedText(loop));
    } catch (err) {
      this.print(t('slash_ralphStartFailed', { error: errorText(err) }));
    }
    return true;
  }

  private async cancelLoop(): Promise<boolean> {
    const runId = this.store.currentRunId;
    if (!runId) {
      this.print(t('slash_noActiveSession'));
      return true;
    }
    if (!canCall('cancel_ralph_loop')) {
      this.print(t('slash_desktopOnly', { command: '/cancel-ralph' }));
      return true;
    }
    try {
      const reply = (await api.cancelRepeatLoop(runId)) as { immediate?: boolean; iteration?: number } | null;
      const iteration = reply?.iteration ?? 0;
      toasts.show(reply?.immediate ? t('slash_ralphCancelled', { iteration }) : t('slash_ralphCancelLater', { iteration }));
    } catch (err) {
      this.print(t('slash_ralphCancelFailed', { error: errorText(err) }));
    }
    return true;
  }

  // ---- context snapshots ------------------------------------------------------------------------

  onContextSnapshot(payload: { runId?: string; content?: string; turnIndex?: number; ts?: number }): void {
    const runId = this.store.currentRunId;
    if (!runId || payload.runId !== runId || typeof payload.content !== 'string') return;
    if (this.snapshotsRun !== runId) {
      this.snapshotsRun = runId;
      this.snapshots = [];
    }
    const snapshot = parseContextSnapshot(payload.content, payload.turnIndex ?? 0, payload.ts ?? Date.now());
    if (!snapshot) {
      log.warn(TAG, 'unparseable context snapshot', payload.content.slice(0, 200));
      return;
    }
    this.snapshots = keepSnapshot(this.snapshots, snapshot);
  }

  // The snapshots of the shown run (none once another run is shown). The list is read first: the run
  // they belong to is no state, so a reader that skipped the list would never see the first snapshot.
  shownSnapshots(): ContextSnapshot[] {
    const list = this.snapshots;
    return this.snapshotsRun === this.store.currentRunId ? list : [];
  }

  // ---- preview -----------------------------------------------------------------------------------

  private async preview(arg: string): Promise<boolean> {
    if (!isDesktop()) {
      this.print(t('slash_desktopOnly', { command: '/preview' }));
      return true;
    }
    if (!arg) {
      if (this.previewInstance) {
        await this.closePreview();
        toasts.show(t('slash_previewClosed'));
        return true;
      }
      const remembered = getPref(prefs.previewUrl);
      if (!remembered) {
        this.print(t('slash_previewUsage'));
        return true;
      }
      arg = remembered;
    }
    await this.openPreview(arg);
    return true;
  }

  async openPreview(url: string): Promise<void> {
    if (!isPreviewUrl(url)) {
      toasts.show(t('slash_previewLocalOnly'), 'error');
      return;
    }
    const id = crypto.randomUUID();
    this.previewInstance = id;
    try {
      await api.openPreviewWindow(url, id);
      setPref(prefs.previewUrl, url);
      toasts.show(t('slash_previewOpened'));
    } catch (err) {
      this.previewInstance = null;
      toasts.show(errorText(err).startsWith('preview_invalid_url:') ? t('slash_previewLocalOnly') : t('slash_previewFailed'), 'error');
    }
  }

  async closePreview(): Promise<void> {
    this.previewInstance = null;
    await api.closePreviewWindow().catch((err) => log.warn(TAG, 'close preview failed', err));
  }

  onPreviewElement(payload: PickedElement & { instanceId?: string }): void {
    if (!this.previewInstance || payload.instanceId !== this.previewInstance) return;
    this.env.insertText(describePickedElement(payload));
  }

  onPreviewClosed(payload: { instanceId?: string }): void {
    if (payload.instanceId === this.previewInstance) this.previewInstance = null;
  }
}
