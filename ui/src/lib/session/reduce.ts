// The reduction of a run's bus events into the session state. Events are reduced into a working copy
// (`Draft`, handlers/draft.ts) that the store commits at once; nothing here calls a command or touches
// storage: such consequences are collected as effects, which the store runs after a live commit and
// drops on replay. The handlers live by family under handlers/; this table says which event goes where.
import { t } from '$lib/i18n/index.svelte';
import { log } from '$lib/debug/log';
import type { BusEvent } from '$lib/api/types';
import { updateAllTools, type Draft, type Handler, type ReduceOptions } from './handlers/draft';
import {
  authStatus,
  codexAgentInfo,
  codexMcpStatus,
  codexTurnDiff,
  goalUpdate,
  repeatLoopComplete,
  repeatLoopIteration,
  repeatLoopStarted,
  runState,
  sessionInit,
  systemStatus
} from './handlers/lifecycle';
import { commandOutput, messageComplete, raw, streamDelta, userMessage } from './handlers/messages';
import {
  codexHookRun,
  controlCancelled,
  elicitationPrompt,
  hookHandler,
  interaction,
  permissionDenied,
  permissionPrompt
} from './handlers/permissions';
import {
  filesPersisted,
  taskNotification,
  toolEnd,
  toolInputDelta,
  toolOutputDelta,
  toolProgress,
  toolStart,
  toolUseSummary
} from './handlers/tools';
import { compactBoundary, rateLimit, usageUpdate } from './handlers/usage';

export {
  Draft,
  DraftIdSet,
  SUB_STREAM_PREFIX,
  type DraftGuards,
  type Effect,
  type ReduceOptions,
  type ReductionGuards
} from './handlers/draft';

const TAG = 'bus';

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
  auth_status: authStatus,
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
