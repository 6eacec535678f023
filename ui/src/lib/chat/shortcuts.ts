// The keyboard shortcuts the chat page answers while it is shown. Their keys live in the shell's one
// registry (overridable in the settings); the page only hands it what each command does here, and takes
// it back when it goes, so that the shell's own callbacks (shortcut help, HTML export) apply again.
import type { KeybindingManager } from '$lib/shell/keybindings';

export const CHAT_SHORTCUTS = [
  'chat:interrupt',
  'chat:sendGlobal',
  'app:shortcutHelp',
  'app:modelPicker',
  'chat:cyclePermission',
  'chat:stashPrompt',
  'app:toggleFastMode',
  'chat:toggleVerbose',
  'chat:toggleTasks',
  'chat:undoLastTurn',
  'app:exportChatHtml'
] as const;

export type ChatShortcut = (typeof CHAT_SHORTCUTS)[number];

// Registers every chat shortcut's handler; the returned function unregisters them all.
export function registerChatShortcuts(
  manager: Pick<KeybindingManager, 'registerCallback'>,
  handlers: Record<ChatShortcut, () => void>
): () => void {
  const offs = CHAT_SHORTCUTS.map((command) => manager.registerCallback(command, handlers[command]));
  return () => {
    for (const off of offs) off();
  };
}

// What Escape does on the chat page: the open shortcut help closes first; else a running turn is
// interrupted; else nothing.
export function interruptAction(helpOpen: boolean, running: boolean): 'close-help' | 'interrupt' | null {
  if (helpOpen) return 'close-help';
  return running ? 'interrupt' : null;
}

// The CLI's verbose output flag as the settings file holds it (absent is off).
export function verboseOf(config: unknown): boolean {
  return (config as { verbose?: unknown } | null)?.verbose === true;
}
