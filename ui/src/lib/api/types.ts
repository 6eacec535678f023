// The shapes of the native replies that the interface reads. Only the members it reads are named;
// the native side may send more.

export type AgentName = 'claude' | 'codex' | (string & {});

export type RunStatus = 'pending' | 'running' | 'idle' | 'completed' | 'failed' | 'stopped';

export interface ConversationRef {
  kind: string;
  id: string;
}

export interface RunMeta {
  id: string;
  prompt?: string;
  cwd?: string;
  agent?: AgentName;
  status?: RunStatus | string;
  started_at?: string;
  last_activity_at?: string;
  message_count?: number;
  model?: string | null;
  name?: string | null;
  session_id?: string | null;
  conversation_ref?: ConversationRef | null;
  // The mode a permission answer switched the run's session to; its next process starts in it.
  permission_mode?: string | null;
  execution_path?: 'session_actor' | 'pipe_exec' | string | null;
  source?: string | null;
  auth_mode?: string | null;
  remote_host_name?: string | null;
  platform_id?: string | null;
  parent_run_id?: string | null;
  result_subtype?: string | null;
  error_message?: string | null;
}

// One bus event as the interface receives it: the variant's members under snake_case keys (plus
// `permissionMode` and `apiKeySource`), with `_seq` when stored and `ts` when read back from the log.
export interface BusEvent {
  type: string;
  run_id?: string;
  _seq?: number;
  ts?: string;
  [member: string]: unknown;
}

export interface BusEventsPage {
  events: BusEvent[];
  lastSeq: number;
  hasMore: boolean;
  nextOffset: number;
}

export interface HistoryContent {
  preview?: string;
  truncated?: boolean;
  contentId?: string;
  [member: string]: unknown;
}

export interface HistoryEntry {
  kind: 'user' | 'assistant' | 'tool' | 'command_output' | 'placeholder' | string;
  id: string;
  anchorId?: string;
  ts?: string | number;
  content?: HistoryContent | string | null;
  attachments?: unknown[];
  cliUuid?: string | null;
  thinking?: HistoryContent | string | null;
  model?: string | null;
  toolUseId?: string;
  toolName?: string;
  status?: string;
  input?: unknown;
  output?: unknown;
  toolUseResult?: unknown;
  durationMs?: number | null;
  inputContent?: HistoryContent | null;
  outputContent?: HistoryContent | null;
  resultContent?: HistoryContent | null;
  subHistoryId?: string | null;
}

export interface HistorySummary {
  generationId: string;
  pageCount: number;
  lastSeq: number;
  sourceSize: number;
  totalTurns?: number;
  totalEntries?: number;
  stateEvents?: BusEvent[];
}

export interface HistoryPage {
  generationId: string;
  entries: HistoryEntry[];
  pageCursor: string | number | null;
  previousCursor?: string | null;
  hasMore: boolean;
}

export interface CliInfo {
  models: unknown[];
  commands: unknown[];
  current_model: string | null;
}

export interface CodexModelChoice {
  value: string;
  displayName: string;
  description: string;
  supportsEffort: boolean;
  supportedEffortLevels: string[];
}

export interface CodexModels {
  models: CodexModelChoice[];
  defaultModel: string | null;
}

export interface AgentSettings {
  no_session_persistence?: boolean;
  plan_mode?: boolean;
  permission_mode?: string | null;
  effort?: string | null;
  model?: string | null;
  add_dirs?: string[];
  [member: string]: unknown;
}

export interface PlatformCredential {
  platform_id: string;
  name?: string;
  base_url?: string;
  models?: string[];
  [member: string]: unknown;
}

export interface UserSettings {
  default_agent?: string;
  default_model?: string | null;
  auth_mode?: 'cli' | 'api' | string;
  permission_mode?: string | null;
  active_platform_id?: string | null;
  platform_credentials?: PlatformCredential[];
  ui_zoom?: number;
  [member: string]: unknown;
}

// An attachment as the session commands take it.
export interface WireAttachment {
  content_base64: string;
  media_type: string;
  filename: string;
}

export interface SkillRef {
  name: string;
  path: string;
}
