// The session operations of the session store: start a run with its first message, send the next
// ones, interrupt, stop, resume, continue or fork a finished run, attach to a live session, and answer
// a question tool. Each re-checks after every await that a newer load did not overtake it.
import * as api from '$lib/api/commands';
import { interruptSession, steerSession } from '$lib/api/control';
import type { AgentSettings, RunMeta, UserSettings, WireAttachment } from '$lib/api/types';
import { raiseWindowEvent, WINDOW_EVENTS } from '$lib/browser/window-events';
import { log } from '$lib/debug/log';
import { t } from '$lib/i18n/index.svelte';
import { getTransport } from '$lib/transport';
import { Cancelled, errorText } from './cancel';
import { agentCapabilities, phaseForStatus, useStreamSession } from './derived';
import { withFolderTrust } from './folder-trust';
import { loadHistory } from './history-load';
import { storedPermissionMode } from './permission-mode';
import type { SessionStore } from './store.svelte';
import { allTools } from './timeline';
import { initialSessionState, type AttachmentView } from './types';

const TAG = 'session';
export const STOP_INTERRUPT_GRACE_MS = 500;

export type StartResult = { status: 'success'; runId: string } | { status: 'cancelled' };
export type SendResult = { status: 'success' } | { status: 'cancelled' };
export type ResumeResult = { status: 'success'; runId: string } | { status: 'cancelled' } | { status: 'failed' };
export type ResumeMode = 'resume' | 'continue' | 'fork';

// An answer of the question tool: one text, or the multi-question form.
export type QuestionAnswer = string | { __askMulti: true; byId?: Record<string, string>; byText?: Record<string, string> };

// A start that may first ask about the run's folder's own agent configuration.
function trusting<T>(store: SessionStore, runId: string, start: () => Promise<T>): Promise<T> {
  return withFolderTrust(start, (question) => store.askFolderTrust(question), (trust) => api.answerFolderTrust(runId, trust));
}

function toWire(attachments: readonly AttachmentView[] | undefined): WireAttachment[] | null {
  if (!attachments || attachments.length === 0) return null;
  return attachments.map((a) => ({ content_base64: a.contentBase64 ?? '', media_type: a.type, filename: a.name }));
}

async function subscribeLive(store: SessionStore, runId: string, lastSeq = 0): Promise<void> {
  store.middleware.subscribeCurrent(runId, store);
  try {
    await getTransport().subscribeRun(runId, lastSeq, 'live');
  } catch (err) {
    log.warn(TAG, 'live subscription failed', runId, err);
  }
}

async function readSettings(agent: string): Promise<{ settings: UserSettings; agentSettings: AgentSettings | null }> {
  const settings = await api.getUserSettings();
  let agentSettings: AgentSettings | null = null;
  try {
    agentSettings = await api.getAgentSettings(agent);
  } catch (err) {
    log.warn(TAG, 'agent settings unavailable', err);
  }
  return { settings, agentSettings };
}

// Shows, before the first message, the mode the next session will start in when nobody chose one.
export async function adoptStoredPermissionMode(store: SessionStore): Promise<void> {
  if (store.run || store.permissionModeSetByUser) return;
  const agent = store.agent;
  const { settings, agentSettings } = await readSettings(agent);
  if (store.run || store.permissionModeSetByUser || store.agent !== agent) return;
  store.patch({ permissionMode: storedPermissionMode(settings, agentSettings) });
}

