// Which runs wait on the user (a permission or elicitation prompt, or an unanswered question), for
// the sidebar's markers. Fed by every bus event, whether or not the run is shown.
import type { BusEvent } from '$lib/api/types';

export interface AttentionFlags {
  permission: boolean;
  ask: boolean;
}

type Change = Partial<AttentionFlags>;

// How one event changes a run's flags (nothing when it says nothing about them).
export function attentionChange(e: BusEvent): Change | null {
  switch (e.type) {
    case 'permission_prompt':
    case 'elicitation_prompt':
      return { permission: true };
    case 'tool_end':
      return e.tool_name === 'AskUserQuestion' && e.status === 'error' ? { ask: true } : null;
    case 'permission_denied':
      return e.tool_name === 'AskUserQuestion' ? { permission: false, ask: false } : { permission: false };
    case 'control_cancelled':
    case 'interaction_response_started':
    case 'interaction_response_failed':
    case 'interaction_resolved':
      return { permission: false };
    case 'user_message':
      return { ask: false };
    case 'run_state':
      switch (e.state) {
        case 'spawning':
        case 'idle':
          return { permission: false };
        case 'running':
          return { ask: false };
        case 'stopped':
        case 'completed':
        case 'failed':
          return { permission: false, ask: false };
        default:
          return null;
      }
    default:
      return null;
  }
}

export class AttentionRegistry {
  entries = $state.raw<Record<string, AttentionFlags>>({});

  apply(e: BusEvent): void {
    const runId = e.run_id;
    if (typeof runId !== 'string' || runId === '') return;
    const change = attentionChange(e);
    if (!change) return;
    const current = this.entries[runId] ?? { permission: false, ask: false };
    const next = { ...current, ...change };
    if (next.permission === current.permission && next.ask === current.ask && this.entries[runId]) return;
    const entries = { ...this.entries };
    if (next.permission || next.ask) entries[runId] = next;
    else if (runId in entries) delete entries[runId];
    else return;
    this.entries = entries;
  }

  needsAttention(runId: string): boolean {
    const flags = this.entries[runId];
    return !!flags && (flags.permission || flags.ask);
  }

  // The user answered what the run waited for.
  clearRun(runId: string): void {
    if (!(runId in this.entries)) return;
    const entries = { ...this.entries };
    delete entries[runId];
    this.entries = entries;
  }

  clear(): void {
    this.entries = {};
  }
}

export const attentionRegistry = new AttentionRegistry();
