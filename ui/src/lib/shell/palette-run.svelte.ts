// Runs a palette entry for the page as it is (current run and its agent, project), from the palette
// or from an entry's own shortcut.
import { goto } from '$app/navigation';
import { page } from '$app/state';
import { log } from '$lib/debug/log';
import { t } from '$lib/i18n/index.svelte';
import { PALETTE_ENTRIES } from './palette';
import { runPaletteAction } from './palette-actions';
import { shellState } from './shell-state.svelte';
import { shortcuts } from './shortcuts.svelte';
import { toasts } from './toasts.svelte';

export function currentRunId(): string | null {
  return page.url.pathname === '/chat' ? page.url.searchParams.get('run') : null;
}

export function currentAgent(): string {
  const runId = currentRunId();
  return shellState.runs?.find((r) => r.id === runId)?.agent ?? 'claude';
}

export async function runPaletteEntry(id: string): Promise<void> {
  try {
    await runPaletteAction(id, {
      runId: currentRunId(),
      agent: currentAgent(),
      project: shellState.viewedProject,
      t,
      navigate: (href) => void goto(href),
      showInfo: (title, text) => shellState.showInfo(title, text),
      openPermissions: () => shellState.open('permissions'),
      openFolderChooser: () => shellState.open('folder'),
      openAbout: () => shellState.open('about'),
      runBinding: (command) => shortcuts.manager.runCallback(command),
      notify: (text, tone) => toasts.show(text, tone)
    });
  } catch (err) {
    log.warn('palette', id, err);
    toasts.show(err instanceof Error ? err.message : String(err), 'error');
  }
}

// The palette entry whose own shortcut (Markdown export, git diff) the key is; null otherwise.
export function paletteEntryForKey(key: string): string | null {
  return PALETTE_ENTRIES.find((e) => e.shortcut && e.shortcut === key && e.id !== 'export-chat-html')?.id ?? null;
}
