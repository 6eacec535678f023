// Relative times in the interface language.
import { getLocale, t } from '$lib/i18n/index.svelte';
import { relativeTime } from './numbers';

export function relativeText(at: string | number | Date, now = Date.now()): string {
  const rel = relativeTime(at, now, getLocale());
  if ('date' in rel) return rel.date;
  return 'count' in rel ? t(rel.key, { count: rel.count }) : t(rel.key);
}
