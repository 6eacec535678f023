// The CLI-session import browser's model: the sessions the agent CLIs keep for a folder, what each
// shows, and importing the new ones one after another.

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

// Imports every session not imported yet, one after another; the last new run id (null when none),
// with the first failure ending the walk.
export async function importAllNew(
  sessions: readonly CliSession[],
  importOne: (s: CliSession) => Promise<ImportResult>,
  onEach: (s: CliSession, r: ImportResult) => void = () => undefined
): Promise<string | null> {
  let last: string | null = null;
  for (const s of sessions) {
    if (s.alreadyImported) continue;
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
