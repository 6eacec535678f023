import { describe, expect, it } from 'vitest';
import { CLAUDE_FIELDS, CODEX_FIELDS, fieldPatch, isProjectOverride, parseTimeoutMinutes, viewValue } from './cli-fields';
import {
  activateCredentialPatch,
  addressNeedsKey,
  buildCredential,
  codexProviderRecord,
  codexSignInLine,
  CODEX_PROVIDER_PRESETS,
  findPreset,
  modelTiers,
  parseExtraEnv,
  providerChoices,
  tiersOf,
  type ProviderForm
} from './providers';
import { copyIdCommand, EMPTY_HOST_FORM, hostOf, removeHost, sshFailureText, upsertHost, type RemoteHost } from './remote-hosts';
import { accessLink, addOrigin, checkForm, maskToken, restartConfig, type WebServerForm } from './web-server';

const form = (over: Partial<WebServerForm> = {}): WebServerForm => ({
  enabled: true,
  port: '9476',
  bind: '127.0.0.1',
  tunnelUrl: '',
  allowedOrigins: [],
  ...over
});

describe('web server form', () => {
  it.each([
    ['80', 'port'],
    ['1023', 'port'],
    ['65536', 'port'],
    ['9x', 'port'],
    ['1024', null],
    ['65535', null]
  ])('port %s', (port, error) => {
    const check = checkForm(form({ port }));
    expect(check.ok ? null : check.error).toBe(error);
  });

  it('refuses a tunnel that is not http(s) and accepts an empty one', () => {
    expect(checkForm(form({ tunnelUrl: 'ftp://x.example' }))).toEqual({ ok: false, error: 'tunnel' });
    expect(checkForm(form({ tunnelUrl: '  ' }))).toEqual({ ok: true });
  });

  it('keeps only the origin of an allowed origin and never adds it twice', () => {
    const once = addOrigin([], 'https://app.example.com:8443/some/path/');
    expect(once).toEqual(['https://app.example.com:8443']);
    expect(addOrigin(once!, 'https://app.example.com:8443/')).toEqual(['https://app.example.com:8443']);
    expect(addOrigin([], 'app.example.com')).toBeNull();
  });

  it('sends the configuration the restart expects, and the empty one when disabled', () => {
    expect(restartConfig(form({ tunnelUrl: ' https://t.example ', allowedOrigins: ['https://a.example'] }))).toEqual({
      enabled: true,
      port: 9476,
      bind: '127.0.0.1',
      allowed_origins: ['https://a.example'],
      tunnel_url: 'https://t.example'
    });
    expect(restartConfig(form({ allowedOrigins: [] })).allowed_origins).toBeNull();
    expect(restartConfig(form({ enabled: false, port: '80' }))).toEqual({
      enabled: false,
      port: 0,
      bind: '',
      allowed_origins: null,
      tunnel_url: null
    });
  });

  it.each([
    [{ bind: '127.0.0.1', port: 9476, token: 'abc' }, 'http://127.0.0.1:9476/login#token=abc'],
    [{ bind: '0.0.0.0', port: 9476, token: 'abc', lanIp: '192.0.2.7' }, 'http://192.0.2.7:9476/login#token=abc'],
    [{ bind: '::', port: 9000, token: 'abc', lanIp: '2001:db8::5' }, 'http://[2001:db8::5]:9000/login#token=abc'],
    [{ bind: '0.0.0.0', port: 9476, token: 'abc', lanIp: null }, null],
    // A tunnel carries the token in the fragment too: it never reaches the proxy's log.
    [{ bind: '127.0.0.1', port: 9476, token: 'a b', tunnelUrl: 'https://t.example/x?y=1' }, 'https://t.example/login#token=a%20b']
  ])('access link %j', (args, expected) => {
    expect(accessLink(args)).toBe(expected);
  });

  it('masks the token but its last four characters', () => {
    expect(maskToken('abcdefgh1234')).toBe('••••••••1234');
    expect(maskToken('abc')).toBe('••••');
  });
});

