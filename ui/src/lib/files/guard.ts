// The question before unsaved changes are dropped (switching files, leaving the page).
import { t } from '$lib/i18n/index.svelte';

export function confirmDiscard(dirty: boolean, ask: (question: string) => boolean = (q) => globalThis.confirm(q)): boolean {
  return !dirty || ask(t('viewer_discard'));
}
