import { describe, expect, it } from 'vitest';
import { importAllNew, sessionActions, syncNotice, type CliSession } from './cli-import';
import { findPreset, migratedCredential, type ProviderPreset } from './providers';
import { startupPlan, isExternalClick } from './startup';
import { apiKeyPatch, isLoggedIn, orderInstallMethods, progressLines, stepAfterCheck } from './wizard';
import { formatSize } from './workspace';
import { filterRules, updateArgs, withRule } from './permission-rules';

const form = { key: ' sk-1 ', baseUrl: '', region: '', profile: '', serviceTier: 'default' };

describe('the setup wizard', () => {
  it.each([
    [true, true, 'done'],
    [true, false, 'auth'],
    [false, true, 'notFound']
  ] as const)('found %s, signed in %s leads to %s', (found, signedIn, step) => expect(stepAfterCheck(found, signedIn)).toBe(step));

  it('reads the sign-in state of each agent', () => {
    expect([isLoggedIn('codex', { logged_in: true }), isLoggedIn('codex', { has_oauth: true })]).toEqual([true, false]);
    expect([isLoggedIn('claude', { has_api_key: true }), isLoggedIn('claude', null)]).toEqual([true, false]);
  });

  it('lists available install methods first and recommends the first', () => {
    const methods = orderInstallMethods([
      { id: 'brew', name: 'Homebrew', command: 'brew install', available: false },
      { id: 'npm', name: 'npm', command: 'npm i -g', available: true },
      { id: 'script', name: 'Script', command: 'curl', available: true }
    ]);
    expect(methods.map((m) => [m.id, m.recommended])).toEqual([['npm', true], ['script', false], ['brew', false]]);
    expect(orderInstallMethods([{ id: 'x', name: 'x', command: '', available: false }])[0].recommended).toBe(false);
  });

  it('appends progress lines, or replaces the last one', () => {
    expect(progressLines(progressLines(['a'], 'b', false), 'c', true)).toEqual(['a', 'c']);
    expect(progressLines([], 'first', true)).toEqual(['first']);
  });

  it('stores an API key with a preset, replacing that provider and ending onboarding', () => {
    const patch = apiKeyPatch(findPreset('anthropic') as ProviderPreset, form, [{ platform_id: 'anthropic', api_key: 'old' }, { platform_id: 'x' }], 5);
    expect(patch).toMatchObject({ auth_mode: 'api', anthropic_api_key: 'sk-1', anthropic_base_url: null, onboarding_completed: true, active_platform_id: 'anthropic' });
    expect((patch.platform_credentials as Array<{ platform_id: string }>).map((c) => c.platform_id)).toEqual(['x', 'anthropic']);
  });

  it('gives a custom provider a time-stamped id and Bedrock its environment, without a key in the legacy fields', () => {
    const custom = apiKeyPatch(findPreset('custom') as ProviderPreset, { ...form, baseUrl: 'http://127.0.0.1:1/' }, [], 1700);
    expect([custom.active_platform_id, custom.anthropic_base_url]).toEqual(['custom-1700', 'http://127.0.0.1:1/']);
    const bedrock = apiKeyPatch(findPreset('bedrock') as ProviderPreset, { ...form, profile: 'dev', serviceTier: 'priority' }, [], 1);
    expect([bedrock.anthropic_api_key, bedrock.anthropic_base_url]).toEqual([null, null]);
    expect((bedrock.platform_credentials as Array<{ extra_env: unknown }>)[0].extra_env).toEqual({
      CLAUDE_CODE_USE_BEDROCK: '1',
      AWS_REGION: 'us-east-1',
      AWS_PROFILE: 'dev',
      ANTHROPIC_BEDROCK_SERVICE_TIER: 'priority'
    });
  });
});

