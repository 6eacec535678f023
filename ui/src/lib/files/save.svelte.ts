// Saving an edited file: one save at a time, its error kept for the editor to show (the buffer stays),
// and a "Saved" mark for two seconds.
import { errorText } from '$lib/api/errors';
import { t } from '$lib/i18n/index.svelte';

const SAVED_NOTE_MS = 2000;

export class SaveState {
  saving = $state(false);
  error = $state<string | null>(null);
  savedNote = $state(false);
  private timer: ReturnType<typeof setTimeout> | null = null;

  // Runs `write`; true when it succeeded.
  async run(write: () => Promise<unknown>): Promise<boolean> {
    if (this.saving) return false;
    this.saving = true;
    this.error = null;
    try {
      await write();
      this.savedNote = true;
      if (this.timer) clearTimeout(this.timer);
      this.timer = setTimeout(() => (this.savedNote = false), SAVED_NOTE_MS);
      return true;
    } catch (err) {
      this.error = t('viewer_saveFailed', { error: errorText(err) });
      return false;
    } finally {
      this.saving = false;
    }
  }

  reset(): void {
    this.error = null;
  }
}

// Ctrl+S or Cmd+S.
export function isSaveKey(event: KeyboardEvent): boolean {
  return (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 's';
}
