// Agent definition files (Markdown with a front matter) and the editor's form: writing a form as a
// file, reading a file back into the form, and the checks of both.

export const AGENT_MODELS = ['inherit', 'best', 'fable', 'sonnet', 'opus', 'haiku'] as const;
export const AGENT_PERMISSION_MODES = ['default', 'acceptEdits', 'dontAsk', 'bypassPermissions', 'plan'] as const;
export const AGENT_EFFORTS = ['low', 'medium', 'high'] as const;
export const BUILT_IN_AGENTS = ['explore', 'plan', 'general-purpose', 'claude-code-guide', 'statusline-setup'] as const;
const NAME_PATTERN = /^[a-z0-9][a-z0-9-]{0,63}$/;
export const DESCRIPTION_MAX = 500;
export const UNNAMED_AGENT = 'new-agent';

export interface AgentForm {
  name: string;
  description: string;
  model: string;
  tools: string[];
  disallowedTools: string[];
  permissionMode: string;
  maxTurns: number | null;
  effort: string;
  memory: string;
  background: boolean;
  isolation: string;
  initialPrompt: string;
  systemPrompt: string;
}

export const EMPTY_AGENT: AgentForm = {
  name: '',
  description: '',
  model: 'inherit',
  tools: [],
  disallowedTools: [],
  permissionMode: 'default',
  maxTurns: null,
  effort: '',
  memory: '',
  background: false,
  isolation: '',
  initialPrompt: '',
  systemPrompt: ''
};