// Starts a new run with its first message.
export async function startSession(
  store: SessionStore,
  prompt: string,
  cwd: string,
  attachments: AttachmentView[],
  permissionModeOverride: string | null | undefined
): Promise<StartResult> {
  const generation = store.generations.now;
  const check = () => store.generations.check(generation);
  // A new run: nothing of a run shown before stays, only the choices made for this one.
  const s = store.snapshot();
  store.beginRun(null);
  store.commit({
    ...initialSessionState(),
    phase: 'spawning',
    agent: s.agent,
    model: s.model,
    remoteHostName: s.remoteHostName,
    permissionMode: s.permissionMode,
    permissionModeSetByUser: s.permissionModeSetByUser
  });
  try {
    const { settings, agentSettings } = await readSettings(store.agent);
    check();
    const agent = store.agent;
    const authMode = settings.auth_mode ?? 'cli';
    const platformId = authMode === 'api' ? (settings.active_platform_id ?? 'anthropic') : null;
    // The mode a new session starts in: the explicit override; else the user's choice; else the stored one.
    const mode =
      permissionModeOverride || (store.permissionModeSetByUser ? store.permissionMode : storedPermissionMode(settings, agentSettings));
    const claudeStream = useStreamSession({ run: null, agent });
    const executionPath = agent === 'codex' ? null : claudeStream ? 'session_actor' : 'pipe_exec';
    const model = store.model ?? settings.default_model ?? null;
    const run = await api.startRun({
      prompt,
      cwd,
      agent,
      model: claudeStream ? model : null,
      remoteHostName: store.remoteHostName,
      platformId,
      executionPath
    });
    check();
    // The server decides how a Codex run talks to its agent: a live app-server session takes the first
    // message when it starts, like a Claude session.
    const stream = useStreamSession({ run, agent });
    store.beginRun(run.id);
    store.patch({ run, authMode, platformId, permissionMode: mode ?? store.permissionMode });
    raiseWindowEvent(WINDOW_EVENTS.runsChanged);
    if (stream) {
      store.showOptimisticUser(prompt, attachments);
      await subscribeLive(store, run.id);
      check();
      await trusting(store, run.id, () => api.startSession({
        runId: run.id,
        mode: null,
        sessionId: null,
        initialMessage: prompt,
        attachments: toWire(attachments),
        platformId,
        permissionModeOverride: mode
      }));
      check();
      store.timers.startSpawn(run.id);
      if (!store.isKnownSlashCommand(prompt)) store.timers.startResponse(run.id);
    } else if (agentCapabilities(agent).busEvents) {
      const entry = store.showOptimisticUser(prompt, attachments);
      await subscribeLive(store, run.id);
      check();
      store.patch({ phase: 'running', timelineDisplay: true });
      await trusting(store, run.id, () => api.sendChatMessage({ runId: run.id, message: prompt, attachments: toWire(attachments), model, clientUuid: entry.id }));
    } else {
      store.patch({ phase: 'running' });
      await trusting(store, run.id, () => api.sendChatMessage({ runId: run.id, message: prompt, attachments: toWire(attachments), model }));
    }
    check();
    return { status: 'success', runId: run.id };
  } catch (err) {
    if (err instanceof Cancelled || !store.generations.current(generation)) return { status: 'cancelled' };
    // A run that could not start stays in History as failed; the start screen keeps its error and its
    // choices, and its next message starts a new run rather than this one again.
    store.beginRun(null);
    store.patch({ run: null, error: errorText(err), phase: 'failed' });
    throw err;
  }
}

// Sends a message to the shown run, the way its state allows.
export async function sendMessage(
  store: SessionStore,
  text: string,
  attachments: AttachmentView[],
  skills: Array<{ name: string; path: string }>
): Promise<SendResult> {
  const runId = store.currentRunId;
  const run = store.run;
  if (!runId || !run) throw new Error(t('session_ended'));
  const generation = store.generations.now;
  const check = () => store.generations.check(generation);
  const codex = store.agent === 'codex';
  const stream = store.useStreamSession;
  const alive = store.sessionAlive;
  try {
    if (codex && stream && alive && store.phase === 'running' && attachments.length === 0 && skills.length === 0) {
      // Mid-turn steering of a Codex turn.
      store.showOptimisticUser(text);
      await steerSession(runId, text);
      check();
      store.timers.clearResponseError();
      return { status: 'success' };
    }
    if (stream && alive) {
      // The session takes a message during a turn (one waiting on the user, say) and starts it after.
      store.showOptimisticUser(text, attachments, store.phase === 'running');
      await api.sendSessionMessage({ runId, message: text, attachments: toWire(attachments), skills });
      check();
      store.timers.clearResponseError();
      if (!store.isKnownSlashCommand(text)) store.timers.startResponse(runId);
      return { status: 'success' };
    }
    // A run made with a conversation to resume whose session never started: a fork.
    const unstarted = !codex && run.status === 'pending' && !!run.session_id;
    if ((codex || unstarted) && stream) {
      // The Codex session ended: start it again with this message. A fork's first message starts its
      // session on the branched conversation.
      store.showOptimisticUser(text, attachments);
      store.patch({ phase: 'spawning', run: { ...run, status: 'running' }, error: null });
      await subscribeLive(store, runId, store.guards.lastSeq);
      check();
      await trusting(store, runId, () => api.startSession({
        runId,
        mode: unstarted ? 'resume' : null,
        sessionId: run.session_id ?? null,
        initialMessage: text,
        attachments: toWire(attachments),
        platformId: store.platformId
      }));
      check();
      store.timers.startSpawn(runId);
      if (unstarted && !store.isKnownSlashCommand(text)) store.timers.startResponse(runId);
      return { status: 'success' };
    }
    if (stream) throw new Error(t('session_ended'));
    const timelineRun = store.chatTimelineDisplay || (codex && !!run.conversation_ref);
    const entry = timelineRun ? store.showOptimisticUser(text, attachments) : null;
    if (codex && run.conversation_ref) await subscribeLive(store, runId, store.guards.lastSeq);
    check();
    store.patch({ phase: 'running', error: null });
    await trusting(store, runId, () => api.sendChatMessage({
      runId,
      message: text,
      attachments: toWire(attachments),
      model: store.model,
      clientUuid: entry?.id ?? null
    }));
    check();
    return { status: 'success' };
  } catch (err) {
    if (err instanceof Cancelled || !store.generations.current(generation)) return { status: 'cancelled' };
    store.patch({ error: errorText(err) });
    throw err;
  }
}