describe('start-up', () => {
  it.each([
    [{ anthropic_api_key: 'k' }, 'anthropic', undefined],
    [{ anthropic_api_key: 'k', anthropic_base_url: 'https://openrouter.ai/api' }, 'openrouter', undefined],
    [{ anthropic_api_key: 'k', anthropic_base_url: 'http://elsewhere' }, 'custom-migrated', 'Migrated']
  ])('migrates %j to %s', (settings, id, name) => {
    const c = migratedCredential(settings);
    expect(c?.platform_id).toBe(id);
    if (name) expect(c?.name).toBe(name);
  });

  it('migrates nothing when credentials exist or no key was kept', () => {
    expect(migratedCredential({ anthropic_api_key: 'k', platform_credentials: [{ platform_id: 'a' }] })).toBeNull();
    expect(migratedCredential({})).toBeNull();
  });

  it('reads the working folder, zoom and onboarding from the settings', () => {
    expect(startupPlan({ working_directory: 'c:\\x\\', ui_zoom: 3, onboarding_completed: false })).toEqual({
      settingsCwd: 'C:/x',
      zoom: 1.5,
      openWizard: true,
      migration: null
    });
    expect(startupPlan({ working_directory: ' ', onboarding_completed: true })).toMatchObject({ settingsCwd: null, zoom: 1, openWizard: false });
  });

  it.each([
    ['https://example.com/x', {}, true],
    ['/chat?run=1', {}, false],
    ['http://127.0.0.1:9476/other', {}, false],
    ['https://example.com', { ctrlKey: true }, false],
    ['mailto:a@b', {}, false]
  ])('a click on %s with %j opens the system browser: %s', (href, mods, expected) => {
    const event = { button: 0, metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, defaultPrevented: false, ...mods };
    expect(isExternalClick(event, href, 'http://127.0.0.1:9476')).toBe(expected);
  });
});

describe('the import browser and the rules panel', () => {
  const session = (id: string, done: boolean, own: string | null = null): CliSession => ({
    agent: 'claude', sessionId: id, cwd: '/p', firstPrompt: id, startedAt: '', lastActivityAt: '', messageCount: 1,
    model: null, fileSize: 1, hasSubagents: false, alreadyImported: done, existingRunId: done ? `run-${id}` : null, ownRunId: own
  });

  it('imports the new sessions one after another, never one this program ran, and stops at the first failure', async () => {
    const order: string[] = [];
    const listed = [session('a', false), session('b', true), session('own', false, 'app-run'), session('c', false), session('both', true, 'app-run')];
    const last = await importAllNew(listed, async (s) => {
      order.push(s.sessionId);
      return { runId: `run-${s.sessionId}` };
    });
    expect([order, last]).toEqual([['a', 'c'], 'run-c']);
    expect(await importAllNew([session('own', false, 'app-run')], () => Promise.reject(new Error('copied')))).toBeNull();
    await expect(importAllNew([session('x', false)], () => Promise.reject(new Error('boom')))).rejects.toThrow('boom');
  });

  // Sync only where there is an import to sync; a session this program ran opens as its run and is
  // imported only by hand.
  it.each([
    ['new', session('n', false), ['import']],
    ['imported', session('i', true), ['sync', 'open']],
    ['run by this program', session('o', false, 'app-run'), ['openOwn', 'import']],
    ['run here and imported', session('b', true, 'app-run'), ['sync', 'open', 'openOwn']],
    ['from a server without the key', { ...session('k', false), ownRunId: undefined }, ['import']]
  ] as const)('a session %s offers %j', (_what, s, actions) => expect(sessionActions(s)).toEqual(actions));

  // The reply names the converted rollout files (left out when none): the notice counts them.
  it.each([
    ['codex', { newEvents: 9, newRollouts: ['/h/.codex/sessions/rollout-1.jsonl'], usageIncomplete: true }, ['Imported 1 new rollout file(s)', 'Some usage data could not be reconstructed']],
    ['codex', { newEvents: 0 }, ['Imported 0 new rollout file(s)']],
    ['claude', { newEvents: 4, usageIncomplete: false }, ['Imported 4 new events']]
  ] as const)('a %s sync of %j says %j', (agent, result, lines) => expect(syncNotice(agent, { ...result, newRollouts: 'newRollouts' in result ? [...result.newRollouts] : undefined })).toEqual(lines));

  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB']
  ])('shows %i bytes as %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it('writes a category whole in its scope', () => {
    expect(updateArgs('projectDeny', ['Bash(rm:*)'], '/p')).toEqual({ scope: 'project', category: 'deny', rules: ['Bash(rm:*)'], cwd: '/p' });
    expect(updateArgs('allow', [], '/p')).toEqual({ scope: 'user', category: 'allow', rules: [], cwd: null });
    expect([withRule(['a'], ' a '), withRule(['a'], '  '), withRule(['a'], ' b')]).toEqual([null, null, ['a', 'b']]);
    expect(filterRules(['Bash(npm test)', 'Read'], 'NPM')).toEqual(['Bash(npm test)']);
  });
});
