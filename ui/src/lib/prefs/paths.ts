// Folder paths as the interface compares them: one spelling per folder, whether it was typed with
// backslashes, a lower-case drive letter or trailing separators.

// The normalised form of a folder path, or "" when the text names no folder.
export function normalizeFolderPath(path: string): string {
  let p = path.trim();
  if (p === '' || p === '/' || p === '\\') return '';
  p = p.replace(/\\/g, '/');
  if (/^[a-z]:/.test(p)) p = p[0].toUpperCase() + p.slice(1);
  if (/^[A-Za-z]:$/.test(p)) return p + '/';
  if (/^[A-Za-z]:\/$/.test(p)) return p;
  const share = /^(\/\/[^/]+)\/?$/.exec(p);
  if (share) return share[1];
  const trimmed = p.replace(/\/+$/, '');
  return trimmed === '' ? '/' : trimmed;
}