function markStopped(store: SessionStore): void {
  store.patch({ phase: 'stopped', run: store.run ? { ...store.run, status: 'stopped' } : null });
}

export async function interrupt(store: SessionStore): Promise<void> {
  const runId = store.currentRunId;
  if (!runId) return;
  if (store.phase === 'running' && !store.useStreamSession) {
    markStopped(store);
    return;
  }
  store.patch({ interruptRequested: true });
  try {
    await interruptSession(runId);
  } catch (err) {
    log.warn(TAG, 'interrupt failed; stopping', err);
    await api.stopSession(runId).catch((e) => log.warn(TAG, 'stop_session failed', e));
    markStopped(store);
  }
}

export async function stop(store: SessionStore): Promise<void> {
  // A start still waiting on the question about its folder ends with it.
  store.answerFolderTrust('cancel');
  const runId = store.currentRunId;
  if (!runId) return;
  store.stopInProgress = true;
  try {
    if (store.useStreamSession && store.sessionAlive) {
      if (store.phase === 'running') {
        store.patch({ interruptRequested: true });
        await interruptSession(runId).catch((err) => log.warn(TAG, 'interrupt before stop failed', err));
        await new Promise<void>((resolve) => setTimeout(resolve, STOP_INTERRUPT_GRACE_MS));
      }
      await api.stopSession(runId).catch((err) => log.warn(TAG, 'stop_session failed', err));
    } else {
      await api.stopRun(runId).catch((err) => log.warn(TAG, 'stop_run failed', err));
    }
    if (store.currentRunId === runId) markStopped(store);
  } finally {
    store.stopInProgress = false;
  }
}

// Shows a run's history for a session that starts on it: the log after the checkpoint is replayed,
// and live events follow from there.
async function showRunForSession(store: SessionStore, run: RunMeta, generation: number): Promise<void> {
  const middleware = store.middleware;
  middleware.subscribeCurrent(run.id, store);
  store.adoptRun(run);
  store.clearContent();
  let lastSeq = 0;
  if (run.execution_path === 'session_actor') {
    const token = middleware.beginHistoryLoad(run.id, store);
    try {
      lastSeq = await loadHistory(store, run.id, generation, { catchUp: true, replay: true });
    } catch (err) {
      middleware.cancelHistoryLoad(run.id, store, token);
      throw err;
    }
    middleware.finishHistoryLoad(run.id, store, token, lastSeq);
  }
  await getTransport()
    .subscribeRun(run.id, lastSeq, 'live')
    .catch((err) => log.warn(TAG, 'live subscription failed', run.id, err));
  store.generations.check(generation);
  if (run.agent !== 'codex' && run.model) store.patch({ model: run.model });
}

