// Browsing folders to pick a project folder, locally in a browser or on a remote host: paths are POSIX
// paths (the program's and the SSH hosts'), the listing is the `DirListing` of either command.

// The folder above a path; null at the root (or for an empty path).
export function parentFolder(path: string): string | null {
  const trimmed = path.replace(/\/+$/, '');
  if (trimmed === '') return null;
  const cut = trimmed.lastIndexOf('/');
  if (cut < 0) return null;
  return cut === 0 ? '/' : trimmed.slice(0, cut);
}

export function childFolder(path: string, name: string): string {
  const base = path.replace(/\/+$/, '');
  return `${base}/${name}`;
}

export interface FolderListing {
  path: string;
  folders: string[];
}

// The listing's folder (as the command answered it, else as asked) and the names of its sub-folders, in
// the listing's order.
export function folderListing(reply: unknown, asked: string): FolderListing {
  const r = reply && typeof reply === 'object' ? (reply as { path?: unknown; entries?: unknown }) : {};
  const entries = Array.isArray(r.entries) ? r.entries : [];
  const folders = entries
    .filter((e): e is { name: string } => !!e && typeof e === 'object' && (e as { is_dir?: unknown }).is_dir === true && typeof (e as { name?: unknown }).name === 'string')
    .map((e) => e.name);
  return { path: typeof r.path === 'string' && r.path !== '' ? r.path : asked, folders };
}

// The home folder as `list_directory` takes it.
export const HOME = '~';

interface RunPlace {
  cwd?: string | null;
  remote_host_name?: string | null;
  started_at?: string | null;
  last_activity_at?: string | null;
}

// Where browsing this computer's folders starts: the project, else the folder of the run here that was
// active last (the program lists every run's folder, and not "/"), else the home folder ("~", which
// the listing answers with its path).
export function localBrowseStart(project: string | null, runs: readonly RunPlace[]): string {
  if (project && project !== '/') return project;
  let best: string | null = null;
  let bestAt = '';
  for (const run of runs) {
    if (run.remote_host_name || !run.cwd || run.cwd === '/') continue;
    const at = run.last_activity_at ?? run.started_at ?? '';
    if (best === null || at > bestAt) [best, bestAt] = [run.cwd, at];
  }
  return best ?? HOME;
}
