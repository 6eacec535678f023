import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EMPTY_AGENT, agentGroup, fileToForm, formToFile, sourceError, sourceFileName, validateForm, type AgentForm } from './agent-file';
import { EMPTY_HANDLER, groupActions, handlerError, mergedView, readHooks, withGroup, writeHooks } from './hooks';
import { claudeAddArgs, codexAddConfig, codexServerName, installPlan, localName, secretsInProjectFile, type RegistryServer } from './mcp-registry';
import { onPageRegained } from '../browser/window-events';
import { TypedSearch } from './search';

const server = (over: Partial<RegistryServer>): RegistryServer => ({ name: 'io.example/weather', description: 'd', version: '1.2.0', ...over });

describe('registry servers', () => {
  it('adds a server with both remotes and packages through its first remote', () => {
    const plan = installPlan(
      server({
        remotes: [{ type: 'streamable-http', url: 'https://w.example/mcp', headers: [{ name: 'Authorization', value: 'Bearer {token}' }] }],
        packages: [{ registryType: 'npm', identifier: '@ex/weather', version: '1.2.0' }]
      })
    )!;
    expect(plan.kind).toBe('http');
    expect(claudeAddArgs(plan, 'weather', 'user', null, { Authorization: 'Bearer x', Empty: ' ' })).toMatchObject({
      transport: 'http',
      url: 'https://w.example/mcp',
      headers: { Authorization: 'Bearer x' }
    });
    expect(codexAddConfig(plan, {})).toEqual({ url: 'https://w.example/mcp' });
  });

  it.each([
    ['npm', '1.2.0', 'npx', ['-y', '@ex/weather@1.2.0']],
    ['pypi', '0.4.1', 'uvx', ['ex-weather==0.4.1']],
    // Not a plain version: nothing to pin to.
    ['npm', 'latest', 'npx', ['-y', '@ex/weather']],
    ['npm', '^1.0', 'npx', ['-y', '@ex/weather']]
  ])('pins a %s package at %s', (registryType, version, command, args) => {
    const identifier = registryType === 'pypi' ? 'ex-weather' : '@ex/weather';
    const plan = installPlan(server({ packages: [{ registryType, identifier, version, environmentVariables: [{ name: 'KEY' }] }] }))!;
    expect(plan).toMatchObject({ kind: 'package', command, args });
    const claude = claudeAddArgs(plan, 'weather', 'project', '/p', { KEY: 'v' });
    expect(claude.transport).toBe('stdio');
    expect(JSON.parse(claude.configJson!)).toEqual({ type: 'stdio', command, args, env: { KEY: 'v' } });
    expect(codexAddConfig(plan, { KEY: '' })).toEqual({ command, args });
  });

  it('refuses a server with neither package nor endpoint', () => {
    expect(installPlan(server({}))).toBeNull();
  });

  it('names servers for both agents', () => {
    expect(localName(server({}))).toBe('weather');
    expect(codexServerName('--io.example/My Server!!--')).toBe('io-example-My-Server');
  });
});

describe('typed search', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks 300 ms after the last keystroke, clears for one character, and drops stale answers', async () => {
    const asked: string[] = [];
    const delivered: (string | null)[] = [];
    const resolvers: ((v: string) => void)[] = [];
    const search = new TypedSearch<string>(
      (q) => {
        asked.push(q);
        return new Promise((r) => resolvers.push(r));
      },
      (result) => delivered.push(result)
    );
    search.type('w');
    expect(delivered).toEqual([null]);
    search.type('we');
    vi.advanceTimersByTime(200);
    search.type('wea');
    vi.advanceTimersByTime(299);
    expect(asked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(asked).toEqual(['wea']);
    search.type('weat');
    vi.advanceTimersByTime(300);
    resolvers[0]('old');
    resolvers[1]('new');
    await vi.runAllTimersAsync();
    expect(delivered).toEqual([null, 'new']);
  });
});

