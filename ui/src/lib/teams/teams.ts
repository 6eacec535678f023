// The agent teams as the native side reads them from the Claude CLI's files, the task board's columns
// and the labels of the structured messages that members send each other. No I/O here.

export interface TeamSummary {
  name: string;
  description?: string | null;
  member_count: number;
  task_count: number;
  created_at: number;
}

export interface TeamMember {
  agentId: string;
  name: string;
  agentType?: string | null;
  model?: string | null;
  color?: string | null;
  planModeRequired?: boolean | null;
  joinedAt?: number | null;
  cwd?: string | null;
  backendType?: string | null;
  prompt?: string | null;
  isActive?: boolean | null;
}

export interface TeamConfig {
  name: string;
  description?: string | null;
  createdAt?: number | null;
  leadAgentId?: string | null;
  members?: TeamMember[] | null;
}

export interface TeamTask {
  id: string;
  subject: string;
  description?: string | null;
  activeForm?: string | null;
  owner?: string | null;
  status?: string | null;
  blocks?: string[] | null;
  blockedBy?: string[] | null;
}

export interface InboxMessage {
  from?: string | null;
  text: string;
  summary?: string | null;
  timestamp: string;
  color?: string | null;
  read?: boolean | null;
}

export interface TaskColumns {
  inProgress: TeamTask[];
  pending: TeamTask[];
  completed: TeamTask[];
}

// Tasks by status; an unknown or missing status counts as pending.
export function taskColumns(tasks: readonly TeamTask[]): TaskColumns {
  const out: TaskColumns = { inProgress: [], pending: [], completed: [] };
  for (const task of tasks) {
    if (task.status === 'in_progress') out.inProgress.push(task);
    else if (task.status === 'completed') out.completed.push(task);
    else out.pending.push(task);
  }
  return out;
}

// A structured message's label: the message key and its parameters, or null for plain text.
export interface MessageLabel {
  key: string;
  params?: Record<string, string>;
}

function text(v: unknown): string | null {
  if (typeof v === 'string' && v !== '') return v;
  if (typeof v === 'number') return String(v);
  return null;
}

export function structuredLabel(message: Pick<InboxMessage, 'text'>): MessageLabel | null {
  const raw = message.text.trim();
  if (!raw.startsWith('{')) return null;
  let body: Record<string, unknown>;
  try {
    const parsed = JSON.parse(raw);
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
    body = parsed as Record<string, unknown>;
  } catch {
    return null;
  }
  const id = text(body.taskId) ?? text(body.task_id) ?? text(body.id) ?? '?';
  switch (body.type) {
    case 'task_completed':
      return { key: 'teams_msg_completed', params: { id } };
    case 'task_assignment':
      return { key: 'teams_msg_assigned', params: { id } };
    case 'shutdown_request':
      return { key: 'teams_msg_shutdownRequest' };
    case 'shutdown_approved':
    case 'shutdown_response':
      if (body.approve === false || body.approved === false) return { key: 'teams_msg_shutdownRejected' };
      return { key: 'teams_msg_shutdown' };
    case 'teammate_terminated':
      return { key: 'teams_msg_shutdown' };
    case 'shutdown_rejected':
      return { key: 'teams_msg_shutdownRejected' };
    case 'plan_approval_request':
      return { key: 'teams_msg_planApproval' };
    case 'plan_approval_response':
      return { key: body.approved === false || body.approve === false ? 'teams_msg_planRejected' : 'teams_msg_planApproved' };
    case 'permission_request':
      return { key: 'teams_msg_permission', params: { tool: text(body.tool_name) ?? text(body.toolName) ?? text(body.tool) ?? '?' } };
    case 'mode_set_request':
    case 'mode_set':
      return { key: 'teams_msg_mode', params: { mode: text(body.mode) ?? '?' } };
    case 'idle_notification':
      return { key: 'teams_msg_idle' };
    default:
      return null;
  }
}

// Newest first by the timestamp text, the order the native side sorts by.
export function newestFirst(messages: readonly InboxMessage[]): InboxMessage[] {
  return [...messages].sort((a, b) => (a.timestamp < b.timestamp ? 1 : a.timestamp > b.timestamp ? -1 : 0));
}

// A member's join time: the files keep milliseconds since the epoch.
export function joinedDate(member: TeamMember): Date | null {
  return typeof member.joinedAt === 'number' && member.joinedAt > 0 ? new Date(member.joinedAt) : null;
}

// The message's instant for a relative time: an RFC 3339 text or epoch milliseconds as digits.
export function messageTime(message: InboxMessage): number {
  if (/^\d+$/.test(message.timestamp)) return Number(message.timestamp);
  return Date.parse(message.timestamp);
}