// Continues a finished run: "resume" or "continue" start a session on it, "fork" makes a new run
// on a branch of its conversation (the page then sends the message there). One at a time.
export async function resumeSession(
  store: SessionStore,
  runId: string,
  mode: ResumeMode,
  message: string | undefined,
  attachments: AttachmentView[]
): Promise<ResumeResult> {
  if (store.resumeActive) return { status: 'cancelled' };
  store.resumeActive = true;
  const generation = store.generations.now;
  const check = () => store.generations.check(generation);
  try {
    let run = await api.getRun(runId);
    check();
    const active = (r: RunMeta) => r.status === 'running' || r.status === 'idle' || r.status === 'pending';
    if (active(run) && mode !== 'fork') {
      await api.stopRun(runId).catch((err) => log.warn(TAG, 'stop_run before resume failed', err));
      run = await api.getRun(runId);
      check();
      if (active(run)) throw new Error(t('session_stillRunning'));
    }
    if (mode !== 'continue' && mode !== 'fork' && !run.session_id) throw new Error(t('session_noSessionIdResume'));
    if (mode === 'fork') {
      store.middleware.subscribeCurrent('', store);
      const newRunId = await api.forkSession(runId);
      check();
      const forked = await api.getRun(newRunId);
      check();
      await showRunForSession(store, forked, generation);
      store.patch({ phase: phaseForStatus(forked.status), error: null });
      raiseWindowEvent(WINDOW_EVENTS.runsChanged);
      return { status: 'success', runId: newRunId };
    }
    await showRunForSession(store, run, generation);
    if (message) store.showOptimisticUser(message, attachments);
    store.patch({ phase: 'spawning', error: null });
    await trusting(store, runId, () => api.startSession({
      runId,
      mode,
      sessionId: run.session_id ?? null,
      initialMessage: message ?? null,
      attachments: toWire(attachments),
      platformId: run.platform_id ?? null
    }));
    check();
    store.timers.startSpawn(runId);
    if (message && !store.isKnownSlashCommand(message)) store.timers.startResponse(runId);
    return { status: 'success', runId };
  } catch (err) {
    if (err instanceof Cancelled || !store.generations.current(generation)) return { status: 'cancelled' };
    log.warn(TAG, 'resume failed', runId, err);
    store.patch({ error: errorText(err), phase: 'failed' });
    return { status: 'failed' };
  } finally {
    store.resumeActive = false;
  }
}

// Attaches a live stream session to an existing run by resuming its CLI session.
export async function connectSession(store: SessionStore, runId: string, sessionId?: string): Promise<void> {
  const generation = store.generations.now;
  const check = () => store.generations.check(generation);
  const run = store.run?.id === runId ? store.run : await api.getRun(runId);
  check();
  const id = sessionId ?? run.session_id ?? null;
  if (!id) {
    store.patch({ error: t('session_noSessionIdConnect') });
    throw new Error(t('session_noSessionIdConnect'));
  }
  if (store.currentRunId !== runId) store.adoptRun(run);
  await subscribeLive(store, runId, store.guards.lastSeq);
  check();
  store.patch({ phase: 'spawning', error: null });
  try {
    await trusting(store, runId, () => api.startSession({ runId, mode: 'resume', sessionId: id, initialMessage: null, platformId: run.platform_id ?? null }));
    check();
    store.timers.startSpawn(runId);
  } catch (err) {
    if (err instanceof Cancelled || !store.generations.current(generation)) return;
    store.patch({ error: errorText(err), phase: 'failed' });
    throw err;
  }
}

function answerText(answer: QuestionAnswer): string {
  if (typeof answer === 'object' && answer && answer.__askMulti && answer.byText) {
    return Object.entries(answer.byText)
      .map(([question, reply]) => `${question}: ${reply}`)
      .join('\n');
  }
  return typeof answer === 'string' ? answer : JSON.stringify(answer);
}

// Answers a question tool: through the user-input answer for Codex, else as the next message.
export async function answerToolQuestion(store: SessionStore, toolUseId: string, answer: QuestionAnswer): Promise<void> {
  const runId = store.currentRunId;
  const tool = allTools(store.timeline).find((x) => x.tool_use_id === toolUseId);
  if (!runId || !tool) return;
  const text = answerText(answer);
  const resolve = () =>
    store.updateTools((x) => (x.tool_use_id === toolUseId ? { ...x, status: 'success', output: { answer: text } } : x));
  if (store.agent === 'codex') {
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
      if (!message.includes('[interaction:not_started]')) store.markInteractionResponseFailed(requestId, 'user_input', message);
      throw err;
    }
    return;
  }
  resolve();
  if (store.sessionAlive) await api.sendSessionMessage({ runId, message: text, skills: [] });
}
