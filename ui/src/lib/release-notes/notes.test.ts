import { describe, expect, it } from 'vitest';
import { filterReleases, isInstalled, type ChangelogEntry } from './notes';

const entries: ChangelogEntry[] = [
  { version: '2.1.3', date: '', changes: ['Fixed the MCP reconnect', 'Faster startup'] },
  { version: '2.0.10', date: '2026-01-02', changes: ['Added hooks'] }
];

describe('release notes', () => {
  it.each([
    ['', ['2.1.3', '2.0.10']],
    ['2.0', ['2.0.10']],
    ['mcp', ['2.1.3']],
    ['  HOOKS ', ['2.0.10']],
    ['nothing', []]
  ])('"%s" keeps %o', (query, versions) => {
    expect(filterReleases(entries, query).map((e) => e.version)).toEqual(versions);
  });

  it('marks the installed release with or without a leading v', () => {
    expect(isInstalled(entries[0], 'v2.1.3')).toBe(true);
    expect(isInstalled(entries[1], '2.1.3')).toBe(false);
    expect(isInstalled(entries[0], null)).toBe(false);
  });
});
