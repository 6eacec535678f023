// The agents' own configuration as the "CLI Config" tab shows it: the Claude CLI's `settings.json`
// keys and the Codex CLI's `config.toml` keys, with their defaults, and how a stored value reads.

export type FieldType = 'boolean' | 'enum' | 'string';

export interface ConfigField {
  key: string;
  type: FieldType;
  group?: 'behaviour' | 'appearance' | 'advanced';
  // Shown when the key is absent; undefined = no default.
  fallback?: boolean | string;
  values?: readonly string[];
}

const bool = (key: string, group: ConfigField['group'], fallback: boolean): ConfigField => ({ key, type: 'boolean', group, fallback });
const choice = (key: string, group: ConfigField['group'] | undefined, values: readonly string[], fallback?: string): ConfigField => ({
  key,
  type: 'enum',
  group,
  values,
  fallback
});
const text = (key: string, group?: ConfigField['group']): ConfigField => ({ key, type: 'string', group });

export const CLAUDE_FIELDS: readonly ConfigField[] = [
  bool('thinkingEnabled', 'behaviour', true),
  bool('fastMode', 'behaviour', false),
  bool('autoCompactEnabled', 'behaviour', true),
  bool('fileCheckpointingEnabled', 'behaviour', true),
  bool('respectGitignore', 'behaviour', true),
  bool('verbose', 'behaviour', false),
  choice('defaultPermissionMode', 'behaviour', ['default', 'plan', 'acceptEdits', 'bypassPermissions']),
  choice('teammateMode', 'behaviour', ['auto', 'always', 'never'], 'auto'),
  choice('theme', 'appearance', ['dark', 'light', 'light-high-contrast'], 'dark'),
  bool('prefersReducedMotion', 'appearance', false),
  text('language', 'appearance'),
  text('outputStyle', 'appearance'),
  bool('autoConnectIde', 'advanced', false),
  bool('promptSuggestionsEnabled', 'advanced', true),
  bool('spinnerTipsEnabled', 'advanced', true),
  bool('codeDiffFooterEnabled', 'advanced', true),
  bool('prStatusFooterEnabled', 'advanced', true),
  choice('autoUpdatesChannel', 'advanced', ['latest', 'stable']),
  choice('preferredNotifChannel', 'advanced', ['auto', 'iterm2', 'terminal_bell'], 'auto')
];

export const CODEX_FIELDS: readonly ConfigField[] = [
  text('model'),
  choice('model_reasoning_effort', undefined, ['none', 'minimal', 'low', 'medium', 'high', 'xhigh'], 'medium'),
  choice('model_reasoning_summary', undefined, ['none', 'auto', 'concise', 'detailed'], 'auto'),
  choice('model_verbosity', undefined, ['low', 'medium', 'high'], 'medium'),
  text('personality'),
  choice('approval_policy', undefined, ['on-request', 'untrusted', 'on-failure', 'never'], 'on-request'),
  choice('sandbox_mode', undefined, ['read-only', 'workspace-write', 'danger-full-access'], 'read-only'),
  choice('web_search', undefined, ['disabled', 'cached', 'live'], 'disabled')
];

export type FieldView =
  | { kind: 'value'; value: boolean | string | null; unrecognized: boolean }
  | { kind: 'table' };

// How a stored value shows: tables cannot be edited here; an enum value outside the known ones is
// kept and marked; a missing key shows its default.
export function viewValue(field: ConfigField, stored: unknown): FieldView {
  if (stored !== null && typeof stored === 'object') return { kind: 'table' };
  if (stored === undefined || stored === null) return { kind: 'value', value: field.fallback ?? null, unrecognized: false };
  if (field.type === 'boolean') return { kind: 'value', value: stored === true, unrecognized: typeof stored !== 'boolean' };
  const value = String(stored);
  const unrecognized = field.type === 'enum' && !(field.values ?? []).includes(value);
  return { kind: 'value', value, unrecognized };
}

// The patch for a change: an empty choice or text removes the key.
export function fieldPatch(field: ConfigField, value: boolean | string): Record<string, unknown> {
  if (typeof value === 'string' && value.trim() === '') return { [field.key]: null };
  return { [field.key]: typeof value === 'string' ? value.trim() : value };
}

export function isProjectOverride(project: Record<string, unknown> | null | undefined, key: string): boolean {
  return !!project && Object.prototype.hasOwnProperty.call(project, key) && project[key] !== undefined;
}

// The silence time-out in minutes: empty is null (the default), otherwise a non-negative integer;
// anything else is refused.
export function parseTimeoutMinutes(text: string): { value: number | null } | null {
  const trimmed = text.trim();
  if (trimmed === '') return { value: null };
  if (!/^\d+$/.test(trimmed)) return null;
  return { value: Number(trimmed) };
}

// Codex per-session flags kept in the agent settings of "codex".
export const CODEX_REASONING_EFFORTS = ['', 'none', 'minimal', 'low', 'medium', 'high', 'xhigh'] as const;
