// How a run is named in lists.
import type { RunMeta } from '../api/types';

// The text a run is listed under: its name, else its prompt, else nothing (the caller says "Untitled").
export function runTitle(run: Pick<RunMeta, 'name' | 'prompt'>): string {
  return (run.name ?? '').trim() || (run.prompt ?? '').trim();
}
