// The built-in slash commands as the composer meets them: which one a typed word names for the run's
// agent (aliases included), what the page answers for a command of the other agent, the loop's
// arguments, the help table, and the quick actions above the composer.
import { BUILTIN_COMMANDS, slashCommandName, type BuiltinCommand } from '$lib/session/slash-commands';
import type { SessionCommand } from '$lib/session/types';
import { t } from '$lib/i18n/index.svelte';

export type Agent = 'claude' | 'codex';

// Help groups and argument hints of the built-in commands.
type HelpGroup = 'session' | 'coding' | 'config' | 'help';
const HELP_GROUP: Record<string, HelpGroup> = {
  model: 'config', config: 'config', stats: 'session', copy: 'session', plan: 'coding', rename: 'session',
  status: 'session', help: 'help', doctor: 'help', diff: 'coding', todos: 'coding', tasks: 'coding',
  'add-dir': 'config', fast: 'config', rewind: 'session', compact: 'session', goal: 'coding', clear: 'session',
  permissions: 'config', plugin: 'config', mcp: 'config', agents: 'config', hooks: 'config', skills: 'config',
  resume: 'session', theme: 'config', feedback: 'help', agent: 'coding', review: 'coding', btw: 'session',
  init: 'coding', memory: 'config', login: 'config', logout: 'config', stickers: 'help', keybindings: 'config',
  preview: 'coding', ralph: 'coding', 'cancel-ralph': 'coding'
};

export const ARGUMENT_HINTS: Record<string, string> = {
  plan: '[instructions]',
  rename: '[name]',
  tasks: '[task_id]',
  fast: '[on|off]',
  btw: '<question>',
  preview: '[url]',
  ralph: '<prompt> [--max-iterations N] [--completion-promise TEXT]'
};

function offeredTo(command: BuiltinCommand, agent: Agent): boolean {
  if (command.agent && command.agent !== agent) return false;
  return command.excludedAgent !== agent;
}

function names(command: BuiltinCommand, agent: Agent): string[] {
  return [command.name, ...command.aliases, ...(agent === 'codex' ? (command.codexAliases ?? []) : [])];
}

export type SlashResolution =
  // A command the page handles: its canonical name and the text after the word.
  | { kind: 'builtin'; name: string; args: string }
  // A built-in command of the other agent: the page refuses it with this text.
  | { kind: 'refused'; message: string }
  // Anything else goes to the agent as typed.
  | { kind: 'agent' };

export function agentDisplayName(agent: Agent): string {
  return agent === 'codex' ? t('slash_agent_codex') : t('slash_agent_claude');
}

// What a typed text is for this agent. A built-in of the other agent is refused unless the session
// itself offers a command of that name (Claude's own "/compact", for one); before the session listed
// its commands nothing is refused, since it may well have it.
export function resolveSlash(
  text: string,
  agent: Agent,
  sessionCommands: readonly SessionCommand[] = [],
  commandsKnown = true
): SlashResolution {
  const word = slashCommandName(text);
  if (word === null) return { kind: 'agent' };
  const args = text.trim().slice(word.length + 1).trim();
  const own = BUILTIN_COMMANDS.find((c) => offeredTo(c, agent) && names(c, agent).includes(word));
  if (own) return { kind: 'builtin', name: own.name, args };
  if (!commandsKnown || sessionCommands.some((c) => c.name === word || c.aliases.includes(word))) return { kind: 'agent' };
  const other: Agent = agent === 'codex' ? 'claude' : 'codex';
  const foreign = BUILTIN_COMMANDS.find((c) => !offeredTo(c, agent) && names(c, other).includes(word));
  if (!foreign) return { kind: 'agent' };
  if (foreign.name === 'ralph' || foreign.name === 'cancel-ralph') return { kind: 'refused', message: t('slash_ralphCodex') };
  return { kind: 'refused', message: t('slash_notSupported', { command: word, agent: agentDisplayName(agent) }) };
}

// The built-in commands of an agent, for the composer's menu.
export function builtinMenu(agent: Agent): Array<{ name: string; hint: string; aliases: string[] }> {
  return BUILTIN_COMMANDS.filter((c) => offeredTo(c, agent)).map((c) => ({
    name: c.name,
    hint: ARGUMENT_HINTS[c.name] ?? '',
    aliases: names(c, agent).slice(1)
  }));
}

const QUICK_ACTIONS: Record<Agent, string[]> = {
  claude: ['compact', 'copy', 'model', 'context', 'cost', 'clear'],
  codex: ['compact', 'copy', 'diff', 'status', 'stats']
};

// The quick actions above the composer: those of the agent that the command menu holds.
export function quickActions(agent: Agent, menu: ReadonlySet<string>): string[] {
  return QUICK_ACTIONS[agent].filter((name) => menu.has(name));
}

// ---- the repeat loop -----------------------------------------------------------------------------------

export interface LoopArguments {
  prompt: string;
  maxIterations: number;
  completionPromise: string | null;
}

