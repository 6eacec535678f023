// The chat toolbar's authentication picker for Claude runs: the CLI's own login, or one of the
// providers the settings hold a credential for, or a local proxy of the provider presets. A choice is
// saved in the user settings and applies from the next session on.
import type { UserSettings } from '$lib/api/types';
import { findPreset, PROVIDER_PRESETS } from '$lib/settings/providers';

export const DEFAULT_PLATFORM = 'anthropic';

export interface AuthChoice {
  // "cli", or "api:" followed by the platform id.
  id: string;
  mode: 'cli' | 'api';
  platformId: string | null;
  // The provider's name; null for the CLI login (the picker names it).
  name: string | null;
  // A loopback proxy preset, probed for whether it runs.
  proxyBaseUrl: string | null;
}

export type ProxyState = 'running' | 'auth' | 'missing';

const apiChoice = (platformId: string, name: string, proxyBaseUrl: string | null): AuthChoice => ({
  id: `api:${platformId}`,
  mode: 'api',
  platformId,
  name,
  proxyBaseUrl
});

export function authChoices(settings: (Pick<UserSettings, 'platform_credentials'> & { anthropic_api_key?: unknown }) | null): AuthChoice[] {
  const out: AuthChoice[] = [{ id: 'cli', mode: 'cli', platformId: null, name: null, proxyBaseUrl: null }];
  const seen = new Set<string>();
  // The settings' own key (from before provider credentials) serves the default provider.
  if (typeof settings?.anthropic_api_key === 'string' && settings.anthropic_api_key !== '') {
    seen.add(DEFAULT_PLATFORM);
    out.push(apiChoice(DEFAULT_PLATFORM, findPreset(DEFAULT_PLATFORM)?.name ?? DEFAULT_PLATFORM, null));
  }
  for (const c of settings?.platform_credentials ?? []) {
    if (!c || typeof c.platform_id !== 'string' || c.platform_id === '' || seen.has(c.platform_id)) continue;
    seen.add(c.platform_id);
    const preset = findPreset(c.platform_id);
    const name = (typeof c.name === 'string' && c.name) || preset?.name || c.platform_id;
    out.push(apiChoice(c.platform_id, name, preset?.category === 'local' ? (c.base_url || preset.baseUrl) : null));
  }
  for (const preset of PROVIDER_PRESETS) {
    if (preset.category !== 'local' || seen.has(preset.id)) continue;
    out.push(apiChoice(preset.id, preset.name, preset.baseUrl));
  }
  return out;
}

// The choice the settings stand for (API mode without a platform is the default provider).
export function currentChoiceId(settings: Pick<UserSettings, 'auth_mode' | 'active_platform_id'> | null): string {
  if (settings?.auth_mode !== 'api') return 'cli';
  return `api:${settings.active_platform_id || DEFAULT_PLATFORM}`;
}

// The settings patch of a choice. Going back to the default provider from another one also resets the
// default model, which named a model of the provider left.
export function authPatch(choice: AuthChoice, currentPlatformId: string | null): Record<string, unknown> {
  if (choice.mode === 'cli') return { auth_mode: 'cli' };
  const patch: Record<string, unknown> = { auth_mode: 'api', active_platform_id: choice.platformId };
  const leaving = currentPlatformId ?? DEFAULT_PLATFORM;
  if (choice.platformId === DEFAULT_PLATFORM && leaving !== DEFAULT_PLATFORM) patch.default_model = null;
  return patch;
}

// The reply of `detect_local_proxy` as the picker shows it.
export function proxyState(reply: unknown): ProxyState {
  const r = reply as { running?: unknown; needsAuth?: unknown } | null;
  if (r?.running !== true) return 'missing';
  return r.needsAuth === true ? 'auth' : 'running';
}
