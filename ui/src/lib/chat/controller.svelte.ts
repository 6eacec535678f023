// What the chat page does on the user's behalf: sending (starting a run from the start screen, or
// continuing the shown one), answering the prompts a run raises, and changing agent, model and
// permission mode with the settings they are kept in. The page renders the store and calls these.
import * as api from '$lib/api/commands';
import { setEffort as sendEffort, setPermissionMode as sendPermissionMode, setSessionModel } from '$lib/api/control';
import type { AgentSettings, UserSettings } from '$lib/api/types';
import { t } from '$lib/i18n/index.svelte';
import { log } from '$lib/debug/log';
import { getPref, prefs, setPref } from '$lib/prefs/prefs';
import { setProjectFolder } from '$lib/prefs/project';
import { attentionRegistry } from '$lib/session/attention.svelte';
import type { QuestionAnswer, SessionStore } from '$lib/session/store.svelte';
import { storedPermissionMode } from '$lib/session/permission-mode';
import type { AttachmentView, HookRecord, PendingElicitation, ToolInfo } from '$lib/session/types';
import { toasts } from '$lib/shell/toasts.svelte';
import { raiseWindowEvent, WINDOW_EVENTS } from '$lib/browser/window-events';
import { ChatCatalog } from './catalog.svelte';
import { composeMessage, type TextFile } from './composer';
import {
  answeredQuestionInput,
  answerOf,
  modeLabel,
  permissionAnswer,
  settingOfMode,
  type PermissionChoice,
  type Question,
  type QuestionChoice
} from './permissions';
import { rebuildPlan } from './plan';
import { chatHref, targetHost } from '$lib/shell/chat-route';

const TAG = 'chat';

// How long the clear-context hand-over waits for the approved plan's text.
export const PLAN_CAPTURE_WAIT_MS = 5000;

export interface ChatEnvironment {
  // Goes to an address of the interface (replacing the current history entry when asked).
  navigate(href: string, replace?: boolean): void;
  // The desktop's folder chooser; null in a browser or when the user cancelled.
  chooseFolder(title: string): Promise<string | null>;
}

export interface MessageDraft {
  text: string;
  attachments: AttachmentView[];
  textFiles: TextFile[];
  references: string[];
}

export type SendOutcome = 'sent' | 'empty' | 'need-folder' | 'failed';

