// The question before unsaved changes are dropped (switching files, leaving the page).
import { t } from '$lib/i18n/index.svelte';

export function confirmDiscard(dirty: boolean, ask: (question: string) => boolean = (q) => globalThis.confirm(q)): boolean {
  return !dirty || ask(t('viewer_discard'));
}

// Holds back a page unload while there are unsaved changes; returns the function that stops.
export function holdUnloadWhileDirty(isDirty: () => boolean): () => void {
  const onUnload = (event: BeforeUnloadEvent) => {
    if (isDirty()) event.preventDefault();
  };
  globalThis.addEventListener?.('beforeunload', onUnload);
  return () => globalThis.removeEventListener?.('beforeunload', onUnload);
}
