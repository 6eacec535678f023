import { describe, expect, it } from 'vitest';
import { authChoices, authPatch, currentChoiceId, proxyState } from './auth-picker';

describe('auth picker', () => {
  it('offers the CLI login, the stored credentials once each, then the local proxies not stored', () => {
    const choices = authChoices({
      platform_credentials: [
        { platform_id: 'deepseek' },
        { platform_id: 'custom-1', name: 'My gateway' },
        { platform_id: 'deepseek', name: 'again' },
        { platform_id: 'ollama', base_url: 'http://127.0.0.1:11500' },
        { platform_id: '' }
      ]
    });
    expect(choices.map((c) => [c.id, c.name, c.proxyBaseUrl])).toEqual([
      ['cli', null, null],
      ['api:deepseek', 'DeepSeek', null],
      ['api:custom-1', 'My gateway', null],
      ['api:ollama', 'Ollama', 'http://127.0.0.1:11500'],
      ['api:ccswitch', 'CC Switch', 'http://127.0.0.1:15721'],
      ['api:ccr', 'Claude Code Router', 'http://127.0.0.1:3456']
    ]);
    expect(authChoices(null).map((c) => c.id)).toEqual(['cli', 'api:ccswitch', 'api:ccr', 'api:ollama']);
    // A key of the settings' own serves the default provider, which stays offered after another choice.
    expect(authChoices({ anthropic_api_key: '...1234', platform_credentials: [{ platform_id: 'anthropic' }] }).map((c) => c.id).slice(0, 3)).toEqual([
      'cli',
      'api:anthropic',
      'api:ccswitch'
    ]);
  });

  it('reads the current choice from the settings', () => {
    expect([
      currentChoiceId(null),
      currentChoiceId({ auth_mode: 'cli', active_platform_id: 'deepseek' }),
      currentChoiceId({ auth_mode: 'api', active_platform_id: null }),
      currentChoiceId({ auth_mode: 'api', active_platform_id: 'kimi' })
    ]).toEqual(['cli', 'cli', 'api:anthropic', 'api:kimi']);
  });

  it('saves the mode and provider, and resets the default model only when going back to the default provider', () => {
    const [cli, deepseek] = authChoices({ platform_credentials: [{ platform_id: 'deepseek' }] });
    const anthropic = { id: 'api:anthropic', mode: 'api' as const, platformId: 'anthropic', name: 'Claude Code', proxyBaseUrl: null };
    expect(authPatch(cli, 'deepseek')).toEqual({ auth_mode: 'cli' });
    expect(authPatch(deepseek, null)).toEqual({ auth_mode: 'api', active_platform_id: 'deepseek' });
    expect(authPatch(anthropic, 'deepseek')).toEqual({ auth_mode: 'api', active_platform_id: 'anthropic', default_model: null });
    expect(authPatch(anthropic, null)).toEqual({ auth_mode: 'api', active_platform_id: 'anthropic' });
  });

  it('shows a proxy as running, running with auth required, or not detected', () => {
    expect([proxyState({ running: true, needsAuth: false }), proxyState({ running: true, needsAuth: true }), proxyState({ running: false }), proxyState(null)]).toEqual([
      'running',
      'auth',
      'missing',
      'missing'
    ]);
  });
});
