// The chat page's address: "/chat" with the run to show and one-time instructions (resume the run,
// scroll to an entry, open the start screen on a folder or host, preselect an agent). The one-time
// parameters are removed from the address once they have been acted on.
import type { ResumeMode } from '$lib/session/lifecycle';

export const CHAT_PATH = '/chat';

export interface ChatRoute {
  run: string | null;
  resume: ResumeMode | null;
  scrollTo: string | null;
  // Present (possibly empty) when the start screen is asked to open on a folder.
  folder: string | null;
  // Present when a target host is named; "" means the local machine.
  host: string | null;
  agent: 'claude' | 'codex' | null;
}

export const ONE_TIME_PARAMS = ['resume', 'scrollTo', 'folder', 'host', 'agent'] as const;

const RESUME_MODES: readonly string[] = ['resume', 'continue', 'fork'];

export function readChatRoute(params: URLSearchParams): ChatRoute {
  const run = params.get('run') || null;
  const resume = params.get('resume');
  const agent = params.get('agent');
  return {
    run,
    resume: run && resume && RESUME_MODES.includes(resume) ? (resume as ResumeMode) : null,
    scrollTo: params.get('scrollTo') || null,
    folder: params.get('folder'),
    host: params.get('host'),
    agent: agent === 'claude' || agent === 'codex' ? agent : null
  };
}

// The address of the chat page for a run (or the start screen), with further parameters.
export function chatHref(runId?: string | null, extra: Record<string, string> = {}): string {
  const params = new URLSearchParams();
  if (runId) params.set('run', runId);
  for (const [key, value] of Object.entries(extra)) params.set(key, value);
  const query = params.toString();
  return query ? `${CHAT_PATH}?${query}` : CHAT_PATH;
}

// The same address without the named parameters; null when it has none of them.
export function withoutParams(url: URL, names: readonly string[]): string | null {
  if (!names.some((n) => url.searchParams.has(n))) return null;
  const params = new URLSearchParams(url.searchParams);
  for (const n of names) params.delete(n);
  const query = params.toString();
  return `${url.pathname}${query ? `?${query}` : ''}${url.hash}`;
}

// The host the start screen targets for a `host` parameter: "" (local) for an empty value, the name
// when the settings know it, else null (the parameter is ignored).
export function targetHost(host: string | null, knownHosts: readonly string[]): string | null {
  if (host === null) return null;
  if (host === '') return '';
  return knownHosts.includes(host) ? host : null;
}
