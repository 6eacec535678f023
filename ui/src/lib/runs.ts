// The run list as the start page shows it.

export interface RunSummary {
  id: string;
  name?: string | null;
  prompt?: string;
  started_at?: string;
}

// The text a run is listed under: its name, else its prompt, else nothing (the caller says "Untitled").
export function runTitle(run: RunSummary): string {
  return (run.name ?? '').trim() || (run.prompt ?? '').trim();
}

// Newest first.
export function sortRuns(runs: RunSummary[]): RunSummary[] {
  return [...runs].sort((a, b) => (b.started_at ?? '').localeCompare(a.started_at ?? ''));
}
