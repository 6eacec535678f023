// The first-start setup wizard's steps and the settings it writes. The component asks the program
// (CLI check, login state, install methods, login) and moves between these steps.
import { BEDROCK_TIER_VAR } from '$lib/settings/providers';
import type { Credential, ProviderPreset } from './providers';

export type WizardAgent = 'claude' | 'codex';
export type WizardStep = 'agent' | 'checking' | 'notFound' | 'auth' | 'oauth' | 'apiKey' | 'done';

// Where the check leads: found and signed in → done; found → the sign-in choice; else not found.
export function stepAfterCheck(found: boolean, loggedIn: boolean): WizardStep {
  if (!found) return 'notFound';
  return loggedIn ? 'done' : 'auth';
}

export function isLoggedIn(agent: WizardAgent, status: unknown): boolean {
  const s = (status ?? {}) as { logged_in?: boolean; has_oauth?: boolean; has_api_key?: boolean };
  return agent === 'codex' ? !!s.logged_in : !!s.has_oauth || !!s.has_api_key;
}

export interface InstallMethod {
  id: string;
  name: string;
  command: string;
  available: boolean;
  unavailable_reason?: string;
  note?: string;
  recommended?: boolean;
}

// The available methods first (in their order), the first of all marked recommended.
export function orderInstallMethods(methods: readonly InstallMethod[]): InstallMethod[] {
  const ordered = [...methods.filter((m) => m.available), ...methods.filter((m) => !m.available)];
  return ordered.map((m, i) => ({ ...m, recommended: i === 0 && m.available }));
}

// The login's progress lines: "setup-progress" appends, "setup-progress-replace" replaces the last.
export function progressLines(lines: readonly string[], line: string, replace: boolean): string[] {
  if (replace && lines.length > 0) return [...lines.slice(0, -1), line];
  return [...lines, line];
}

export interface ApiKeyForm {
  key: string;
  baseUrl: string;
  region: string;
  profile: string;
  serviceTier: string;
}

export const BEDROCK_DEFAULT_REGION = 'us-east-1';

// The user-settings patch that stores an API-key sign-in with a provider and ends onboarding.
export function apiKeyPatch(
  preset: ProviderPreset,
  form: ApiKeyForm,
  existing: readonly Credential[],
  nowMs: number
): Record<string, unknown> {
  const bedrock = preset.id === 'bedrock';
  const custom = preset.category === 'custom';
  const id = custom ? `custom-${nowMs}` : preset.id;
  const baseUrl = bedrock ? '' : custom ? form.baseUrl.trim() : preset.baseUrl;
  const credential: Credential = {
    platform_id: id,
    name: preset.name,
    api_key: form.key.trim(),
    base_url: baseUrl,
    auth_env_var: preset.authEnvVar
  };
  if (preset.models) credential.models = preset.models;
  const extraEnv: Record<string, string> = { ...(preset.extraEnv ?? {}) };
  if (bedrock) {
    extraEnv.CLAUDE_CODE_USE_BEDROCK = '1';
    extraEnv.AWS_REGION = form.region.trim() || BEDROCK_DEFAULT_REGION;
    if (form.profile.trim()) extraEnv.AWS_PROFILE = form.profile.trim();
    if (form.serviceTier && form.serviceTier !== 'default') extraEnv[BEDROCK_TIER_VAR] = form.serviceTier;
  }
  if (Object.keys(extraEnv).length > 0) credential.extra_env = extraEnv;
  return {
    auth_mode: 'api',
    anthropic_api_key: bedrock ? null : credential.api_key,
    anthropic_base_url: bedrock ? null : baseUrl || null,
    auth_env_var: preset.authEnvVar,
    onboarding_completed: true,
    platform_credentials: [...existing.filter((c) => c.platform_id !== id), credential],
    active_platform_id: id
  };
}
