import { describe, expect, it } from 'vitest';
import type { HistoryEntry } from '$lib/api/types';
import { historyEntryToTimeline } from './history';

describe('history entries', () => {
  it.each<[string, boolean]>([
    ['assistant-incomplete-41', true],
    ['sub-assistant-incomplete-7', true],
    ['msg_01', false],
    ['assistant-12', false],
    ['assistant-incomplete-', false]
  ])('a reply stored as %s is marked interrupted: %s', (id, interrupted) => {
    const entry = historyEntryToTimeline({ kind: 'assistant', id, content: 'partial' } as HistoryEntry);
    expect(entry).toMatchObject({ kind: 'assistant', content: 'partial' });
    expect(entry?.kind === 'assistant' && entry.interrupted === true).toBe(interrupted);
  });
});
