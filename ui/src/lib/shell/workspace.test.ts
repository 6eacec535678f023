import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '$lib/browser/storage';
import { initLocale, tn } from '$lib/i18n/index.svelte';
import { gitSummaryLine, type GitSummary } from './workspace';

const summary = (count: number): GitSummary => ({
  branch: 'main',
  files: [],
  total_files: count,
  total_insertions: 0,
  total_deletions: 0
});

describe('the git summary line', () => {
  it.each([
    [0, 'Working tree clean'],
    [1, '1 changed file'],
    [2, '2 changed files']
  ])('%d changed files read %s', (count, text) => {
    const store = new MemoryStorage();
    store.setItem('qrl:locale', 'en');
    initLocale({ store, preferred: [] });
    expect(gitSummaryLine(summary(count), tn)).toBe(text);
  });
});
