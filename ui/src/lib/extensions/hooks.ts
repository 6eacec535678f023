// The agents' hook configurations as the hooks editor sees them: groups (an optional matcher and a
// list of handlers) under each event, for Claude (`hooks` of its settings.json) and Codex (hooks.json).

export const CLAUDE_HOOK_EVENTS = [
  'PreToolUse', 'PostToolUse', 'Notification', 'Stop', 'SubagentStop', 'SubagentTool', 'SubagentStart',
  'SessionStart', 'SessionEnd', 'PermissionRequest', 'Setup', 'ConfigChange', 'TeammateIdle', 'TaskCompleted',
  'WorktreeCreate', 'WorktreeRemove', 'InstructionsLoaded', 'Elicitation', 'ElicitationResult', 'PreCompact',
  'PostCompact', 'StopFailure', 'TaskCreated', 'CwdChanged', 'FileChanged', 'PermissionDenied', 'MessageDisplay'
] as const;

export const CODEX_HOOK_EVENTS = [
  'PreToolUse', 'PermissionRequest', 'PostToolUse', 'PreCompact', 'PostCompact', 'SessionStart',
  'UserPromptSubmit', 'SubagentStart', 'SubagentStop', 'Stop'
] as const;

export type HookAgent = 'claude' | 'codex';
export type HandlerType = 'command' | 'prompt' | 'mcp_tool';

export interface HookHandler {
  type: HandlerType;
  command: string;
  prompt: string;
  model: string;
  server: string;
  tool: string;
  // The tool input as JSON text; its strings may hold "${path}" references into the hook input.
  input: string;
  async: boolean;
  once: boolean;
  condition: string;
  statusMessage: string;
  timeout: number | null;
}

export interface HookGroup {
  matcher: string;
  handlers: HookHandler[];
}

export type HooksByEvent = Record<string, HookGroup[]>;

export const EMPTY_HANDLER: HookHandler = {
  type: 'command',
  command: '',
  prompt: '',
  model: '',
  server: '',
  tool: '',
  input: '',
  async: false,
  once: false,
  condition: '',
  statusMessage: '',
  timeout: null
};

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function readHandler(raw: unknown): HookHandler {
  const h = (raw ?? {}) as Record<string, unknown>;
  const type: HandlerType = h.type === 'prompt' ? 'prompt' : h.type === 'mcp_tool' ? 'mcp_tool' : 'command';
  return {
    type,
    command: str(h.command),
    prompt: str(h.prompt),
    model: str(h.model),
    server: str(h.server),
    tool: str(h.tool),
    input: h.input === undefined ? '' : JSON.stringify(h.input, null, 2),
    async: h.async === true,
    once: h.once === true,
    condition: str(h.condition),
    statusMessage: str(h.statusMessage),
    timeout: num(h.timeout) ?? num(h.timeoutSec)
  };
}

// The hooks object of a file as groups by event; anything not in that form is skipped.
export function readHooks(raw: unknown): HooksByEvent {
  const out: HooksByEvent = {};
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return out;
  for (const [event, groups] of Object.entries(raw as Record<string, unknown>)) {
    if (!Array.isArray(groups)) continue;
    out[event] = groups
      .filter((g) => g !== null && typeof g === 'object')
      .map((g) => {
        const group = g as Record<string, unknown>;
        return { matcher: str(group.matcher), handlers: Array.isArray(group.hooks) ? group.hooks.map(readHandler) : [] };
      });
  }
  return out;
}

function writeHandler(h: HookHandler): Record<string, unknown> {
  const out: Record<string, unknown> = { type: h.type };
  if (h.type === 'command') out.command = h.command;
  if (h.type === 'prompt') {
    out.prompt = h.prompt;
    if (h.model.trim()) out.model = h.model.trim();
  }
  if (h.type === 'mcp_tool') {
    out.server = h.server;
    out.tool = h.tool;
    if (h.input.trim()) out.input = JSON.parse(h.input);
  }
  if (h.async) out.async = true;
  if (h.once) out.once = true;
  if (h.condition.trim()) out.condition = h.condition.trim();
  if (h.statusMessage.trim()) out.statusMessage = h.statusMessage.trim();
  if (h.timeout !== null && h.timeout > 0) out.timeout = h.timeout;
  return out;
}

// The whole hooks object to save; events left without groups disappear. Throws on a tool input that
// is not JSON (checked by `handlerError` first).
export function writeHooks(hooks: HooksByEvent): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [event, groups] of Object.entries(hooks)) {
    if (groups.length === 0) continue;
    out[event] = groups.map((g) => ({
      ...(g.matcher.trim() ? { matcher: g.matcher.trim() } : {}),
      hooks: g.handlers.map(writeHandler)
    }));
  }
  return out;
}

export type HandlerError = 'command' | 'prompt' | 'tool' | 'input' | null;

export function handlerError(h: HookHandler): HandlerError {
  if (h.type === 'command' && !h.command.trim()) return 'command';
  if (h.type === 'prompt' && !h.prompt.trim()) return 'prompt';
  if (h.type === 'mcp_tool') {
    if (!h.server.trim() || !h.tool.trim()) return 'tool';
    if (h.input.trim()) {
      try {
        JSON.parse(h.input);
      } catch {
        return 'input';
      }
    }
  }
  return null;
}

// Adds (index null), replaces or (group null) removes one group of one event, returning a new object.
export function withGroup(hooks: HooksByEvent, event: string, index: number | null, group: HookGroup | null): HooksByEvent {
  const groups = [...(hooks[event] ?? [])];
  if (index === null) {
    if (group) groups.push(group);
  } else if (group) groups[index] = group;
  else groups.splice(index, 1);
  return { ...hooks, [event]: groups };
}

export interface MergedEntry {
  agent: HookAgent;
  index: number;
  group: HookGroup;
}

// Both agents' groups shown together by event: the known events in the agents' order first, then
// any other event a file holds.
export function mergedView(claude: HooksByEvent, codex: HooksByEvent): { event: string; entries: MergedEntry[] }[] {
  const order: string[] = [...CLAUDE_HOOK_EVENTS];
  for (const e of [...CODEX_HOOK_EVENTS, ...Object.keys(claude), ...Object.keys(codex)]) if (!order.includes(e)) order.push(e);
  const out: { event: string; entries: MergedEntry[] }[] = [];
  for (const event of order) {
    const entries: MergedEntry[] = [
      ...(claude[event] ?? []).map((group, index) => ({ agent: 'claude' as const, index, group })),
      ...(codex[event] ?? []).map((group, index) => ({ agent: 'codex' as const, index, group }))
    ];
    if (entries.length > 0) out.push({ event, entries });
  }
  return out;
}

// What the editor offers on a group of either agent. Hooks run commands on this computer, so a browser
// adds or changes none (the server refuses it); deleting one runs nothing new, so a browser may.
export function groupActions(desktop: boolean): { edit: boolean; remove: boolean } {
  return { edit: desktop, remove: true };
}