describe('providers', () => {
  const empty: ProviderForm = { apiKey: '', baseUrl: '', name: '', authEnvVar: '', opus: '', sonnet: '', haiku: '', extraEnv: {} };

  it('asks for the key again only where a new address would take a stored one', () => {
    const cases: [string | null, string, string, boolean][] = [
      ['http://127.0.0.1:4000', 'http://127.0.0.1:4000/', '', false], // the stored address, a slash aside
      ['http://127.0.0.1:4000', 'http://127.0.0.1:4001', '********wxyz', true],
      ['http://127.0.0.1:4000', 'http://127.0.0.1:4001', '', true],
      ['http://127.0.0.1:4000', 'http://127.0.0.1:4001', 'sk-typed-again', false],
      [null, 'https://llm.example', '', true], // a provider not stored yet
      [null, '', '', false]
    ];
    for (const [stored, base, key, needs] of cases) expect(addressNeedsKey(stored, base, key), `${stored} → ${base} / ${key}`).toBe(needs);
  });

  it('reads extra variables as KEY=value lines or JSON and names the bad line', () => {
    expect(parseExtraEnv('A=1\n# note\nexport B="two words"\n')).toEqual({ env: { A: '1', B: 'two words' } });
    expect(parseExtraEnv('{"A": 1, "B": "x"}')).toEqual({ env: { A: '1', B: 'x' } });
    expect(parseExtraEnv('A=1\nnot a pair')).toEqual({ error: 'not a pair' });
    expect(parseExtraEnv('{broken')).toEqual({ error: '{broken' });
    expect(parseExtraEnv('  ')).toEqual({ env: {} });
  });

  it('sets and removes one variable in the variables text', async () => {
    const { withEnvVar } = await import('./providers');
    expect(withEnvVar('CLAUDE_CODE_USE_BEDROCK=1\nAWS_REGION=us-east-1', 'AWS_REGION', 'eu-west-1')).toBe('CLAUDE_CODE_USE_BEDROCK=1\nAWS_REGION=eu-west-1');
    expect(withEnvVar('A=1', 'AWS_PROFILE', 'dev')).toBe('A=1\nAWS_PROFILE=dev');
    expect(withEnvVar('A=1\nAWS_PROFILE=dev', 'AWS_PROFILE', ' ')).toBe('A=1');
    expect(withEnvVar('not vars', 'A', '1')).toBe('not vars');
  });

  it('stores three tiers only when Sonnet is set, Opus and Haiku inheriting it', () => {
    expect(modelTiers('', '', 'h')).toBeUndefined();
    expect(modelTiers('', 's', '')).toEqual(['s', 's', 's']);
    expect(modelTiers('o', 's', 'h')).toEqual(['o', 's', 'h']);
    expect(tiersOf(['o', 's', 'h'])).toEqual({ opus: 'o', sonnet: 's', haiku: 'h' });
    expect(tiersOf(['only'])).toEqual({ opus: '', sonnet: 'only', haiku: '' });
    expect(tiersOf(['s', 's', 'h'])).toEqual({ opus: '', sonnet: 's', haiku: 'h' });
  });

  it('builds a preset credential with its own base URL and variables', () => {
    const credential = buildCredential(findPreset('deepseek')!, { ...empty, apiKey: ' sk-1 ', baseUrl: 'https://ignored' });
    expect(credential).toEqual({
      platform_id: 'deepseek',
      api_key: 'sk-1',
      base_url: 'https://api.deepseek.com/anthropic',
      auth_env_var: 'ANTHROPIC_AUTH_TOKEN',
      extra_env: { API_TIMEOUT_MS: '600000' }
    });
  });

  it('saves a custom endpoint under a fresh id, lists it after the presets and activates it', () => {
    const credential = buildCredential(
      findPreset('custom')!,
      { ...empty, apiKey: 'k', baseUrl: 'http://127.0.0.1:9/', name: 'Mine', sonnet: 'm1', extraEnv: { X: '1' } },
      () => 42
    );
    expect(credential).toMatchObject({ platform_id: 'custom-42', name: 'Mine', base_url: 'http://127.0.0.1:9/', models: ['m1', 'm1', 'm1'], extra_env: { X: '1' } });
    const choices = providerChoices([credential]);
    expect(choices.at(-1)).toMatchObject({ id: 'custom-42', name: 'Mine', category: 'custom' });
    const patch = activateCredentialPatch([{ platform_id: 'custom-42', api_key: 'old' }, { platform_id: 'kimi' }], credential);
    expect(patch).toMatchObject({ auth_mode: 'api', active_platform_id: 'custom-42', anthropic_api_key: 'k', anthropic_base_url: 'http://127.0.0.1:9/' });
    expect((patch.platform_credentials as { platform_id: string }[]).map((c) => c.platform_id)).toEqual(['kimi', 'custom-42']);
  });

  it('keeps the legacy key and base URL empty for Bedrock', () => {
    const credential = buildCredential(findPreset('bedrock')!, { ...empty, apiKey: 'b' });
    expect(activateCredentialPatch([], credential)).toMatchObject({ anthropic_api_key: null, anthropic_base_url: null });
  });

  it('builds the Codex provider with the Bedrock region in its base URL', () => {
    const bedrock = CODEX_PROVIDER_PRESETS.find((p) => p.id === 'bedrock')!;
    const record = codexProviderRecord(bedrock, { baseUrl: '', apiKey: '', model: '', region: 'eu-west-1', name: '' });
    expect(record).toEqual({
      id: 'bedrock',
      name: 'Amazon Bedrock',
      base_url: 'https://bedrock-runtime.eu-west-1.amazonaws.com/openai/v1',
      env_key: 'AWS_BEARER_TOKEN_BEDROCK',
      wire_api: 'responses'
    });
  });

  it('says a saved Codex provider signs the agent in, whatever the CLI login says', () => {
    const out = { installed: true, logged_in: false };
    const cases: [Parameters<typeof codexSignInLine>, ReturnType<typeof codexSignInLine>][] = [
      [[out, { name: 'Loopback Codex' }], { key: 'set_codexUsesProvider', values: { name: 'Loopback Codex' } }],
      [[out, { name: '' }], { key: 'set_codexUsesProvider', values: { name: 'custom' } }],
      [[out, null], { key: 'set_codexLoggedOut' }],
      [[{ installed: true, logged_in: true, auth_method: 'chatgpt' }, undefined], { key: 'set_codexChatgpt' }],
      [[{ installed: true, logged_in: true, auth_method: 'api_key' }, null], { key: 'set_codexApiKey' }],
      [[{ installed: true, logged_in: true, auth_method: null }, null], { key: 'set_codexLoggedIn' }]
    ];
    for (const [args, want] of cases) expect(codexSignInLine(...args)).toEqual(want);
  });
});

