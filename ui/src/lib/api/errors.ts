// Command errors as the pages show them.
// Whether a command failed because this side does not have it: the desktop shell answers "Command X not
// found", the browser's dispatcher "unknown method: X" or "desktop only". A page hides the control of
// such a command instead of showing its error.
export function isCommandMissing(error: unknown, command: string): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return text === `Command ${command} not found` || text === `unknown method: ${command}` || text === 'desktop only';
}

export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// What went wrong, for a page's own "… failed: {error}": without the "Error: " of a thrown error and
// without the server's own "… failed: " before the reason, so the failure is not said twice.
export function failureReason(error: unknown): string {
  return errorText(error).replace(/^Error: /, '').replace(/^[A-Za-z][\w ]{0,40} failed: /, '');
}
