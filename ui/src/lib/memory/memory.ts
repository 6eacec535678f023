// The memory files as `list_memory_files` lists them, and which one the page opens first.

export interface MemoryFile {
  path: string;
  label: string;
  scope: 'project' | 'global' | 'memory' | string;
  exists: boolean;
}

// The first existing project file, else the first existing file, else the first file.
export function defaultMemoryFile(files: readonly MemoryFile[]): MemoryFile | null {
  return files.find((f) => f.scope === 'project' && f.exists) ?? files.find((f) => f.exists) ?? files[0] ?? null;
}

// The file a request names (the `file` parameter or a select event), by its full path or its label.
export function findMemoryFile(files: readonly MemoryFile[], wanted: string | null | undefined): MemoryFile | null {
  if (!wanted) return null;
  return files.find((f) => f.path === wanted) ?? files.find((f) => f.label === wanted) ?? null;
}

// The files grouped for the list: the project's, the auto memory, then the global ones.
export function groupMemoryFiles(files: readonly MemoryFile[]): { scope: string; files: MemoryFile[] }[] {
  const order = ['project', 'memory', 'global'];
  const scopes = [...new Set(files.map((f) => f.scope))].sort((a, b) => {
    const x = order.indexOf(a);
    const y = order.indexOf(b);
    return (x < 0 ? order.length : x) - (y < 0 ? order.length : y);
  });
  return scopes.map((scope) => ({ scope, files: files.filter((f) => f.scope === scope) }));
}