describe('CLI configuration fields', () => {
  const field = (key: string) => [...CLAUDE_FIELDS, ...CODEX_FIELDS].find((f) => f.key === key)!;

  it.each([
    ['thinkingEnabled', undefined, { kind: 'value', value: true, unrecognized: false }],
    ['verbose', true, { kind: 'value', value: true, unrecognized: false }],
    ['teammateMode', 'sometimes', { kind: 'value', value: 'sometimes', unrecognized: true }],
    ['sandbox_mode', { nested: 1 }, { kind: 'table' }],
    ['model', undefined, { kind: 'value', value: null, unrecognized: false }]
  ])('%s reads %j', (key, stored, expected) => {
    expect(viewValue(field(key), stored)).toEqual(expected);
  });

  it('removes a key for an empty choice and trims texts', () => {
    expect(fieldPatch(field('defaultPermissionMode'), '')).toEqual({ defaultPermissionMode: null });
    expect(fieldPatch(field('language'), ' fr ')).toEqual({ language: 'fr' });
    expect(fieldPatch(field('verbose'), false)).toEqual({ verbose: false });
  });

  it('marks keys the project sets', () => {
    expect(isProjectOverride({ verbose: false }, 'verbose')).toBe(true);
    expect(isProjectOverride({}, 'verbose')).toBe(false);
    expect(isProjectOverride(null, 'verbose')).toBe(false);
  });

  it.each([
    ['', { value: null }],
    [' 15 ', { value: 15 }],
    ['0', { value: 0 }],
    ['-5', null],
    ['2.5', null],
    ['ten', null]
  ])('time-out %j', (text, expected) => {
    expect(parseTimeoutMinutes(text)).toEqual(expected);
  });
});

