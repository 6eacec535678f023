// The Claude provider presets that the setup wizard offers and the start-up credential migration
// matches against, and that migration.

// One preset table for the wizard and the settings page, whose ids the native side knows.
export { PROVIDER_PRESETS, findPreset, type ProviderCategory, type ProviderPreset } from '$lib/settings/providers';
import { PROVIDER_PRESETS, findPreset } from '$lib/settings/providers';

export interface Credential {
  platform_id: string;
  name?: string;
  api_key?: string;
  base_url?: string;
  auth_env_var?: string;
  models?: string[];
  extra_env?: Record<string, string>;
  [member: string]: unknown;
}

// The one credential made from the older single-key settings, or null when there is nothing to
// migrate (credentials exist already, or no key was stored).
export function migratedCredential(settings: Record<string, unknown>): Credential | null {
  const existing = settings.platform_credentials;
  if (Array.isArray(existing) && existing.length > 0) return null;
  const key = typeof settings.anthropic_api_key === 'string' ? settings.anthropic_api_key : '';
  if (!key) return null;
  const baseUrl = typeof settings.anthropic_base_url === 'string' ? settings.anthropic_base_url.trim() : '';
  const authEnvVar = typeof settings.auth_env_var === 'string' && settings.auth_env_var ? settings.auth_env_var : 'ANTHROPIC_API_KEY';
  const preset = baseUrl ? PROVIDER_PRESETS.find((p) => p.baseUrl && p.baseUrl === baseUrl) : findPreset('anthropic');
  const credential: Credential = {
    platform_id: preset ? preset.id : 'custom-migrated',
    api_key: key,
    base_url: baseUrl,
    auth_env_var: authEnvVar
  };
  if (!preset) credential.name = 'Migrated';
  else credential.name = preset.name;
  return credential;
}
