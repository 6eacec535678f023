// Numbers, money and times as the interface shows them, formatted for the interface language.

const formatters = new Map<string, Intl.NumberFormat>();

function numberFormat(locale: string, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  const key = `${locale}\u0000${JSON.stringify(options)}`;
  let format = formatters.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, options);
    formatters.set(key, format);
  }
  return format;
}

// A whole count with the language's grouping ("12,345").
export function formatCount(value: number, locale: string): string {
  return numberFormat(locale, { maximumFractionDigits: 0 }).format(value);
}

// Dollars: cents below a dollar get four digits so that small runs do not all read "$0.00".
export function formatUsd(value: number | null | undefined, locale: string): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '—';
  const digits = value !== 0 && Math.abs(value) < 1 ? 4 : 2;
  return numberFormat(locale, { style: 'currency', currency: 'USD', minimumFractionDigits: 2, maximumFractionDigits: digits }).format(value);
}

// A cost that may leave out what nothing could price: the known part with "+", or "—" when nothing of
// it is known (an unknown cost is not $0).
export function formatCost(value: number | null | undefined, complete: boolean, locale: string): string {
  if (complete) return formatUsd(value, locale);
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? `${formatUsd(value, locale)}+` : '—';
}

// Token counts shortened ("1.2M", "35K" or the language's own compact form).
export function formatTokens(value: number, locale: string): string {
  if (Math.abs(value) < 1000) return formatCount(value, locale);
  return numberFormat(locale, { notation: 'compact', maximumFractionDigits: 1 }).format(value);
}

export function formatPercent(value: number, locale: string): string {
  return numberFormat(locale, { style: 'percent', maximumFractionDigits: 1 }).format(value / 100);
}

export function formatDuration(ms: number): string {
  const seconds = Math.round(ms / 1000);
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ${seconds % 60}s`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

// How long ago an instant was: a message key with its count, or the local date once a month has passed.
export type RelativeTime =
  | { key: 'time_justNow' }
  | { key: 'time_minutesAgo' | 'time_hoursAgo' | 'time_daysAgo'; count: number }
  | { date: string };

export function relativeTime(at: string | number | Date, now: number, locale: string): RelativeTime {
  const then = at instanceof Date ? at.getTime() : typeof at === 'number' ? at : Date.parse(at);
  if (!Number.isFinite(then)) return { date: '' };
  const seconds = Math.max(0, (now - then) / 1000);
  if (seconds < 60) return { key: 'time_justNow' };
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return { key: 'time_minutesAgo', count: minutes };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { key: 'time_hoursAgo', count: hours };
  const days = Math.floor(hours / 24);
  if (days < 30) return { key: 'time_daysAgo', count: days };
  return { date: new Date(then).toLocaleDateString(locale) };
}
