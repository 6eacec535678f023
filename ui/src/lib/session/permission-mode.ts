// The permission mode a session starts in, from the interface's setting names and the stored settings.
import type { AgentSettings, UserSettings } from '$lib/api/types';

// The interface's permission-mode setting as the session's mode.
export function sessionPermissionMode(setting: string | null | undefined): string | null {
  switch (setting) {
    case undefined:
    case null:
    case '':
      return null;
    case 'ask':
      return 'default';
    case 'auto_read':
      return 'acceptEdits';
    case 'auto_all':
      return 'bypassPermissions';
    case 'plan':
      return 'plan';
    case 'auto':
      return 'auto';
    case 'dont_ask':
      return 'dontAsk';
    default:
      return setting;
  }
}

// The mode a session starts in when nobody chose one, in the order the native side reads the stored
// settings: the agent's own mode, then its plan-mode switch, then the user's mode.
export function storedPermissionMode(settings: UserSettings | null, agentSettings: AgentSettings | null): string | null {
  return (
    sessionPermissionMode(agentSettings?.permission_mode ?? null) ??
    (agentSettings?.plan_mode ? 'plan' : null) ??
    sessionPermissionMode(settings?.permission_mode ?? null)
  );
}