export type PlanChoice = 'clear-context' | 'auto-accept' | 'manual' | 'keep-planning';

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class ChatController {
  // An error of the page's own actions, shown beside the run's error.
  pageError = $state<string | null>(null);
  // The page error that the Codex login check set, so that choosing another agent takes it away.
  private codexNotice: string | null = null;
  // A slash command on its way, shown as "Processing /x..." until its output arrives.
  processing = $state<string | null>(null);
  // A message that resumes an ended session is on its way.
  restoring = $state(false);
  // The reasoning effort of the next turn (null: the agent's default).
  effort = $state<string | null>(null);
  // Request ids answered from this page whose prompt waits for the run to confirm.
  answered = $state.raw<ReadonlySet<string>>(new Set());
  // The project's commands and skills the composer offers, and the skills chosen for the next message.
  readonly catalog = new ChatCatalog();
  // Counts the hosts' remembered folders set here (by an address), for a start screen already showing one.
  remoteFoldersSet = $state(0);
  // Counts the messages sent from this page to a shown run: each brings the conversation's end into view.
  sentToRun = $state(0);

  constructor(
    readonly store: SessionStore,
    private readonly env: ChatEnvironment
  ) {}

  // ---- sending -----------------------------------------------------------------------------------

  // The folder a new run starts in: the remembered folder of the target host, else the project.
  startFolder(): string | null {
    const host = this.store.remoteHostName;
    const folder = host ? getPref(prefs.remoteCwd(host)) : (getPref(prefs.projectCwd) ?? getPref(prefs.settingsCwd));
    return folder && folder !== '/' ? folder : null;
  }

  // Why a folder cannot be a local project (it does not exist), or null. A failed check refuses nothing:
  // the start of the run still would.
  async folderRefusal(folder: string): Promise<string | null> {
    if (this.store.remoteHostName) return null;
    try {
      return (await api.checkIsDirectory(folder)) === false ? t('chat_folderMissing', { path: folder }) : null;
    } catch (err) {
      log.warn(TAG, 'folder check unavailable', err);
      return null;
    }
  }

  // Makes a chosen folder the project, unless it does not exist; the refusal (also shown as the page's
  // error), or null.
  async chooseProjectFolder(folder: string): Promise<string | null> {
    const refusal = await this.folderRefusal(folder);
    if (refusal) return this.refuseFolder(refusal);
    if (this.pageError !== null && this.pageError === this.folderRefused) this.pageError = null;
    setProjectFolder(folder);
    return null;
  }

  private folderRefused: string | null = null;

  private refuseFolder(refusal: string): string {
    this.folderRefused = refusal;
    this.pageError = refusal;
    return refusal;
  }

  // The names of the configured SSH hosts; null when the settings cannot be read.
  private async hostNames(): Promise<string[] | null> {
    const settings = await api.getUserSettings().catch((err) => {
      log.warn(TAG, 'settings unavailable for the hosts', err);
      return null;
    });
    if (!settings) return null;
    const hosts = Array.isArray(settings.remote_hosts) ? (settings.remote_hosts as Array<{ name?: unknown }>) : [];
    return hosts.map((h) => h?.name).filter((n): n is string => typeof n === 'string');
  }

  // The start screen opened on a target ("host": empty for this computer) and a folder. A folder named
  // with a configured host lies on that host: it becomes the host's remembered folder and is never
  // looked for here; any other folder becomes the local project. An unknown host is ignored.
  async openStart(folder: string | null, host: string | null): Promise<void> {
    const target = host === null ? null : targetHost(host, (await this.hostNames()) ?? []);
    if (host !== null && target === null) log.warn(TAG, 'unknown host ignored', host);
    const wanted = folder !== null && folder.trim() !== '' ? folder : null;
    if (target) {
      if (wanted) {
        setPref(prefs.remoteCwd(target), wanted.trim());
        this.remoteFoldersSet++;
      }
      await this.chooseTarget(target);
      return;
    }
    if (target === '') await this.chooseTarget(null);
    if (wanted) await this.chooseProjectFolder(wanted);
  }

  async send(draft: MessageDraft): Promise<SendOutcome> {
    const message = composeMessage(draft.text, draft.textFiles, draft.references);
    if (message === '' && draft.attachments.length === 0) return 'empty';
    this.pageError = null;
    const store = this.store;
    if (store.isKnownSlashCommand(message)) this.processing = message.trim().split(/\s/, 1)[0];
    try {
      if (store.run) {
        this.sentToRun += 1;
        return await this.sendToRun(message, draft.attachments);
      }
      return await this.startRun(message, draft.attachments);
    } catch (err) {
      this.processing = null;
      log.warn(TAG, 'send failed', err);
      if (!store.error) this.pageError = errorText(err);
      return 'failed';
    }
  }

  private async sendToRun(message: string, attachments: AttachmentView[]): Promise<SendOutcome> {
    const store = this.store;
    const run = store.run!;
    if (store.useStreamSession && store.agent !== 'codex' && store.terminal && run.session_id) {
      this.restoring = true;
      try {
        const result = await store.resumeSession(run.id, 'resume', message, attachments);
        return result.status === 'failed' ? 'failed' : 'sent';
      } finally {
        this.restoring = false;
      }
    }
    // Codex turns take the chosen skills along; they are chosen again for a later message.
    const skills = store.agent === 'codex' ? this.catalog.chosenRefs() : [];
    await store.sendMessage(message, attachments, skills);
    if (skills.length > 0) this.catalog.chosen = [];
    return 'sent';
  }

  private async startRun(message: string, attachments: AttachmentView[]): Promise<SendOutcome> {
    const store = this.store;
    const host = store.remoteHostName;
    if (host) {
      const hosts = await this.hostNames();
      if (hosts && !hosts.includes(host)) {
        store.chooseRemoteHost(null);
        toasts.show(t('chat_remoteHostGone'));
      }
    }
    let cwd = this.startFolder();
    if (!cwd) {
      if (store.remoteHostName) return 'need-folder';
      const chosen = await this.env.chooseFolder(t('chat_selectProjectFolder'));
      if (!chosen) return 'need-folder';
      setProjectFolder(chosen);
      cwd = chosen;
    }
    // A remembered folder may have gone since it was chosen.
    const refusal = await this.folderRefusal(cwd);
    if (refusal) {
      this.refuseFolder(refusal);
      return 'need-folder';
    }
    const result = await store.startSession(message, cwd, attachments);
    if (result.status !== 'success') return 'failed';
    this.env.navigate(chatHref(result.runId), true);
    return 'sent';
  }

  async interrupt(): Promise<void> {
    if (!this.store.running) return;
    try {
      await this.store.interrupt();
    } catch (err) {
      toasts.show(errorText(err), 'error');
    }
  }

  // ---- prompts ------------------------------------------------------------------------------------

  private markAnswered(requestId: string): void {
    this.answered = new Set([...this.answered, requestId]);
  }

  private unmarkAnswered(requestId: string): void {
    const next = new Set(this.answered);
    next.delete(requestId);
    this.answered = next;
  }

  private clearAttention(): void {
    const runId = this.store.currentRunId;
    if (runId && !this.store.waitingOnUser) attentionRegistry.clearRun(runId);
  }

  async respondPermission(tool: ToolInfo, choice: PermissionChoice, options: { denyMessage?: string; input?: unknown } = {}): Promise<boolean> {
    const runId = this.store.currentRunId;
    const requestId = tool.permission_request_id;
    if (!runId || !requestId) return false;
    const modeBefore = this.store.permissionMode;
    // Leaving plan mode takes effect when the plan tool ends; any other mode switch at once.
    const switchesNow = !!choice.mode && tool.tool_name !== 'ExitPlanMode';
    if (switchesNow) this.store.showSessionPermissionMode(choice.mode!);
    else if (choice.mode) this.store.setPendingPermissionModeOverride(choice.mode);
    if (choice.behavior === 'allow') this.store.resolvePermissionAllow(requestId);
    else this.store.resolvePermissionDeny(requestId);
    this.markAnswered(requestId);
    this.clearAttention();
    try {
      await api.respondPermission(permissionAnswer(runId, requestId, options.input ?? tool.input, choice, options.denyMessage));
      return true;
    } catch (err) {
      this.unmarkAnswered(requestId);
      if (switchesNow) this.store.showSessionPermissionMode(modeBefore);
      this.store.markInteractionResponseFailed(requestId, 'permission', errorText(err));
      toasts.show(errorText(err), 'error');
      return false;
    }
  }

  // Answers a question tool: as a permission (the input extended by the answers) when it came as one,
  // else through the store.
  async answerQuestion(tool: ToolInfo, questions: readonly Question[], choices: Record<string, QuestionChoice>): Promise<void> {
    if (tool.status === 'permission_prompt' && tool.permission_request_id && this.store.agent !== 'codex') {
      const allow: PermissionChoice = { id: 'answer', label: '', behavior: 'allow', permissions: null, tone: 'primary' };
      await this.respondPermission(tool, allow, { input: answeredQuestionInput(tool.input, questions, choices) });
      return;
    }
    let answer: QuestionAnswer;
    if (questions.length <= 1) answer = answerOf(choices[questions[0]?.id ?? '0'] ?? { selected: [], other: null });
    else {
      const byId: Record<string, string> = {};
      const byText: Record<string, string> = {};
      for (const q of questions) {
        const text = answerOf(choices[q.id] ?? { selected: [], other: null });
        byId[q.id] = text;
        byText[q.question] = text;
      }
      answer = { __askMulti: true, byId, byText };
    }
    try {
      await this.store.answerToolQuestion(tool.tool_use_id, answer);
      this.clearAttention();
    } catch (err) {
      toasts.show(errorText(err), 'error');
    }
  }

  async approvePlan(tool: ToolInfo, choice: PlanChoice, feedback = ''): Promise<void> {
    const setMode = (mode: string): PermissionChoice => ({
      id: `plan-${mode}`,
      label: '',
      behavior: 'allow',
      permissions: [{ type: 'setMode', mode, destination: 'session' }],
      mode,
      tone: 'primary'
    });
    switch (choice) {
      case 'keep-planning':
        await this.respondPermission(tool, { id: 'plan-keep', label: '', behavior: 'deny', permissions: null, tone: 'plain' }, { denyMessage: feedback.trim() || undefined });
        return;
      case 'manual':
        await this.respondPermission(tool, { id: 'plan-manual', label: '', behavior: 'allow', permissions: null, mode: 'default', tone: 'primary' });
        return;
      case 'auto-accept':
        await this.respondPermission(tool, setMode('acceptEdits'));
        return;
      case 'clear-context':
        await this.clearContextWithPlan(tool, setMode('acceptEdits'));
        return;
    }
  }

  // Approves the plan, then leaves this conversation for a new run that starts from the plan alone.
  private async clearContextWithPlan(tool: ToolInfo, choice: PermissionChoice): Promise<void> {
    const store = this.store;
    const run = store.run;
    if (!run) return;
    store.markClearContextPending();
    if (!(await this.respondPermission(tool, choice))) {
      store.clearClearContextPending();
      return;
    }
    for (let waited = 0; !store.pendingClearContextPlan && waited < PLAN_CAPTURE_WAIT_MS; waited += 100) await sleep(100);
    const plan = store.pendingClearContextPlan || rebuildPlan(store.timeline, tool)?.text || '';
    store.clearClearContextPending();
    await store.interrupt().catch((err) => log.warn(TAG, 'interrupt before hand-over failed', err));
    await api.stopSession(run.id).catch((err) => log.warn(TAG, 'stop before hand-over failed', err));
    const result = await store.startSession(t('chat_planHandoff', { plan }), run.cwd ?? this.startFolder() ?? '', [], 'acceptEdits');
    if (result.status === 'success') this.env.navigate(chatHref(result.runId), true);
  }

  async respondHook(hook: HookRecord, decision: 'allow' | 'deny'): Promise<void> {
    const runId = this.store.currentRunId;
    if (!runId || !hook.request_id) return;
    this.store.markHookResponding(hook.request_id);
    try {
      await api.respondHookCallback({ runId, requestId: hook.request_id, decision });
    } catch (err) {
      this.store.markInteractionResponseFailed(hook.request_id, 'hook', errorText(err));
      toasts.show(errorText(err), 'error');
    }
  }

  async respondElicitation(elicitation: PendingElicitation, action: 'accept' | 'decline', content?: Record<string, unknown>): Promise<void> {
    const runId = this.store.currentRunId;
    if (!runId) return;
    this.store.removeElicitation(elicitation.requestId);
    this.clearAttention();
    try {
      await api.respondElicitation({ runId, requestId: elicitation.requestId, action, content: action === 'accept' ? (content ?? {}) : null });
    } catch (err) {
      toasts.show(errorText(err), 'error');
    }
  }

  // Restarts the session with the tool allowed for it.
  async approveTool(toolName: string): Promise<void> {
    const runId = this.store.currentRunId;
    if (!runId) return;
    toasts.show(t('chat_restartingApproved'));
    try {
      await api.approveSessionTool(runId, toolName);
    } catch (err) {
      toasts.show(errorText(err), 'error');
    }
  }

  // ---- toolbar ------------------------------------------------------------------------------------

  async setPermissionMode(mode: string): Promise<void> {
    const store = this.store;
    const previous = store.permissionMode;
    store.choosePermissionMode(mode);
    const label = modeLabel(mode);
    const runId = store.currentRunId;
    const live = !!runId && store.sessionAlive && store.useStreamSession;
    try {
      if (store.agent === 'codex') await api.updateAgentSettings('codex', { permission_mode: settingOfMode(mode) });
      else await api.updateUserSettings({ permission_mode: settingOfMode(mode) });
    } catch (err) {
      store.choosePermissionMode(previous ?? 'default');
      this.pageError = t('chat_modeSwitchFailed', { mode: label, error: errorText(err) });
      toasts.show(t('chat_modeSaveFailed'), 'error');
      return;
    }
    if (store.agent !== 'codex') {
      api.updateAgentSettings('claude', { plan_mode: mode === 'plan' }).catch((err) => log.warn(TAG, 'plan_mode save failed', err));
    }
    if (!live) return;
    try {
      await sendPermissionMode(runId!, mode);
      if (store.agent !== 'codex') toasts.show(t('chat_modeSwitched', { mode: label }));
    } catch (err) {
      log.warn(TAG, 'live mode switch failed', err);
      if (store.agent !== 'codex') toasts.show(t('chat_modeNextMessage', { mode: label }));
    }
  }

  async setModel(model: string): Promise<void> {
    const store = this.store;
    store.chooseModel(model || null);
    const runId = store.currentRunId;
    const live = !!runId && store.sessionAlive && store.useStreamSession;
    if (runId && model) api.updateRunModel(runId, model).catch((err) => log.warn(TAG, 'update_run_model failed', err));
    if (store.agent === 'codex') {
      await api.updateAgentSettings('codex', { model: model || null }).catch((err) => log.warn(TAG, 'codex model save failed', err));
      if (live && model) await setSessionModel(runId!, model).catch((err) => log.warn(TAG, 'set_model failed', err));
      return;
    }
    if (store.platformId && store.platformId !== 'anthropic') return;
    if (live && model) {
      await setSessionModel(runId!, model).catch((err) => log.warn(TAG, 'model hot-switch failed, will use new model on next session', err));
    }
    await api.updateUserSettings({ default_model: model || null }).catch((err) => log.warn(TAG, 'default_model save failed', err));
  }

  // Where the next run goes (start screen only): this computer (null) or a configured host. Codex runs
  // on this computer only, so a host takes the next run to Claude.
  async chooseTarget(host: string | null): Promise<void> {
    const store = this.store;
    if (store.run) return;
    store.chooseRemoteHost(host);
    if (store.remoteHostName && store.agent === 'codex') await this.setAgent('claude');
  }

  // Switches the agent of the next run (start screen only): its settings decide the permission mode.
  // Codex is not offered for a remote host (the server refuses such a run).
  async setAgent(agent: 'claude' | 'codex'): Promise<void> {
    const store = this.store;
    if (store.run) return;
    if (agent === 'codex' && store.remoteHostName) return;
    store.chooseAgent(agent);
    // A notice about Codex's login is about Codex only.
    if (this.codexNotice !== null && this.pageError === this.codexNotice) this.pageError = null;
    this.codexNotice = null;
    let agentSettings: AgentSettings | null = null;
    let settings: UserSettings | null = null;
    try {
      [agentSettings, settings] = await Promise.all([api.getAgentSettings(agent), api.getUserSettings()]);
    } catch (err) {
      log.warn(TAG, 'settings for the agent unavailable', err);
    }
    if (store.agent !== agent) return;
    if (agent === 'codex' && agentSettings?.effort) {
      api.updateAgentSettings(agent, { effort: null }).catch((err) => log.warn(TAG, 'stale effort not cleared', err));
    }
    const mode = storedPermissionMode(settings, agentSettings);
    if (mode) store.choosePermissionMode(mode);
    if (agent !== 'codex') return;
    // A provider managed by the app signs Codex in with its own key: the CLI's login is not needed.
    const providerManaged = !!settings?.codex_provider;
    try {
      const auth = (await api.checkCodexAuth()) as { installed?: boolean; logged_in?: boolean } | null;
      // The user may have chosen another agent, or started a run, while the check ran.
      if (store.agent !== 'codex' || store.run) return;
      let notice: string | null = null;
      if (auth?.installed === false) notice = t('chat_codexNotFound');
      else if (auth?.logged_in === false && !providerManaged) notice = t('chat_codexNotLoggedIn');
      if (notice !== null) this.pageError = this.codexNotice = notice;
    } catch (err) {
      log.warn(TAG, 'codex login state unknown', err);
    }
  }

  // The effort as kept: Codex in its agent settings (else "medium"), Claude in the CLI settings.
  async loadEffort(): Promise<void> {
    const agent = this.store.agent;
    try {
      if (agent === 'codex') {
        const settings = (await api.getAgentSettings('codex')) as { effort?: unknown } | null;
        this.effort = typeof settings?.effort === 'string' ? settings.effort : 'medium';
      } else {
        const config = (await api.getCliConfig()) as { effortLevel?: unknown } | null;
        this.effort = typeof config?.effortLevel === 'string' ? config.effortLevel : null;
      }
    } catch (err) {
      log.warn(TAG, 'effort unavailable', err);
    }
  }

  async setEffort(level: string | null): Promise<void> {
    const store = this.store;
    const previous = this.effort;
    this.effort = level;
    const runId = store.currentRunId;
    try {
      if (store.agent === 'codex') {
        await api.updateAgentSettings('codex', { effort: level });
        if (runId && store.sessionAlive && level) await sendEffort(runId, level).catch((err) => log.warn(TAG, 'set_effort failed', err));
      } else await api.updateCliConfig({ effortLevel: level });
    } catch (err) {
      this.effort = previous;
      toasts.show(errorText(err), 'error');
    }
  }

  async renameRun(name: string): Promise<void> {
    const runId = this.store.currentRunId;
    const trimmed = name.trim();
    if (!runId || trimmed === '') return;
    try {
      await api.renameRun(runId, trimmed);
      this.store.setRunName(trimmed);
      raiseWindowEvent(WINDOW_EVENTS.runsChanged);
    } catch (err) {
      toasts.show(errorText(err), 'error');
    }
  }
}