// "--max-iterations" takes the next word (0 when it is not a number); "--completion-promise" takes
// every word up to the next "--" word; the other words, in order, are the prompt.
export function parseLoopArguments(args: string): LoopArguments {
  const words = args.split(/\s+/).filter((w) => w !== '');
  const prompt: string[] = [];
  let maxIterations = 0;
  let promise: string[] | null = null;
  for (let i = 0; i < words.length; i++) {
    const word = words[i];
    if (word === '--max-iterations') {
      const n = Number.parseInt(words[i + 1] ?? '', 10);
      maxIterations = Number.isFinite(n) && n >= 0 ? n : 0;
      i += 1;
    } else if (word === '--completion-promise') {
      promise = [];
      while (i + 1 < words.length && !words[i + 1].startsWith('--')) promise.push(words[++i]);
    } else prompt.push(word);
  }
  const completionPromise = promise && promise.length > 0 ? promise.join(' ') : null;
  return { prompt: prompt.join(' '), maxIterations, completionPromise };
}

export function loopStartedText(loop: LoopArguments): string {
  return t('slash_ralphStarted', {
    max: loop.maxIterations === 0 ? t('slash_ralphUnlimited') : String(loop.maxIterations),
    promise: loop.completionPromise ?? t('slash_ralphNone')
  });
}

// ---- help ------------------------------------------------------------------------------------------------

export interface HelpEntry {
  name: string;
  description: string;
  hint?: string;
  aliases?: string[];
  // Set for skills; everything else is grouped by name.
  skill?: boolean;
}

const GROUP_ORDER = ['session', 'coding', 'config', 'help', 'skills', 'other'] as const;

function cell(text: string): string {
  return text.replace(/\|/g, '\\|').replace(/\n/g, ' ');
}

// The command list as Markdown tables, one per group that has commands.
export function helpMarkdown(entries: readonly HelpEntry[]): string {
  const groups = new Map<string, HelpEntry[]>();
  for (const e of entries) {
    const group = e.skill ? 'skills' : (HELP_GROUP[e.name] ?? 'other');
    groups.set(group, [...(groups.get(group) ?? []), e]);
  }
  const parts: string[] = [];
  for (const group of GROUP_ORDER) {
    const list = groups.get(group);
    if (!list) continue;
    parts.push(`### ${t(`slash_group_${group}`)}\n\n| ${t('slash_helpCommand')} | ${t('slash_helpDescription')} |\n|---|---|`);
    for (const e of [...list].sort((a, b) => a.name.localeCompare(b.name))) {
      const aliases = e.aliases && e.aliases.length > 0 ? ` (${e.aliases.map((a) => `/${a}`).join(', ')})` : '';
      const hint = e.hint ? ` ${e.hint}` : '';
      parts[parts.length - 1] += `\n| \`/${cell(e.name + hint)}\`${cell(aliases)} | ${cell(e.description)} |`;
    }
  }
  return parts.join('\n\n');
}

// ---- small answers -----------------------------------------------------------------------------------

export function copiedText(text: string): string {
  return t('slash_copied', { chars: text.length, lines: text.split('\n').length });
}

// The fast-mode switch: the new value, or the text that answers without a change.
export function fastModeChange(arg: string, current: boolean): { value: boolean } | { message: string } {
  const word = arg.trim().toLowerCase();
  if (word === '') return { value: !current };
  if (word !== 'on' && word !== 'off') return { message: t('slash_fastUsage') };
  const wanted = word === 'on';
  if (wanted === current) return { message: wanted ? t('slash_fastAlreadyOn') : t('slash_fastAlreadyOff') };
  return { value: wanted };
}

export interface TodoItem {
  content?: string;
  status?: string;
}

export function todosMarkdown(todos: readonly TodoItem[]): string {
  if (todos.length === 0) return t('slash_noTodos');
  return todos.map((todo) => `- [${todo.status === 'completed' ? 'x' : ' '}] ${todo.content ?? ''}${todo.status === 'in_progress' ? ' ⏳' : ''}`).join('\n');
}

// A diff with the old and new line numbers in front of each line.
export function numberedDiff(diff: string): string {
  let oldLine = 0;
  let newLine = 0;
  const out: string[] = [];
  for (const line of diff.split('\n')) {
    const hunk = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
    if (hunk) {
      oldLine = Number(hunk[1]);
      newLine = Number(hunk[2]);
      out.push(line);
    } else if (oldLine === 0 && newLine === 0) out.push(line);
    else if (line.startsWith('+')) out.push(`${''.padStart(5)} ${String(newLine++).padStart(5)} ${line}`);
    else if (line.startsWith('-')) out.push(`${String(oldLine++).padStart(5)} ${''.padStart(5)} ${line}`);
    else if (line.startsWith('\\')) out.push(line);
    else if (line.startsWith('diff ')) {
      oldLine = 0;
      newLine = 0;
      out.push(line);
    } else out.push(`${String(oldLine++).padStart(5)} ${String(newLine++).padStart(5)} ${line}`);
  }
  return out.join('\n');
}
