// The Claude CLI's changelog as `get_changelog` lists it, filtered by the search box.

export interface ChangelogEntry {
  version: string;
  date: string;
  changes: string[];
}

// The public page of the changelog.
export const CHANGELOG_PAGE = 'https://github.com/anthropics/claude-code/blob/main/CHANGELOG.md';

// Releases whose version or one of whose changes contains the query, case-insensitively.
export function filterReleases(entries: readonly ChangelogEntry[], query: string): ChangelogEntry[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...entries];
  return entries.filter((e) => e.version.toLowerCase().includes(q) || e.changes.some((c) => c.toLowerCase().includes(q)));
}

// Whether an entry is the installed version ("2.1.3" and "v2.1.3" alike).
export function isInstalled(entry: ChangelogEntry, installed: string | null): boolean {
  if (!installed) return false;
  const strip = (v: string) => v.trim().replace(/^v/i, '');
  return strip(entry.version) === strip(installed);
}