// A value that YAML would read otherwise is written in double quotes.
export function yamlValue(value: string): string {
  if (/[:#"']/.test(value) || /^\s|\s$/.test(value)) return `"${value.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
  return value;
}

export function formToFile(form: AgentForm): string {
  const lines = ['---', `name: ${yamlValue(form.name)}`, `description: ${yamlValue(form.description)}`];
  if (form.model && form.model !== 'inherit') lines.push(`model: ${yamlValue(form.model)}`);
  for (const [key, list] of [
    ['tools', form.tools],
    ['disallowedTools', form.disallowedTools]
  ] as const) {
    if (list.length === 0) continue;
    lines.push(`${key}:`);
    for (const tool of list) lines.push(`  - ${yamlValue(tool)}`);
  }
  if (form.permissionMode && form.permissionMode !== 'default') lines.push(`permissionMode: ${form.permissionMode}`);
  if (form.maxTurns !== null && form.maxTurns > 0) lines.push(`maxTurns: ${form.maxTurns}`);
  if (form.effort) lines.push(`effort: ${form.effort}`);
  if (form.memory) lines.push(`memory: ${yamlValue(form.memory)}`);
  if (form.background) lines.push('background: true');
  if (form.isolation === 'worktree') lines.push('isolation: worktree');
  if (form.initialPrompt) lines.push(`initialPrompt: ${yamlValue(form.initialPrompt)}`);
  lines.push('---', '', form.systemPrompt.trim(), '');
  return lines.join('\n');
}

function unquote(raw: string): string {
  const v = raw.trim();
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) return v.slice(1, -1).replace(/\\(["\\])/g, '$1');
  if (v.length >= 2 && v.startsWith("'") && v.endsWith("'")) return v.slice(1, -1).replace(/''/g, "'");
  return v;
}

function splitFile(text: string): { front: string[]; body: string } | null {
  const lines = text.replace(/\r\n/g, '\n').split('\n');
  if (lines[0]?.trim() !== '---') return null;
  const end = lines.findIndex((l, i) => i > 0 && l.trim() === '---');
  if (end < 0) return null;
  const bodyLines = lines.slice(end + 1);
  while (bodyLines.length > 0 && bodyLines[0].trim() === '') bodyLines.shift();
  return { front: lines.slice(1, end), body: bodyLines.join('\n') };
}

// The form for a file. Without a front matter (or without its closing line) the whole text is the
// system prompt.
export function fileToForm(text: string): AgentForm {
  const parts = splitFile(text);
  if (!parts) return { ...EMPTY_AGENT, tools: [], disallowedTools: [], systemPrompt: text.trim() };
  const form: AgentForm = { ...EMPTY_AGENT, tools: [], disallowedTools: [], systemPrompt: parts.body.trim() };
  let list: string[] | null = null;
  for (const line of parts.front) {
    const item = /^\s+-\s*(.*)$/.exec(line);
    if (item && list) {
      list.push(unquote(item[1]));
      continue;
    }
    const pair = /^([A-Za-z]+):\s*(.*)$/.exec(line);
    if (!pair) continue;
    const [, key, rawValue] = pair;
    const value = unquote(rawValue);
    list = null;
    switch (key) {
      case 'tools':
      case 'disallowedTools': {
        const target = key === 'tools' ? form.tools : form.disallowedTools;
        if (value === '') list = target;
        else target.push(...value.replace(/^\[|\]$/g, '').split(',').map((s) => unquote(s)).filter((s) => s !== ''));
        break;
      }
      case 'maxTurns':
        form.maxTurns = /^\d+$/.test(value) ? Number(value) : null;
        break;
      case 'background':
        form.background = value === 'true';
        break;
      case 'name':
      case 'description':
      case 'model':
      case 'permissionMode':
      case 'effort':
      case 'memory':
      case 'isolation':
      case 'initialPrompt':
        form[key] = value;
        break;
    }
  }
  return form;
}

export type AgentErrors = Partial<Record<'name' | 'description' | 'model' | 'permissionMode' | 'maxTurns' | 'effort' | 'tools', string>>;

export function nameError(name: string): string | null {
  if (name.trim() === '') return 'Name is required';
  if (!NAME_PATTERN.test(name)) return 'Must match [a-z0-9][a-z0-9-]{0,63}';
  if ((BUILT_IN_AGENTS as readonly string[]).includes(name)) return 'Conflicts with a built-in agent';
  return null;
}

export function validateForm(form: AgentForm): AgentErrors {
  const errors: AgentErrors = {};
  const name = nameError(form.name);
  if (name) errors.name = name;
  if (form.description.trim() === '') errors.description = 'Description is required';
  else if (form.description.length > DESCRIPTION_MAX) errors.description = 'Description too long (max 500 characters)';
  if (form.model && !(AGENT_MODELS as readonly string[]).includes(form.model)) errors.model = `Invalid model: ${form.model}`;
  if (form.permissionMode && !(AGENT_PERMISSION_MODES as readonly string[]).includes(form.permissionMode))
    errors.permissionMode = `Invalid permission mode: ${form.permissionMode}`;
  if (form.maxTurns !== null && (!Number.isInteger(form.maxTurns) || form.maxTurns <= 0)) errors.maxTurns = 'Must be a positive integer';
  if (form.effort && !(AGENT_EFFORTS as readonly string[]).includes(form.effort)) errors.effort = 'Must be low, medium, or high';
  if ([...form.tools, ...form.disallowedTools].some((t) => t.trim() === '')) errors.tools = 'Tool name cannot be empty';
  return errors;
}

// The source editor's check before saving: the front matter must be there and closed, and its name
// (when given) well formed and not a built-in one.
export function sourceError(text: string): string | null {
  const lines = text.replace(/\r\n/g, '\n').split('\n');
  if (lines[0]?.trim() !== '---') return 'No frontmatter found (missing --- delimiters)';
  if (!splitFile(text)) return 'Unclosed frontmatter (missing closing ---)';
  const name = fileToForm(text).name;
  if (name !== '') {
    if (!NAME_PATTERN.test(name)) return `${name} has invalid format (expected lowercase, numbers, hyphens)`;
    if ((BUILT_IN_AGENTS as readonly string[]).includes(name)) return 'Conflicts with a built-in agent';
  }
  return null;
}

// The file name a source-mode file is saved under.
export function sourceFileName(text: string): string {
  return fileToForm(text).name || UNNAMED_AGENT;
}

export type AgentGroup = 'builtIn' | 'custom' | 'plugin';

// Where the agents page lists an agent. Personal and project files are the user's own even when they
// cannot be changed here (a name made by hand is shown read-only among them); the other read-only
// entries come from plugins or the Codex configuration.
export function agentGroup(agent: { source: string; readonly: boolean; agent?: string }): AgentGroup {
  if (agent.source === 'codex_builtin' || agent.source === 'built-in') return 'builtIn';
  if (!agent.readonly) return 'custom';
  const ownFile = agent.agent !== 'codex' && (agent.source === 'user' || agent.source === 'project');
  return ownFile ? 'custom' : 'plugin';
}
