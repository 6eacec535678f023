// The team watcher's events reach the page only once their listeners are registered, and a
// registration made while the window is still starting can fail: each is tried up to three times, and
// each success asks for one forced reload of the teams (a change the watcher reported before the
// listener existed would otherwise wait for the 60 s reload).
import { log } from '$lib/debug/log';
import type { EventHandler, Unlisten } from '$lib/transport';

export const LISTEN_RETRY_WAITS_MS = [2000, 4000];
export const FORCED_REFRESH_DELAY_MS = 300;

export interface TeamListenerOptions {
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  handlers: Record<string, EventHandler>;
  // Reloads the teams regardless of the watcher's cool-down.
  refresh(): void;
}

// Registers every handler; the returned function removes those registered and ends the attempts still
// waiting.
export function registerTeamListeners({ listen, handlers, refresh }: TeamListenerOptions): Unlisten {
  let stopped = false;
  const unlisteners: Unlisten[] = [];
  const timers = new Set<ReturnType<typeof setTimeout>>();
  let refreshTimer: ReturnType<typeof setTimeout> | null = null;

  const later = (ms: number, action: () => void) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      if (!stopped) action();
    }, ms);
    timers.add(timer);
  };

  // Registrations that succeed close together share one reload.
  const scheduleRefresh = () => {
    if (refreshTimer !== null) return;
    refreshTimer = setTimeout(() => {
      refreshTimer = null;
      if (!stopped) refresh();
    }, FORCED_REFRESH_DELAY_MS);
  };

  const attempt = (event: string, handler: EventHandler, tried: number) => {
    listen(event, handler).then(
      (off) => {
        if (stopped) return off();
        unlisteners.push(off);
        scheduleRefresh();
      },
      (err) => {
        if (stopped) return;
        const wait = LISTEN_RETRY_WAITS_MS[tried - 1];
        if (wait === undefined) {
          log.warn('teams', `listen ${event} failed ${tried} times, giving up`, err);
          return;
        }
        log.debug('teams', `listen ${event} failed, retrying in ${wait} ms`, err);
        later(wait, () => attempt(event, handler, tried + 1));
      }
    );
  };

  for (const [event, handler] of Object.entries(handlers)) attempt(event, handler, 1);

  return () => {
    stopped = true;
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
    if (refreshTimer !== null) clearTimeout(refreshTimer);
    refreshTimer = null;
    for (const off of unlisteners.splice(0)) off();
  };
}
