// The command palette's entries and how typing narrows them. Names and descriptions are catalogue
// keys; the actions live with the component that runs them (palette-actions.ts).

export type PaletteCategory = 'chat' | 'tools' | 'navigation' | 'settings' | 'diagnostics';
export const CATEGORY_ORDER: readonly PaletteCategory[] = ['chat', 'tools', 'navigation', 'settings', 'diagnostics'];

export interface PaletteEntry {
  id: string;
  category: PaletteCategory;
  // Only offered while this agent is the current one.
  agent?: 'claude' | 'codex';
  shortcut?: string;
}

const e = (id: string, category: PaletteCategory, extra: Partial<PaletteEntry> = {}): PaletteEntry => ({ id, category, ...extra });

export const PALETTE_ENTRIES: readonly PaletteEntry[] = [
  e('switch-model', 'chat'),
  e('compact', 'chat', { agent: 'claude' }),
  e('toggle-plan', 'chat', { agent: 'claude' }),
  e('review', 'chat', { agent: 'claude' }),
  e('export-chat', 'chat', { shortcut: 'Cmd+Shift+E' }),
  e('export-chat-html', 'chat', { shortcut: 'Cmd+Shift+H' }),
  e('new-claude', 'chat'),
  e('stop-run', 'chat'),
  e('git-diff', 'tools', { shortcut: 'Cmd+Shift+D' }),
  e('git-status', 'tools'),
  e('token-cost', 'tools'),
  e('go-chat', 'navigation'),
  e('go-explorer', 'navigation'),
  e('go-plugins', 'navigation'),
  e('go-memory', 'navigation'),
  e('go-usage', 'navigation'),
  e('go-history', 'navigation'),
  e('go-teams', 'navigation'),
  e('go-release-notes', 'navigation'),
  e('go-settings', 'navigation'),
  e('set-model', 'settings'),
  e('set-cwd', 'settings'),
  e('configure-tools', 'settings'),
  e('permissions', 'settings'),
  e('doctor', 'diagnostics'),
  e('version', 'diagnostics')
];

export function nameKey(id: string): string {
  return `palette_${id}`;
}

export function descriptionKey(id: string): string {
  return `palette_${id}_desc`;
}

export interface PaletteGroup {
  category: PaletteCategory;
  entries: PaletteEntry[];
}

// The entries for the typed text (any case, in the name, the description or the id), without the
// other agent's, grouped by category in a fixed order.
export function filterPalette(
  query: string,
  agent: string,
  text: (key: string) => string,
  entries: readonly PaletteEntry[] = PALETTE_ENTRIES
): PaletteGroup[] {
  const needle = query.trim().toLocaleLowerCase();
  const kept = entries.filter((entry) => {
    if (entry.agent && entry.agent !== agent) return false;
    if (!needle) return true;
    return [text(nameKey(entry.id)), text(descriptionKey(entry.id)), entry.id].some((s) => s.toLocaleLowerCase().includes(needle));
  });
  return CATEGORY_ORDER.map((category) => ({ category, entries: kept.filter((x) => x.category === category) })).filter(
    (g) => g.entries.length > 0
  );
}

// The entry the arrow keys land on, moving through the groups as one list and wrapping at the ends.
export function moveSelection(flat: readonly PaletteEntry[], current: number, step: number): number {
  if (flat.length === 0) return -1;
  return (((current + step) % flat.length) + flat.length) % flat.length;
}

// The default file name of a Markdown export.
export function exportFileName(runId: string): string {
  return `conversation-${runId.slice(0, 8)}.md`;
}

// "Run Info": the cost with four decimals (or "N/A"), the number of files changed and of commands.
export function runInfoText(
  artifacts: { cost_estimate?: number | null; files_changed?: unknown[]; commands?: unknown[] } | null,
  text: (key: string, params?: Record<string, unknown>) => string
): string {
  const cost = typeof artifacts?.cost_estimate === 'number' ? `$${artifacts.cost_estimate.toFixed(4)}` : 'N/A';
  return [
    text('palette_runInfoCost', { cost }),
    text('palette_runInfoFiles', { count: artifacts?.files_changed?.length ?? 0 }),
    text('palette_runInfoCommands', { count: artifacts?.commands?.length ?? 0 })
  ].join('\n');
}

export const REVIEW_PROMPT =
  'Review my recent changes. Look at the git diff and provide feedback on code quality, potential bugs, and improvements.';
