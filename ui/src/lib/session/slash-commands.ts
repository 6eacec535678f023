// The slash commands the chat page handles itself, and whether a typed text is a known command (which
// decides, among other things, whether a reply is waited for with the response timer).
import type { SessionCommand } from './types';

export interface BuiltinCommand {
  name: string;
  aliases: string[];
  // Aliases that only Codex runs accept.
  codexAliases?: string[];
  // Only for this agent; all agents when absent.
  agent?: 'claude' | 'codex';
  // Not offered to this agent.
  excludedAgent?: 'claude' | 'codex';
}

export const BUILTIN_COMMANDS: readonly BuiltinCommand[] = [
  { name: 'model', aliases: ['m'] },
  { name: 'config', aliases: [] },
  { name: 'stats', aliases: ['usage'] },
  { name: 'copy', aliases: [] },
  { name: 'plan', aliases: [] },
  { name: 'rename', aliases: [] },
  { name: 'status', aliases: ['info'] },
  { name: 'help', aliases: ['h', '?'] },
  { name: 'doctor', aliases: [] },
  { name: 'diff', aliases: [] },
  { name: 'todos', aliases: ['todo'] },
  { name: 'tasks', aliases: [] },
  { name: 'add-dir', aliases: [], agent: 'claude' },
  { name: 'fast', aliases: [], agent: 'claude' },
  { name: 'rewind', aliases: ['undo'] },
  { name: 'compact', aliases: [], agent: 'codex' },
  { name: 'goal', aliases: [], agent: 'codex' },
  { name: 'clear', aliases: ['new'], codexAliases: ['exit', 'quit'] },
  { name: 'permissions', aliases: [], agent: 'claude' },
  { name: 'plugin', aliases: ['plugins'] },
  { name: 'mcp', aliases: [] },
  { name: 'agents', aliases: [] },
  { name: 'hooks', aliases: [] },
  { name: 'skills', aliases: [] },
  { name: 'resume', aliases: [] },
  { name: 'theme', aliases: [] },
  { name: 'feedback', aliases: [] },
  { name: 'agent', aliases: [], agent: 'codex' },
  { name: 'review', aliases: [], agent: 'codex' },
  { name: 'btw', aliases: [], codexAliases: ['side'] },
  { name: 'init', aliases: [], agent: 'codex' },
  { name: 'memory', aliases: ['memories'] },
  { name: 'login', aliases: [], agent: 'codex' },
  { name: 'logout', aliases: [], agent: 'codex' },
  { name: 'stickers', aliases: ['sticker'] },
  { name: 'keybindings', aliases: ['keymap'] },
  { name: 'preview', aliases: [] },
  { name: 'ralph', aliases: ['ralph-loop'], excludedAgent: 'codex' },
  { name: 'cancel-ralph', aliases: ['stop-ralph'], agent: 'claude' }
];

// Names and aliases of the built-in commands that an agent's runs accept.
export function builtinCommandNames(agent: string): Set<string> {
  const names = new Set<string>();
  for (const c of BUILTIN_COMMANDS) {
    if (c.agent && c.agent !== agent) continue;
    if (c.excludedAgent === agent) continue;
    names.add(c.name);
    for (const a of c.aliases) names.add(a);
    if (agent === 'codex') for (const a of c.codexAliases ?? []) names.add(a);
  }
  return names;
}

// The command word of a text that starts with "/" and a word, else null.
export function slashCommandName(text: string): string | null {
  const match = /^\/([^\s/]+)/.exec(text.trim());
  return match ? match[1] : null;
}

export interface SlashContext {
  agent: string;
  skills: readonly string[];
  sessionCommands: readonly SessionCommand[];
  // Whether any command list is known yet (the session reported its commands or skills).
  commandsKnown: boolean;
}

// A text names a known command: for Codex runs a built-in one; otherwise a skill, or a command (or
// alias) of the session. Before any command list is known every "/word" counts as known.
export function isKnownSlashCommand(text: string, ctx: SlashContext): boolean {
  const name = slashCommandName(text);
  if (name === null) return false;
  if (ctx.agent === 'codex') return builtinCommandNames('codex').has(name);
  if (!ctx.commandsKnown) return true;
  if (ctx.skills.includes(name)) return true;
  return ctx.sessionCommands.some((c) => c.name === name || c.aliases.includes(name));
}
