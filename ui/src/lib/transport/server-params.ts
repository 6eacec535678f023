// Argument keys as the web server's dispatcher reads them: the callers build camelCase keys, the
// dispatcher expects snake_case ones.

// "runId" -> "run_id": every capital letter becomes "_" and the same letter in lower case.
export function snakeCase(key: string): string {
  return key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
}

// Keys whose dispatcher name is not their snake_case form, per command.
const RENAMED: Record<string, Record<string, string>> = {
  get_team_inbox: { agentName: 'member_name' }
};

// The argument object with its top-level keys renamed; values (and keys inside them) stay as they are.
export function serverParams(command: string, args: Record<string, unknown> | undefined): Record<string, unknown> {
  const renamed = RENAMED[command] ?? {};
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args ?? {})) {
    out[renamed[key] ?? snakeCase(key)] = value;
  }
  return out;
}
