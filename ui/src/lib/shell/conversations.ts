// The sidebar's "Chats": runs grouped by their normalised folder, and inside a folder by agent session,
// so that a conversation resumed over several runs is listed once.
import type { RunMeta } from '../api/types';
import { normalizeFolderPath } from '../prefs/paths';
import { runTitle } from './runs';

export const UNCATEGORIZED = 'uncategorized';

export interface Conversation {
  // "s:" + session id, or "r:" + run id for a run without a session.
  key: string;
  // Newest first by start time; the first one is the run a click opens.
  runs: RunMeta[];
  title: string;
  messageCount: number;
  lastActivity: string;
}

export interface FolderGroup {
  // "cwd:" + folder, or "uncategorized".
  key: string;
  // The normalised folder; "" for the runs without one.
  path: string;
  conversations: Conversation[];
  lastActivity: string;
}

export interface GroupingInput {
  runs: readonly RunMeta[];
  // The current project: listed even before its first chat.
  current: string | null;
  removed: readonly string[];
}

export function folderKey(path: string): string {
  return path ? `cwd:${path}` : UNCATEGORIZED;
}

function activity(run: RunMeta): string {
  return run.last_activity_at || run.started_at || '';
}

// Times come from several writers (the program's events, the CLIs' transcripts, imports) with or
// without fractions and in other offsets than "Z": compared as instants, not as texts.
function instant(text: string): number {
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? -Infinity : ms;
}

function newestFirst(a: string, b: string): number {
  const [x, y] = [instant(a), instant(b)];
  if (x !== y) return x < y ? 1 : -1;
  return a < b ? 1 : a > b ? -1 : 0;
}

function conversationOf(key: string, runs: RunMeta[]): Conversation {
  runs.sort((a, b) => newestFirst(a.started_at ?? '', b.started_at ?? ''));
  const named = (runs[0].name ?? '').trim();
  const oldestPrompt = runTitle(runs[runs.length - 1]);
  let lastActivity = '';
  let messageCount = 0;
  for (const r of runs) {
    const at = activity(r);
    if (lastActivity === '' || newestFirst(at, lastActivity) < 0) lastActivity = at;
    messageCount += r.message_count ?? 0;
  }
  return {
    key,
    runs,
    title: named || oldestPrompt,
    messageCount,
    lastActivity
  };
}

// Whether any run of the conversation is among the favourites (kept apart from the grouping, which
// then does not run again when the favourites load).
export function isFavorite(c: Conversation, favoriteRunIds: ReadonlySet<string>): boolean {
  return c.runs.some((r) => favoriteRunIds.has(r.id));
}

// Folders newest first ("uncategorized" last), each with its conversations newest first. Removed
// folders are left out even when they hold runs. A folder without runs is listed only while it is the
// current project: every folder once chosen on the start screen would otherwise stay as an empty group.
export function groupConversations(input: GroupingInput): FolderGroup[] {
  const removed = new Set(input.removed.map(normalizeFolderPath));
  const current = normalizeFolderPath(input.current ?? '');
  const folders = new Map<string, Map<string, RunMeta[]>>();
  // Thousands of runs share a few folders: each spelling is normalised once.
  const normalised = new Map<string, string>();
  for (const run of input.runs) {
    const cwd = run.cwd ?? '';
    let path = normalised.get(cwd);
    if (path === undefined) normalised.set(cwd, (path = normalizeFolderPath(cwd)));
    if (path && removed.has(path)) continue;
    let sessions = folders.get(path);
    if (!sessions) folders.set(path, (sessions = new Map()));
    const key = run.session_id ? `s:${run.session_id}` : `r:${run.id}`;
    const list = sessions.get(key);
    if (list) list.push(run);
    else sessions.set(key, [run]);
  }
  if (current && !removed.has(current) && !folders.has(current)) folders.set(current, new Map());

  const groups: FolderGroup[] = [];
  for (const [path, sessions] of folders) {
    const conversations = [...sessions].map(([key, runs]) => conversationOf(key, runs));
    conversations.sort((a, b) => newestFirst(a.lastActivity, b.lastActivity));
    groups.push({
      key: folderKey(path),
      path,
      conversations,
      lastActivity: conversations[0]?.lastActivity ?? ''
    });
  }
  groups.sort((a, b) => {
    if (!a.path !== !b.path) return a.path ? -1 : 1;
    return newestFirst(a.lastActivity, b.lastActivity);
  });
  return groups;
}

// The last part of a folder path, the way the sidebar names a folder.
export function folderName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const slash = trimmed.lastIndexOf('/');
  return slash >= 0 && slash < trimmed.length - 1 ? trimmed.slice(slash + 1) : trimmed || path;
}

export function conversationTitle(c: Conversation): string {
  return c.title || runTitle(c.runs[0]);
}

// One line of the flattened list the sidebar renders (only the visible lines are in the document).
export type ChatRow =
  | { kind: 'folder'; key: string; group: FolderGroup; expanded: boolean }
  | { kind: 'conversation'; key: string; group: FolderGroup; conversation: Conversation }
  | { kind: 'more'; key: string; group: FolderGroup; hidden: number };

// The rows of the expanded folders, each showing up to `shown(group)` conversations before a
// "Show more" row; a filter text keeps the conversations whose title contains it (any case) and
// expands every folder that has one.
export function chatRows(
  groups: readonly FolderGroup[],
  expanded: ReadonlySet<string>,
  shown: (group: FolderGroup) => number,
  filter = ''
): ChatRow[] {
  const needle = filter.trim().toLocaleLowerCase();
  const rows: ChatRow[] = [];
  for (const group of groups) {
    const conversations = needle
      ? group.conversations.filter((c) => conversationTitle(c).toLocaleLowerCase().includes(needle))
      : group.conversations;
    if (needle && conversations.length === 0) continue;
    const open = needle ? true : expanded.has(group.key);
    rows.push({ kind: 'folder', key: group.key, group, expanded: open });
    if (!open) continue;
    const limit = needle ? conversations.length : Math.max(0, shown(group));
    for (const conversation of conversations.slice(0, limit)) {
      rows.push({ kind: 'conversation', key: `${group.key}|${conversation.key}`, group, conversation });
    }
    if (conversations.length > limit) {
      rows.push({ kind: 'more', key: `${group.key}|more`, group, hidden: conversations.length - limit });
    }
  }
  return rows;
}

// The remote host a project folder lies on: the one its runs ran on over SSH. A folder with a local run,
// or with no runs at all, is on this machine.
export function remoteHostOfFolder(runs: readonly RunMeta[], folder: string | null): string | null {
  const path = normalizeFolderPath(folder ?? '');
  if (!path) return null;
  let host: string | null = null;
  const inFolder = new Map<string, boolean>();
  for (const run of runs) {
    const cwd = run.cwd ?? '';
    let same = inFolder.get(cwd);
    if (same === undefined) inFolder.set(cwd, (same = normalizeFolderPath(cwd) === path));
    if (!same) continue;
    if (!run.remote_host_name) return null;
    host ??= run.remote_host_name;
  }
  return host;
}

// The folder a run lives in, as a folder key; null when the run is not listed.
export function folderOfRun(groups: readonly FolderGroup[], runId: string): string | null {
  for (const g of groups) for (const c of g.conversations) if (c.runs.some((r) => r.id === runId)) return g.key;
  return null;
}