describe('remote hosts', () => {
  const a: RemoteHost = { name: 'a', host: 'a.example', user: 'u', port: 22, forward_api_key: false };

  it('requires name, host and user and a port in range', () => {
    expect(hostOf({ ...EMPTY_HOST_FORM, name: 'x', host: 'h' })).toBe('required');
    expect(hostOf({ ...EMPTY_HOST_FORM, name: 'x', host: 'h', user: 'u', port: '70000' })).toBe('port');
    expect(hostOf({ ...EMPTY_HOST_FORM, name: ' x ', host: 'h', user: 'u', port: '', keyPath: ' ~/.ssh/id ' })).toEqual({
      name: 'x',
      host: 'h',
      user: 'u',
      port: 22,
      key_path: '~/.ssh/id',
      forward_api_key: false
    });
  });

  it('replaces a renamed host in place, appends a new one and removes by name', () => {
    const b = { ...a, name: 'b' };
    expect(upsertHost([a, b], { ...a, name: 'a2' }, 'a').map((h) => h.name)).toEqual(['a2', 'b']);
    expect(upsertHost([a], b).map((h) => h.name)).toEqual(['a', 'b']);
    expect(removeHost([a, b], 'a')).toEqual([b]);
  });

  it('shows how to install the key, with ssh-copy-id when present', () => {
    const host = { ...EMPTY_HOST_FORM, host: 'h', user: 'u', port: '2222' };
    expect(copyIdCommand('~/.ssh/id_ed25519.pub', host, true)).toBe('ssh-copy-id -i ~/.ssh/id_ed25519.pub -p 2222 u@h');
    expect(copyIdCommand('~/.ssh/id_ed25519.pub', host, false)).toContain('ssh -p 2222 u@h');
  });
});

describe('a failed connection test', () => {
  const prefixed = (error: string) => `SSH failed: ${error}`;
  it.each<[string | null, string]>([
    ['SSH failed (exit 255): Permission denied (publickey).', 'SSH failed (exit 255): Permission denied (publickey).'],
    ['SSH connection timed out (15s)', 'SSH connection timed out (15s)'],
    ['SSH spawn failed: No such file', 'SSH spawn failed: No such file'],
    ['host key changed', 'SSH failed: host key changed'],
    [null, 'SSH failed: ']
  ])('%s', (error, shown) => {
    expect(sshFailureText(error, prefixed)).toBe(shown);
  });
});

describe('latest-only application', () => {
  it('applies one value at a time and replaces a waiting one with the newest', async () => {
    const { LatestOnly } = await import('./save-queue');
    const applied: number[] = [];
    let release: () => void = () => undefined;
    const queue = new LatestOnly<number>((v) => {
      applied.push(v);
      return v === 1 ? new Promise<void>((r) => (release = r)) : Promise.resolve();
    });
    const first = queue.request(1);
    void queue.request(2);
    void queue.request(3);
    expect(applied).toEqual([1]);
    release();
    await first;
    expect(applied).toEqual([1, 3]);
  });
});
