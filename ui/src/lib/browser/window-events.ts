// Events that the interface's pages raise for each other on the window. Names carry the prefix "qrl:".

export const WINDOW_EVENTS = {
  runsChanged: 'qrl:runs-changed',
  // New events were stored for an existing run (a sync of an imported session); detail: the run id.
  runSynced: 'qrl:run-synced',
  favoritesChanged: 'qrl:favorites-changed',
  projectChanged: 'qrl:project-changed',
  cwdChanged: 'qrl:cwd-changed',
  showWizard: 'qrl:show-wizard',
  openPermissions: 'qrl:open-permissions',
  exportHtml: 'qrl:export-html',
  exportHtmlAck: 'qrl:export-html-ack',
  explorerFile: 'qrl:explorer-file',
  explorerDiff: 'qrl:explorer-diff',
  explorerFileSelected: 'qrl:explorer-file-selected',
  memorySelect: 'qrl:memory-select',
  memoryFileSelected: 'qrl:memory-file-selected',
  memoryFileSaved: 'qrl:memory-file-saved',
  fileDirty: 'qrl:file-dirty',
  statusbarToggle: 'qrl:statusbar-toggle',
  codexAuthChanged: 'qrl:codex-auth-changed',
  // The command client refreshed an agent's settings after changing them; detail {agent}.
  agentSettingsChanged: 'qrl:agent-settings-changed',
  // The user settings were changed through the command client; detail: the settings as stored.
  userSettingsChanged: 'qrl:user-settings-changed'
} as const;

export type WindowEventName = (typeof WINDOW_EVENTS)[keyof typeof WINDOW_EVENTS];

export function raiseWindowEvent(name: WindowEventName, detail?: unknown): void {
  globalThis.dispatchEvent?.(new CustomEvent(name, { detail }));
}

// Calls `handler` with each event's detail; returns the function that stops listening.
export function onWindowEvent<T = unknown>(name: WindowEventName, handler: (detail: T) => void): () => void {
  const listener = (event: Event) => handler((event as CustomEvent<T>).detail);
  globalThis.addEventListener?.(name, listener);
  return () => globalThis.removeEventListener?.(name, listener);
}

// Calls `handler` when the page comes back to the user (its window is focused again, or its tab shown
// again), so that what another program changed meanwhile is read again; returns the function that stops.
export function onPageRegained(handler: () => void, win: EventTarget | undefined = globalThis.window, doc: (EventTarget & { visibilityState?: string }) | undefined = globalThis.document): () => void {
  const onFocus = () => handler();
  const onVisible = () => {
    if (doc?.visibilityState === 'visible') handler();
  };
  win?.addEventListener('focus', onFocus);
  doc?.addEventListener('visibilitychange', onVisible);
  return () => {
    win?.removeEventListener('focus', onFocus);
    doc?.removeEventListener('visibilitychange', onVisible);
  };
}
