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

  it('a stored message keeps where its attachments were saved, and nothing without a path', () => {
    const entry = historyEntryToTimeline({
      kind: 'user',
      id: 'u1',
      content: 'see',
      attachments: [
        { name: 'dot.png', mime_type: 'image/png', size: 67, path: '/data/runs/r1/attachments/1-abcdef-dot.png.png' },
        { name: 'brief.pdf', mime_type: 'application/pdf', size: 300 }
      ]
    } as HistoryEntry);
    expect(entry?.kind === 'user' && entry.attachments).toEqual([
      { name: 'dot.png', type: 'image/png', size: 67, path: '/data/runs/r1/attachments/1-abcdef-dot.png.png' },
      { name: 'brief.pdf', type: 'application/pdf', size: 300 }
    ]);
  });
});
