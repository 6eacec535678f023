// Texts of the chat page's status bar: the working folder in a short form, the session id's short
// form and the CLI version with its update hint.
import type { CliVersionInfo } from '$lib/api/caches.svelte';
import { t } from '$lib/i18n/index.svelte';
import type { SystemStatus } from '$lib/session/types';

export const CWD_MAX = 30;
const CWD_TAIL = 27;

// The folder with the user's home part as "~" (a path's form does not tell whose home it is in, so only
// the home the program reports counts), cut to "..." and its last 27 characters when longer than 30.
export function shortCwd(cwd: string, home: string | null): string {
  let shown = cwd;
  if (home && (cwd === home || cwd.startsWith(`${home}/`))) shown = `~${cwd.slice(home.length)}`;
  const chars = [...shown];
  return chars.length > CWD_MAX ? `...${chars.slice(-CWD_TAIL).join('')}` : shown;
}

export function shortSessionId(id: string): string {
  return id.slice(0, 8);
}

// Whether version `a` is newer than `b` (dotted numbers; anything after them is ignored).
export function isNewerVersion(a: string, b: string): boolean {
  const parts = (v: string) => (/^\d+(\.\d+)*/.exec(v.trim())?.[0] ?? '0').split('.').map(Number);
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d > 0;
  }
  return false;
}

// A newer version than the installed CLI's: the latest release, else the newest stable one.
export function availableUpdate(info: CliVersionInfo | null): string | null {
  if (!info?.installed) return null;
  for (const c of [info.latest, info.stable]) if (c && isNewerVersion(c, info.installed)) return c;
  return null;
}

// "retrying (3/10): overloaded" while the agent retries a failed request; null otherwise.
export function retryText(status: SystemStatus | null): string | null {
  if (status?.status !== 'retrying') return null;
  const error = status.error || t('status_retryUnknown');
  if (status.attempt === undefined || status.maxRetries === undefined) return t('status_retryingPlain', { error });
  return t('status_retrying', { attempt: status.attempt, max: status.maxRetries, error });
}
