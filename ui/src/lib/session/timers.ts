// The two watchdogs of a starting or answering session: a session that does not come up within 30 s
// fails (and is stopped); a turn that shows nothing for 60 s while nobody is asked anything gets the
// response time-out error (the turn goes on).
import * as api from '$lib/api/commands';
import { log } from '$lib/debug/log';
import { t } from '$lib/i18n/index.svelte';
import type { SessionStore } from './store.svelte';
import type { Phase } from './types';

const TAG = 'session';
export const SPAWN_TIMEOUT_MS = 30_000;
export const RESPONSE_TIMEOUT_MS = 60_000;

export class SessionTimers {
  private spawnTimer: ReturnType<typeof setTimeout> | null = null;
  private responseTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly store: SessionStore) {}

  // A watchdog ends with the phase it watches.
  phaseChanged(from: Phase, to: Phase): void {
    if (from === 'spawning' && to !== 'spawning') this.clearSpawn();
    if (from === 'running' && to !== 'running') this.clearResponse();
  }

  stop(): void {
    this.clearSpawn();
    this.clearResponse();
  }

  startSpawn(runId: string): void {
    this.clearSpawn();
    this.spawnTimer = setTimeout(() => {
      this.spawnTimer = null;
      const store = this.store;
      if (store.phase !== 'spawning' || store.currentRunId !== runId) return;
      store.patch({ error: t('session_spawnTimeout'), phase: 'failed' });
      api.stopSession(runId).catch((err) => log.warn(TAG, 'stop_session after spawn time-out failed', err));
    }, SPAWN_TIMEOUT_MS);
  }

  startResponse(runId: string): void {
    this.clearResponse();
    this.responseTimer = setTimeout(() => {
      this.responseTimer = null;
      const store = this.store;
      if (store.currentRunId !== runId || store.phase !== 'running') return;
      if (store.streamingText !== '' || store.thinkingText !== '' || store.waitingOnUser) return;
      store.patch({ error: t('session_responseTimeout') });
    }, RESPONSE_TIMEOUT_MS);
  }

  // The response came after all: its time-out error goes.
  clearResponseError(): void {
    const store = this.store;
    if (store.error !== null && store.error === t('session_responseTimeout')) store.patch({ error: null });
  }

  private clearSpawn(): void {
    if (this.spawnTimer !== null) clearTimeout(this.spawnTimer);
    this.spawnTimer = null;
  }

  private clearResponse(): void {
    if (this.responseTimer !== null) clearTimeout(this.responseTimer);
    this.responseTimer = null;
  }
}
