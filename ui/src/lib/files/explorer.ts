// The file last shown in the explorer for each project, kept in memory while the interface runs.
export const lastExplorerFile = new Map<string, string>();
