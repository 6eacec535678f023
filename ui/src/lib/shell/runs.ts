// How a run is named in lists.
import type { RunMeta } from '../api/types';
import { t } from '../i18n/index.svelte';

// The text a run is listed under: its name, else its prompt, else nothing (the caller says "Untitled").
// A fork starts with its parent's prompt, so unnamed it says that it is a fork.
export function runTitle(run: Pick<RunMeta, 'name' | 'prompt' | 'parent_run_id'>): string {
  const named = (run.name ?? '').trim();
  if (named) return named;
  const prompt = (run.prompt ?? '').trim();
  return prompt && run.parent_run_id ? t('runs_forkTitle', { title: prompt }) : prompt;
}