describe('hooks', () => {
  const claudeFile = {
    PreToolUse: [{ matcher: 'Bash', hooks: [{ type: 'command', command: 'check.sh', timeoutSec: 5, custom: 1 }] }],
    Stop: [{ hooks: [{ type: 'prompt', prompt: 'Done?', model: 'haiku' }] }],
    NotAList: 3
  };
  const codexFile = { PreToolUse: [{ hooks: [{ type: 'command', command: 'codex-check' }] }] };

  it('reads handlers with their time-out from timeout or timeoutSec and shows both agents by event', () => {
    const claude = readHooks(claudeFile);
    expect(claude.PreToolUse[0].handlers[0]).toMatchObject({ command: 'check.sh', timeout: 5 });
    expect(Object.keys(claude)).toEqual(['PreToolUse', 'Stop']);
    const view = mergedView(claude, readHooks(codexFile));
    expect(view.map((v) => v.event)).toEqual(['PreToolUse', 'Stop']);
    expect(view[0].entries.map((e) => [e.agent, e.index])).toEqual([
      ['claude', 0],
      ['codex', 0]
    ]);
  });

  it('rebuilds the whole object after adding, editing and deleting groups', () => {
    let hooks = readHooks(claudeFile);
    hooks = withGroup(hooks, 'SessionStart', null, {
      matcher: '',
      handlers: [{ ...EMPTY_HANDLER, type: 'mcp_tool', server: 'mem', tool: 'load', input: '{"path": "${cwd}"}', once: true }]
    });
    hooks = withGroup(hooks, 'Stop', 0, null);
    hooks = withGroup(hooks, 'PreToolUse', 0, { matcher: 'Edit', handlers: [{ ...EMPTY_HANDLER, command: 'x', timeout: 1000 }] });
    expect(writeHooks(hooks)).toEqual({
      PreToolUse: [{ matcher: 'Edit', hooks: [{ type: 'command', command: 'x', timeout: 1000 }] }],
      SessionStart: [{ hooks: [{ type: 'mcp_tool', server: 'mem', tool: 'load', input: { path: '${cwd}' }, once: true }] }]
    });
  });

  it.each([
    [{ ...EMPTY_HANDLER }, 'command'],
    [{ ...EMPTY_HANDLER, type: 'prompt' as const }, 'prompt'],
    [{ ...EMPTY_HANDLER, type: 'mcp_tool' as const, server: 's' }, 'tool'],
    [{ ...EMPTY_HANDLER, type: 'mcp_tool' as const, server: 's', tool: 't', input: '{bad' }, 'input'],
    [{ ...EMPTY_HANDLER, command: 'ok' }, null]
  ])('handler %# is %s', (handler, error) => {
    expect(handlerError(handler)).toBe(error);
  });

  it.each([
    [true, { edit: true, remove: true }],
    [false, { edit: false, remove: true }]
  ] as const)('a group of either agent in the desktop window (%s) offers %o', (desktop, actions) => {
    expect(groupActions(desktop)).toEqual(actions);
  });
});

