// Model providers the Claude agent can be pointed at (shared with the setup wizard), the Codex agent's
// outside providers, and the credential a provider form saves.
import type { PlatformCredential } from '$lib/api/types';

export type ProviderCategory = 'provider' | 'proxy' | 'local' | 'custom';
export const PROVIDER_CATEGORIES: readonly ProviderCategory[] = ['provider', 'proxy', 'local', 'custom'];

const AUTH_TOKEN = 'ANTHROPIC_AUTH_TOKEN';
const API_KEY = 'ANTHROPIC_API_KEY';

export interface ProviderPreset {
  id: string;
  name: string;
  category: ProviderCategory;
  baseUrl: string;
  authEnvVar: string;
  // Opus, Sonnet and Haiku tiers when the provider suggests them.
  models?: string[];
  extraEnv?: Record<string, string>;
  // Loopback proxies need no key.
  noKey?: boolean;
  setupHint?: string;
}

const timeout = (ms: string) => ({ API_TIMEOUT_MS: ms });

// The base URLs match the native side's table, which fills a credential's missing values at launch.
export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  { id: 'anthropic', name: 'Claude Code', category: 'provider', baseUrl: '', authEnvVar: API_KEY },
  {
    id: 'bedrock',
    name: 'Amazon Bedrock',
    category: 'provider',
    baseUrl: '',
    authEnvVar: API_KEY,
    extraEnv: { CLAUDE_CODE_USE_BEDROCK: '1', AWS_REGION: 'us-east-1' },
    noKey: true
  },
  { id: 'deepseek', name: 'DeepSeek', category: 'provider', baseUrl: 'https://api.deepseek.com/anthropic', authEnvVar: AUTH_TOKEN, extraEnv: timeout('600000') },
  { id: 'kimi', name: 'Kimi (Moonshot)', category: 'provider', baseUrl: 'https://api.moonshot.ai/anthropic', authEnvVar: AUTH_TOKEN },
  { id: 'kimi-coding', name: 'Kimi For Coding', category: 'provider', baseUrl: 'https://api.kimi.com/coding/', authEnvVar: API_KEY },
  { id: 'zhipu', name: 'Zhipu (智谱)', category: 'provider', baseUrl: 'https://open.bigmodel.cn/api/anthropic', authEnvVar: AUTH_TOKEN, extraEnv: timeout('3000000') },
  { id: 'zhipu-intl', name: 'Zhipu (智谱 Intl)', category: 'provider', baseUrl: 'https://api.z.ai/api/anthropic', authEnvVar: AUTH_TOKEN, extraEnv: timeout('3000000') },
  { id: 'bailian', name: 'Bailian (Coding Plan)', category: 'provider', baseUrl: 'https://coding.dashscope.aliyuncs.com/apps/anthropic', authEnvVar: AUTH_TOKEN },
  { id: 'bailian-api', name: 'Bailian (百炼 API)', category: 'provider', baseUrl: 'https://dashscope.aliyuncs.com/apps/anthropic', authEnvVar: AUTH_TOKEN },
  { id: 'doubao', name: 'DouBao (豆包)', category: 'provider', baseUrl: 'https://ark.cn-beijing.volces.com/api/coding', authEnvVar: AUTH_TOKEN },
  { id: 'minimax', name: 'MiniMax (International)', category: 'provider', baseUrl: 'https://api.minimax.io/anthropic', authEnvVar: AUTH_TOKEN, extraEnv: timeout('3000000') },
  { id: 'minimax-cn', name: 'MiniMax (China)', category: 'provider', baseUrl: 'https://api.minimaxi.com/anthropic', authEnvVar: AUTH_TOKEN, extraEnv: timeout('3000000') },
  { id: 'mimo', name: 'Xiaomi MiMo (小米)', category: 'provider', baseUrl: 'https://api.xiaomimimo.com/anthropic', authEnvVar: AUTH_TOKEN },
  { id: 'mimo-tp', name: 'Xiaomi MiMo (Token Plan)', category: 'provider', baseUrl: 'https://token-plan.xiaomimimo.com/anthropic', authEnvVar: AUTH_TOKEN },
  { id: 'hunyuan', name: 'Tencent Hunyuan (混元)', category: 'provider', baseUrl: 'https://api.hunyuan.cloud.tencent.com/anthropic', authEnvVar: AUTH_TOKEN },
  { id: 'siliconflow', name: 'SiliconFlow (硅基流动)', category: 'provider', baseUrl: 'https://api.siliconflow.cn/', authEnvVar: API_KEY },
  { id: 'stepfun', name: 'StepFun (阶跃星辰)', category: 'provider', baseUrl: 'https://api.stepfun.com/step_plan', authEnvVar: AUTH_TOKEN },
  { id: 'longcat', name: 'LongCat (美团)', category: 'provider', baseUrl: 'https://api.longcat.chat/anthropic', authEnvVar: AUTH_TOKEN },
  { id: 'iflytek', name: 'iFlytek Astron (讯飞星辰)', category: 'provider', baseUrl: 'https://maas-coding-api.cn-huabei-1.xf-yun.com/anthropic', authEnvVar: AUTH_TOKEN, extraEnv: timeout('600000') },
  { id: 'tencent-coding', name: 'Tencent Coding Plan (TokenHub)', category: 'provider', baseUrl: 'https://api.lkeap.cloud.tencent.com/coding/anthropic', authEnvVar: AUTH_TOKEN },
  { id: 'vercel', name: 'Vercel AI Gateway', category: 'proxy', baseUrl: 'https://ai-gateway.vercel.sh', authEnvVar: AUTH_TOKEN },
  { id: 'openrouter', name: 'OpenRouter', category: 'proxy', baseUrl: 'https://openrouter.ai/api', authEnvVar: AUTH_TOKEN },
  { id: 'aihubmix', name: 'AiHubMix', category: 'proxy', baseUrl: 'https://aihubmix.com', authEnvVar: AUTH_TOKEN },
  { id: 'requesty', name: 'Requesty', category: 'proxy', baseUrl: 'https://router.requesty.ai', authEnvVar: AUTH_TOKEN },
  { id: 'fireworks', name: 'Fireworks AI', category: 'proxy', baseUrl: 'https://api.fireworks.ai/inference', authEnvVar: AUTH_TOKEN },
  { id: 'deepinfra', name: 'DeepInfra', category: 'proxy', baseUrl: 'https://api.deepinfra.com/anthropic', authEnvVar: AUTH_TOKEN },
  { id: 'novita', name: 'Novita AI', category: 'proxy', baseUrl: 'https://api.novita.ai/anthropic', authEnvVar: AUTH_TOKEN },
  { id: 'zenmux', name: 'ZenMux', category: 'proxy', baseUrl: 'https://zenmux.ai/api/anthropic', authEnvVar: AUTH_TOKEN, extraEnv: timeout('30000000') },
  { id: 'ccswitch', name: 'CC Switch', category: 'local', baseUrl: 'http://127.0.0.1:15721', authEnvVar: AUTH_TOKEN, noKey: true, setupHint: 'Start CC Switch and enable its local proxy.' },
  { id: 'ccr', name: 'Claude Code Router', category: 'local', baseUrl: 'http://127.0.0.1:3456', authEnvVar: AUTH_TOKEN, noKey: true, setupHint: 'npm install -g @musistudio/claude-code-router && ccr start' },
  { id: 'ollama', name: 'Ollama', category: 'local', baseUrl: 'http://localhost:11434', authEnvVar: AUTH_TOKEN, noKey: true, setupHint: 'ollama serve' },
  { id: 'custom', name: 'Custom', category: 'custom', baseUrl: '', authEnvVar: AUTH_TOKEN }
];

