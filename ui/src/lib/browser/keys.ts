// Keyboard events as key names ("Cmd+Enter", "Shift+Tab", "Escape"): "Cmd" is the Command key on
// macOS and Control elsewhere, so one binding serves both.

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const MODIFIERS = new Set(['Meta', 'Control', 'Alt', 'Shift', 'OS', 'AltGraph', 'CapsLock']);
const NAMED: Record<string, string> = {
  Enter: 'Enter',
  Escape: 'Escape',
  Esc: 'Escape',
  Tab: 'Tab',
  Backspace: 'Backspace',
  Delete: 'Delete',
  ' ': 'Space'
};

export function isMacPlatform(): boolean {
  const nav = globalThis.navigator as (Navigator & { userAgentData?: { platform?: string } }) | undefined;
  const platform = nav?.userAgentData?.platform ?? nav?.platform ?? '';
  return /mac/i.test(platform);
}

// The key name of an event; "" for a modifier pressed alone.
export function normalizeKey(e: KeyLike, mac = isMacPlatform()): string {
  if (MODIFIERS.has(e.key)) return '';
  const parts: string[] = [];
  if (mac ? e.metaKey : e.ctrlKey) parts.push('Cmd');
  if (!mac && e.metaKey) parts.push('Meta');
  if (mac && e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  const named = NAMED[e.key];
  const key = named ?? (e.key.length === 1 ? e.key.toUpperCase() : e.key);
  // Shift that only produced a punctuation character is part of the character.
  const punctuation = !named && e.key.length === 1 && !/[\p{L}\p{N}]/u.test(e.key);
  if (e.shiftKey && !(punctuation && parts.length === 0)) parts.push('Shift');
  parts.push(key);
  return parts.join('+');
}
