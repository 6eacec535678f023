// The Claude provider presets that the setup wizard offers and the start-up credential migration
// matches against (the settings page shows the same list).

export type ProviderCategory = 'provider' | 'proxy' | 'local' | 'custom';

export interface ProviderPreset {
  id: string;
  name: string;
  baseUrl: string;
  authEnvVar: string;
  category: ProviderCategory;
  models?: string[];
  extraEnv?: Record<string, string>;
}

export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  { id: 'anthropic', name: 'Anthropic', baseUrl: '', authEnvVar: 'ANTHROPIC_API_KEY', category: 'provider' },
  { id: 'bedrock', name: 'Amazon Bedrock', baseUrl: '', authEnvVar: 'AWS_BEARER_TOKEN_BEDROCK', category: 'provider' },
  { id: 'openrouter', name: 'OpenRouter', baseUrl: 'https://openrouter.ai/api', authEnvVar: 'ANTHROPIC_AUTH_TOKEN', category: 'provider' },
  { id: 'deepseek', name: 'DeepSeek', baseUrl: 'https://api.deepseek.com/anthropic', authEnvVar: 'ANTHROPIC_AUTH_TOKEN', category: 'provider' },
  { id: 'moonshot', name: 'Moonshot (Kimi)', baseUrl: 'https://api.moonshot.ai/anthropic', authEnvVar: 'ANTHROPIC_AUTH_TOKEN', category: 'provider' },
  { id: 'zhipu', name: 'Zhipu GLM', baseUrl: 'https://open.bigmodel.cn/api/anthropic', authEnvVar: 'ANTHROPIC_AUTH_TOKEN', category: 'provider' },
  { id: 'litellm', name: 'LiteLLM', baseUrl: 'http://localhost:4000', authEnvVar: 'ANTHROPIC_AUTH_TOKEN', category: 'proxy' },
  { id: 'ollama', name: 'Ollama', baseUrl: 'http://localhost:11434', authEnvVar: 'ANTHROPIC_AUTH_TOKEN', category: 'local' },
  { id: 'custom', name: 'Custom', baseUrl: '', authEnvVar: 'ANTHROPIC_API_KEY', category: 'custom' }
];

export function findPreset(id: string): ProviderPreset | undefined {
  return PROVIDER_PRESETS.find((p) => p.id === id);
}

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