export const CUSTOM_PREFIX = 'custom-';

export function findPreset(id: string): ProviderPreset | undefined {
  return PROVIDER_PRESETS.find((p) => p.id === id);
}

// The presets followed by the saved custom endpoints, each shown as a provider of category "custom".
export function providerChoices(saved: readonly PlatformCredential[]): ProviderPreset[] {
  const custom = saved
    .filter((c) => c.platform_id.startsWith(CUSTOM_PREFIX))
    .map<ProviderPreset>((c) => ({
      id: c.platform_id,
      name: c.name || c.platform_id,
      category: 'custom',
      baseUrl: c.base_url ?? '',
      authEnvVar: typeof c.auth_env_var === 'string' ? c.auth_env_var : AUTH_TOKEN,
      models: c.models,
      extraEnv: (c.extra_env as Record<string, string> | undefined) ?? undefined
    }));
  return [...PROVIDER_PRESETS, ...custom];
}

// Amazon Bedrock's service tiers; "default" is the tier without ANTHROPIC_BEDROCK_SERVICE_TIER.
export const BEDROCK_SERVICE_TIERS = ['default', 'priority', 'flex'] as const;
export const BEDROCK_TIER_VAR = 'ANTHROPIC_BEDROCK_SERVICE_TIER';

// Extra variables typed as KEY=value lines or as a JSON object; null with the offending line.
export function parseExtraEnv(text: string): { env: Record<string, string> } | { error: string } {
  const trimmed = text.trim();
  if (trimmed === '') return { env: {} };
  if (trimmed.startsWith('{')) {
    try {
      const value: unknown = JSON.parse(trimmed);
      if (value === null || typeof value !== 'object' || Array.isArray(value)) return { error: trimmed };
      const env: Record<string, string> = {};
      for (const [k, v] of Object.entries(value as Record<string, unknown>)) env[k] = String(v);
      return { env };
    } catch {
      return { error: trimmed };
    }
  }
  const env: Record<string, string> = {};
  for (const raw of trimmed.split('\n')) {
    const line = raw.trim().replace(/^export\s+/, '');
    if (line === '' || line.startsWith('#')) continue;
    const eq = line.indexOf('=');
    if (eq <= 0) return { error: raw };
    env[line.slice(0, eq).trim()] = line.slice(eq + 1).trim().replace(/^(['"])(.*)\1$/, '$2');
  }
  return { env };
}

// The variables' text with one variable set (an empty value removes it); text that does not read as
// variables is left as it is.
export function withEnvVar(text: string, key: string, value: string): string {
  const parsed = parseExtraEnv(text);
  if ('error' in parsed) return text;
  const env = { ...parsed.env };
  if (value.trim() === '') delete env[key];
  else env[key] = value.trim();
  return formatExtraEnv(env);
}

export function formatExtraEnv(env: Record<string, string> | undefined | null): string {
  return Object.entries(env ?? {})
    .map(([k, v]) => `${k}=${v}`)
    .join('\n');
}

// The stored model list for the three tiers: Sonnet carries the list (Opus and Haiku inherit it);
// without Sonnet the provider's defaults apply and nothing is stored.
export function modelTiers(opus: string, sonnet: string, haiku: string): string[] | undefined {
  const s = sonnet.trim();
  if (s === '') return undefined;
  return [opus.trim() || s, s, haiku.trim() || s];
}

export function tiersOf(models: readonly string[] | undefined): { opus: string; sonnet: string; haiku: string } {
  if (!models || models.length === 0) return { opus: '', sonnet: '', haiku: '' };
  if (models.length === 1) return { opus: '', sonnet: models[0], haiku: '' };
  if (models.length === 2) return { opus: models[0], sonnet: models[0], haiku: models[1] };
  // A tier equal to Sonnet was inherited from it: shown empty, it is stored the same way again.
  const [opus, sonnet, haiku] = models;
  return { opus: opus === sonnet ? '' : opus, sonnet, haiku: haiku === sonnet ? '' : haiku };
}

export interface ProviderForm {
  apiKey: string;
  baseUrl: string;
  name: string;
  authEnvVar: string;
  opus: string;
  sonnet: string;
  haiku: string;
  extraEnv: Record<string, string>;
}

// The credential a provider form saves; a new custom provider gets its own id.
export function buildCredential(preset: ProviderPreset, form: ProviderForm, now: () => number = Date.now): PlatformCredential {
  const id = preset.id === 'custom' ? `${CUSTOM_PREFIX}${now()}` : preset.id;
  const custom = id.startsWith(CUSTOM_PREFIX);
  const credential: PlatformCredential = { platform_id: id };
  if (form.apiKey.trim() !== '') credential.api_key = form.apiKey.trim();
  const base = custom ? form.baseUrl.trim() : preset.baseUrl;
  if (base !== '') credential.base_url = base;
  credential.auth_env_var = custom ? form.authEnvVar.trim() || AUTH_TOKEN : preset.authEnvVar;
  if (custom) credential.name = form.name.trim() || preset.name;
  const models = modelTiers(form.opus, form.sonnet, form.haiku);
  if (models) credential.models = models;
  const env = { ...(preset.id === 'custom' ? {} : preset.extraEnv), ...form.extraEnv };
  if (Object.keys(env).length > 0) credential.extra_env = env;
  return credential;
}

// The settings patch that stores a credential (replacing one of the same id) and makes it active; the
// legacy key and base URL follow the active provider, except for Bedrock, which uses neither.
export function activateCredentialPatch(saved: readonly PlatformCredential[], credential: PlatformCredential): Record<string, unknown> {
  const list = saved.filter((c) => c.platform_id !== credential.platform_id);
  list.push(credential);
  const bedrock = credential.platform_id === 'bedrock';
  return {
    auth_mode: 'api',
    platform_credentials: list,
    active_platform_id: credential.platform_id,
    anthropic_api_key: bedrock ? null : credential.api_key ?? null,
    anthropic_base_url: bedrock ? null : credential.base_url ?? null,
    auth_env_var: credential.auth_env_var ?? null
  };
}

// Whether saving a provider at `base` from a browser needs its key typed again: a stored key goes only to
// the address it was saved with, so a new address with the key left masked (or empty) is refused.
export function addressNeedsKey(storedBase: string | null | undefined, base: string, key: string): boolean {
  const trimmed = (url: string) => url.trim().replace(/\/+$/, '');
  if (trimmed(base) === '' || trimmed(base) === trimmed(storedBase ?? '')) return false;
  const k = key.trim();
  return k === '' || k.startsWith('********');
}

// Switching back to the CLI's own login or key.
export const CLI_AUTH_PATCH = {
  auth_mode: 'cli',
  anthropic_base_url: null,
  active_platform_id: null,
  auth_env_var: null
} as const;

export interface CodexProviderPreset {
  id: string;
  name: string;
  baseUrl: string;
  envKey: string;
  model?: string;
  local?: boolean;
}

export const CODEX_PROVIDER_PRESETS: readonly CodexProviderPreset[] = [
  { id: 'bedrock', name: 'Amazon Bedrock', baseUrl: 'https://bedrock-runtime.{region}.amazonaws.com/openai/v1', envKey: 'AWS_BEARER_TOKEN_BEDROCK' },
  { id: 'vercel', name: 'Vercel AI Gateway', baseUrl: 'https://ai-gateway.vercel.sh/v1', envKey: 'AI_GATEWAY_API_KEY', model: 'openai/gpt-5.6-sol' },
  { id: 'openrouter', name: 'OpenRouter', baseUrl: 'https://openrouter.ai/api/v1', envKey: 'OPENROUTER_API_KEY', model: 'openai/gpt-5.6-sol' },
  { id: 'portkey', name: 'Portkey', baseUrl: 'https://api.portkey.ai/v1', envKey: 'PORTKEY_API_KEY' },
  { id: 'aihubmix', name: 'AiHubMix', baseUrl: 'https://aihubmix.com/v1', envKey: 'AIHUBMIX_API_KEY' },
  { id: 'requesty', name: 'Requesty', baseUrl: 'https://router.requesty.ai/v1', envKey: 'REQUESTY_API_KEY' },
  { id: 'fireworks', name: 'Fireworks AI', baseUrl: 'https://api.fireworks.ai/inference/v1', envKey: 'FIREWORKS_API_KEY' },
  { id: 'zenmux', name: 'ZenMux', baseUrl: 'https://zenmux.ai/api/v1', envKey: 'ZENMUX_API_KEY' },
  { id: 'ollama', name: 'Ollama', baseUrl: 'http://localhost:11434/v1', envKey: '', local: true },
  { id: 'custom', name: 'Custom', baseUrl: '', envKey: 'OPENAI_API_KEY' }
];

// The Codex provider record as stored in the settings' `codex_provider`.
export function codexProviderRecord(
  preset: CodexProviderPreset,
  form: { baseUrl: string; apiKey: string; model: string; region: string; name: string }
): Record<string, unknown> {
  const region = form.region.trim() || 'us-east-1';
  const presetBase = preset.baseUrl.replace('{region}', region);
  const record: Record<string, unknown> = {
    id: preset.id,
    name: preset.id === 'custom' ? form.name.trim() || preset.name : preset.name,
    base_url: preset.id === 'custom' ? form.baseUrl.trim() : form.baseUrl.trim() || presetBase,
    env_key: preset.envKey,
    wire_api: 'responses'
  };
  const model = form.model.trim() || preset.model || '';
  if (model !== '') record.model = model;
  if (form.apiKey.trim() !== '') record.api_key = form.apiKey.trim();
  return record;
}

export interface CodexAuthState {
  installed?: boolean;
  version?: string | null;
  logged_in?: boolean;
  auth_method?: string | null;
}

// How the Codex agent signs in, as the Connection card says it: a provider managed by the app is
// what runs use, whatever the CLI's own login says. Returns a catalogue key and its values.
export function codexSignInLine(
  auth: CodexAuthState,
  provider: { name?: unknown } | null | undefined
): { key: string; values?: Record<string, string> } {
  if (provider) return { key: 'set_codexUsesProvider', values: { name: typeof provider.name === 'string' && provider.name !== '' ? provider.name : 'custom' } };
  if (!auth.logged_in) return { key: 'set_codexLoggedOut' };
  if (auth.auth_method === 'chatgpt') return { key: 'set_codexChatgpt' };
  if (auth.auth_method === 'api_key') return { key: 'set_codexApiKey' };
  return { key: 'set_codexLoggedIn' };
}
