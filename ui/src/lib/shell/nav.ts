// The sidebar's navigation entries, in order.
export interface NavEntry {
  id: 'chat' | 'explorer' | 'plugins' | 'memory' | 'usage' | 'history' | 'settings';
  href: string;
  labelKey: string;
}

export const NAV_ENTRIES: readonly NavEntry[] = [
  { id: 'chat', href: '/chat', labelKey: 'nav_chat' },
  { id: 'explorer', href: '/explorer', labelKey: 'nav_explorer' },
  { id: 'plugins', href: '/plugins', labelKey: 'nav_extend' },
  { id: 'memory', href: '/memory', labelKey: 'nav_memory' },
  { id: 'usage', href: '/usage', labelKey: 'nav_usage' },
  { id: 'history', href: '/history', labelKey: 'nav_history' },
  { id: 'settings', href: '/settings', labelKey: 'nav_settings' }
];

// The entry a path belongs to ("/chat?run=…" is Chat, "/settings/x" is Settings).
export function activeNav(pathname: string): NavEntry['id'] | null {
  return NAV_ENTRIES.find((e) => pathname === e.href || pathname.startsWith(e.href + '/'))?.id ?? null;
}
