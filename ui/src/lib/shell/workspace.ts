// The shapes of the sidebar's project views (file tree, git summary, memory files) and their texts.
export interface TreeEntry {
  name: string;
  is_dir: boolean;
  size?: number;
}

export interface GitFile {
  path: string;
  status: string;
  insertions: number;
  deletions: number;
}

export interface GitSummary {
  branch: string;
  files: GitFile[];
  total_files: number;
  total_insertions: number;
  total_deletions: number;
  // Filter drivers only the repository's own git configuration defines, which the program does not run.
  skipped_filters?: string[];
  // Why git did not take the folder as a repository (another account's checkout, ...), in git's words.
  error?: string;
}

export interface MemoryFile {
  path: string;
  label?: string;
  scope?: string;
  exists?: boolean;
}

// `tn` gives the message in the form the language uses for that number ("1 changed file").
export function gitSummaryLine(summary: GitSummary, tn: (key: string, n: number) => string): string {
  if (summary.total_files === 0) return tn('sidebar_gitClean', 0);
  return tn('sidebar_gitChanged', summary.total_files);
}

// A size as B, KB or MB with one decimal.
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
