// What the CLI-changing commands answer ({success, message}) as the page's toasts show it.
import { t } from '$lib/i18n/index.svelte';
import { toasts } from '$lib/shell/toasts.svelte';

export interface CommandResult {
  success: boolean;
  message: string;
}

function isCommandResult(value: unknown): value is CommandResult {
  return value !== null && typeof value === 'object' && typeof (value as CommandResult).success === 'boolean';
}

// Runs an action, shows its message as a success or error toast, and reloads on success. A rejected
// call shows "Failed: {error}" (or the caller's wording) and leaves the section as it was.
export async function runAction(
  action: () => Promise<unknown>,
  reload: () => Promise<void> | void,
  failure: (error: string) => string = (error) => t('ext_failed', { error }),
  success?: string
): Promise<boolean> {
  try {
    const reply = await action();
    if (isCommandResult(reply) && !reply.success) {
      toasts.show(reply.message || failure(''), 'error', 5000);
      return false;
    }
    const text = success ?? (isCommandResult(reply) ? reply.message : '');
    if (text) toasts.show(text, 'info');
    await reload();
    return true;
  } catch (err) {
    toasts.show(failure(err instanceof Error ? err.message : String(err)), 'error', 5000);
    return false;
  }
}