describe('agent files', () => {
  const form: AgentForm = {
    ...EMPTY_AGENT,
    name: 'reviewer',
    description: 'Reviews code: finds bugs',
    model: 'sonnet',
    tools: ['Read', 'Grep'],
    permissionMode: 'plan',
    maxTurns: 5,
    effort: 'high',
    background: true,
    isolation: 'worktree',
    initialPrompt: 'Start here',
    systemPrompt: '\n  You review code.\n'
  };

  it('writes the form as a file, quoting a description with a colon, and reads it back', () => {
    const text = formToFile(form);
    expect(text).toBe(
      [
        '---',
        'name: reviewer',
        'description: "Reviews code: finds bugs"',
        'model: sonnet',
        'tools:',
        '  - Read',
        '  - Grep',
        'permissionMode: plan',
        'maxTurns: 5',
        'effort: high',
        'background: true',
        'isolation: worktree',
        'initialPrompt: Start here',
        '---',
        '',
        'You review code.',
        ''
      ].join('\n')
    );
    expect(fileToForm(text)).toEqual({ ...form, systemPrompt: 'You review code.' });
  });

  it('leaves out the defaults and escapes quotes', () => {
    const text = formToFile({ ...EMPTY_AGENT, name: 'a', description: 'say "hi" \\ bye', systemPrompt: 'p' });
    expect(text).toBe('---\nname: a\ndescription: "say \\"hi\\" \\\\ bye"\n---\n\np\n');
    expect(fileToForm(text).description).toBe('say "hi" \\ bye');
  });

  it('refuses source without front matter, which the form takes as the system prompt', () => {
    expect(sourceError('Just a prompt')).toBe('No frontmatter found (missing --- delimiters)');
    expect(fileToForm('Just a prompt').systemPrompt).toBe('Just a prompt');
    expect(sourceError('---\nname: a\nno end')).toBe('Unclosed frontmatter (missing closing ---)');
    expect(fileToForm('---\nname: a\nno end').systemPrompt).toBe('---\nname: a\nno end');
    expect(sourceError('---\nname: Bad_Name\n---\n')).toBe('Bad_Name has invalid format (expected lowercase, numbers, hyphens)');
    expect(sourceError('---\nname: plan\n---\n')).toBe('Conflicts with a built-in agent');
    expect(sourceError('---\ndescription: x\n---\n')).toBeNull();
    expect(sourceFileName('---\ndescription: x\n---\n')).toBe('new-agent');
  });

  it('reads inline tool lists', () => {
    expect(fileToForm('---\nname: a\ntools: Read, "Bash(git *)"\n---\n').tools).toEqual(['Read', 'Bash(git *)']);
  });

  it.each([
    [{ name: '' }, 'name', 'Name is required'],
    [{ name: 'Bad' }, 'name', 'Must match [a-z0-9][a-z0-9-]{0,63}'],
    [{ name: 'explore' }, 'name', 'Conflicts with a built-in agent'],
    [{ description: '' }, 'description', 'Description is required'],
    [{ description: 'x'.repeat(501) }, 'description', 'Description too long (max 500 characters)'],
    [{ model: 'gpt' }, 'model', 'Invalid model: gpt'],
    [{ permissionMode: 'auto' }, 'permissionMode', 'Invalid permission mode: auto'],
    [{ maxTurns: 0 }, 'maxTurns', 'Must be a positive integer'],
    [{ effort: 'max' }, 'effort', 'Must be low, medium, or high'],
    [{ tools: ['Read', ' '] }, 'tools', 'Tool name cannot be empty']
  ])('validates %j', (change, field, message) => {
    expect(validateForm({ ...form, ...change } as AgentForm)).toEqual({ [field]: message });
  });
});

describe('agent groups', () => {
  it.each([
    [{ source: 'codex_builtin', readonly: true, agent: 'codex' }, 'builtIn'],
    [{ source: 'user', readonly: false }, 'custom'],
    [{ source: 'project', readonly: true }, 'custom'],
    [{ source: 'plugin:mk:good', readonly: true }, 'plugin'],
    [{ source: 'codex_role_file', readonly: true, agent: 'codex' }, 'plugin'],
    [{ source: 'user', readonly: true, agent: 'codex' }, 'plugin']
  ] as const)('%o is listed under %s', (agent, group) => {
    expect(agentGroup(agent)).toBe(group);
  });
});

describe('MCP servers and the project', () => {
  it('names the filled secrets only a Claude project-scope install writes into the project', () => {
    const secrets = new Set(['API_KEY', 'TOKEN']);
    const values = { API_KEY: 'sk-1', TOKEN: ' ', REGION: 'eu' };
    const cases: [Parameters<typeof secretsInProjectFile>[0], string, string[]][] = [
      ['claude', 'project', ['API_KEY']],
      ['claude', 'local', []],
      ['claude', 'user', []],
      ['codex', 'project', []]
    ];
    for (const [agent, scope, want] of cases) expect(secretsInProjectFile(agent, scope, secrets, values)).toEqual(want);
  });

  it('reads the list again when the window is focused or the tab shown, until stopped', () => {
    const win = new EventTarget();
    const doc = Object.assign(new EventTarget(), { visibilityState: 'hidden' });
    const seen = vi.fn();
    const stop = onPageRegained(seen, win, doc);
    doc.dispatchEvent(new Event('visibilitychange'));
    expect(seen).toHaveBeenCalledTimes(0);
    doc.visibilityState = 'visible';
    doc.dispatchEvent(new Event('visibilitychange'));
    win.dispatchEvent(new Event('focus'));
    expect(seen).toHaveBeenCalledTimes(2);
    stop();
    win.dispatchEvent(new Event('focus'));
    expect(seen).toHaveBeenCalledTimes(2);
  });
});
