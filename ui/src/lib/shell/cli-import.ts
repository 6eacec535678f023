// The CLI-session import browser's model: the sessions the agent CLIs keep for a folder, what each
// shows, and importing the new ones one after another.
import type { SyncResult } from '$lib/api/commands';
import { t } from '$lib/i18n/index.svelte';

export interface CliSession {
  agent: string;
  sessionId: string;
  cwd: string;
  firstPrompt: string;
  startedAt: string;
  lastActivityAt: string;
  messageCount: number;
  model: string | null;
  fileSize: number;
  rolloutPaths?: string[];
  hasSubagents: boolean;
  alreadyImported: boolean;
  existingRunId: string | null;
  // The run this program started on the session: the CLI keeps its own record of it too.
  ownRunId?: string | null;
}

export interface CliDiscovery {
  sessions: CliSession[];
  total: number;
  truncated: boolean;
}

export interface ImportResult {
  runId: string;
  usageIncomplete?: boolean;
}

// A session neither imported nor run by this program.
export function isNewSession(s: CliSession): boolean {
  return !s.alreadyImported && !s.ownRunId;
}

// What a listed session offers. An import is synced and opened; a session this program ran opens as its
// run and may still be imported by hand (a terminal may have continued it), once. Only an import has a
// watermark to sync from.
export type SessionAction = 'sync' | 'open' | 'openOwn' | 'import';
export function sessionActions(s: CliSession): SessionAction[] {
  const actions: SessionAction[] = [];
  if (s.alreadyImported && s.existingRunId) actions.push('sync', 'open');
  if (s.ownRunId) actions.push('openOwn');
  if (!s.alreadyImported) actions.push('import');
  return actions;
}

// Imports every new session (neither imported nor run by this program), one after another; the last
// new run id (null when none), with the first failure ending the walk.
export async function importAllNew(
  sessions: readonly CliSession[],
  importOne: (s: CliSession) => Promise<ImportResult>,
  onEach: (s: CliSession, r: ImportResult) => void = () => undefined
): Promise<string | null> {
  let last: string | null = null;
  for (const s of sessions) {
    if (!isNewSession(s)) continue;
    const result = await importOne(s);
    onEach(s, result);
    last = result.runId;
  }
  return last;
}

// The folder a session is imported into: its own, else the project's.
export function importFolder(session: CliSession, project: string): string {
  return session.cwd || project;
}

// What a sync says, a line each: how much it brought (rollout files for Codex, events for Claude), and
// that some usage could not be rebuilt when so.
export function syncNotice(agent: string, result: SyncResult): string[] {
  const lines = [
    agent === 'codex'
      ? t('import_syncedRollouts', { count: Array.isArray(result.newRollouts) ? result.newRollouts.length : 0 })
      : t('import_synced', { count: result.newEvents ?? 0 })
  ];
  if (result.usageIncomplete) lines.push(t('import_usageIncomplete'));
  return lines;
}
