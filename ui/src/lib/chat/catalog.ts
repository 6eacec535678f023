// What the composer offers besides the built-in commands: the project's command files, the agent's
// skills and its agent definitions, read for the project folder, and the skills a live Codex session
// reports. Replies are read defensively: a record without a name (or a skill without a path) is left out.
import type { SkillRef } from '$lib/api/types';

export interface SkillChoice extends SkillRef {
  description: string;
}

export interface MenuCommand {
  name: string;
  description: string;
}

const record = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

function skillOf(v: unknown): SkillChoice | null {
  if (!record(v) || typeof v.name !== 'string' || v.name === '' || typeof v.path !== 'string' || v.path === '') return null;
  return { name: v.name, path: v.path, description: text(v.description) };
}

// `SkillInfo` records; only those the agent will load when `enabledOnly` (the Codex listing marks the
// ones its configuration switched off).
export function skillsOf(reply: unknown, enabledOnly = false): SkillChoice[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter((s) => !enabledOnly || (record(s) && s.enabled !== false)).map(skillOf).filter((s): s is SkillChoice => s !== null);
}

// The "skills_list" control's reply: {data: [{skills: [...]}, ...]}, one entry per working folder.
export function sessionSkillsOf(reply: unknown): SkillChoice[] {
  const data = record(reply) && Array.isArray(reply.data) ? reply.data : [];
  return data.flatMap((entry) => skillsOf(record(entry) ? entry.skills : null, true));
}

// `list_project_commands` and `list_agents` replies: records with a name and a description.
export function namedOf(reply: unknown): MenuCommand[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((c): c is Record<string, unknown> => record(c) && typeof c.name === 'string' && c.name !== '')
    .map((c) => ({ name: c.name as string, description: text(c.description) }));
}

// Two skill lists as one, each file once (the first list's record wins).
export function mergeSkills(first: readonly SkillChoice[], second: readonly SkillChoice[]): SkillChoice[] {
  const seen = new Set<string>();
  return [...first, ...second].filter((s) => !seen.has(s.path) && !!seen.add(s.path));
}

export type MenuSource = 'builtin' | 'session' | 'project' | 'skill';

export interface MenuItem {
  name: string;
  hint: string;
  description: string;
  source: MenuSource;
  // The skill a menu entry stands for (so that a Codex skill is chosen rather than typed).
  skill?: SkillChoice;
}

// The composer's "/" menu for the word typed so far: the built-ins, then the session's own commands, the
// project's commands and the skills, each name once (the first source keeps it), those that start with
// the word (case ignored), at most `limit`. A built-in the session also lists is described as the
// session describes it, since the agent knows its own command better; the page still handles it.
export function commandMenu(
  word: string,
  sources: {
    builtins: readonly { name: string; hint: string; description: string }[];
    session: readonly MenuCommand[];
    project: readonly MenuCommand[];
    skills: readonly SkillChoice[];
  },
  limit = 8
): MenuItem[] {
  const seen = new Set<string>();
  const items: MenuItem[] = [];
  const add = (item: MenuItem) => {
    if (seen.has(item.name)) return;
    seen.add(item.name);
    items.push(item);
  };
  const described = new Map(sources.session.filter((c) => c.description !== '').map((c) => [c.name, c.description]));
  for (const c of sources.builtins) add({ ...c, description: described.get(c.name) ?? c.description, source: 'builtin' });
  for (const c of sources.session) add({ name: c.name, hint: '', description: c.description, source: 'session' });
  for (const c of sources.project) add({ name: c.name, hint: '', description: c.description, source: 'project' });
  for (const s of sources.skills) add({ name: s.name, hint: '', description: s.description, source: 'skill', skill: s });
  const prefix = word.toLowerCase();
  return items.filter((i) => i.name.toLowerCase().startsWith(prefix)).slice(0, limit);
}
