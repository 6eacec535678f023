import { describe, expect, it } from 'vitest';
import {
  answeredQuestionInput,
  answerOf,
  nextMode,
  permissionAnswer,
  permissionChoices,
  permissionProfileLines,
  questionsOf,
  settingOfMode
} from './permissions';

// The suggestions of a real `can_use_tool` request of the Claude CLI, and two more kinds.
const SUGGESTIONS = [
  { type: 'addRules', rules: [{ toolName: 'Bash', ruleContent: 'echo hello-from-bash *' }], behavior: 'allow', destination: 'localSettings' },
  { type: 'addRules', rules: [{ toolName: 'Bash' }], behavior: 'allow', destination: 'userSettings' },
  { type: 'addDirectories', directories: ['/WORK'], destination: 'session' },
  { type: 'setMode', mode: 'acceptEdits', destination: 'session' },
  { type: 'addRules', rules: [{ toolName: 'Bash' }], behavior: 'deny', destination: 'session' },
  { type: 'additionalContext', context: 'x' },
  { type: 'somethingNew' }
];

describe('permission requests', () => {
  it('offer Allow, the first allow rule, the other suggestions, Deny and Deny & Stop', () => {
    expect(permissionChoices(SUGGESTIONS).map((c) => c.label)).toEqual([
      'Allow',
      'Always Allow Bash(echo hello-from-bash *)',
      'Add directory: /WORK',
      'Switch to Accept Edits mode',
      'Apply hook context',
      'Deny',
      'Deny & Stop'
    ]);
    expect(permissionChoices(undefined).map((c) => c.id)).toEqual(['allow', 'deny', 'deny-stop']);
  });

  it('answer with the chosen suggestion, the tool input, and interrupt only for Deny & Stop', () => {
    const input = { command: 'echo hi' };
    const [allow, always, , mode, , deny, stop] = permissionChoices(SUGGESTIONS);
    expect(permissionAnswer('r', 'q', input, allow)).toEqual({
      runId: 'r',
      requestId: 'q',
      behavior: 'allow',
      updatedPermissions: null,
      updatedInput: input,
      denyMessage: null,
      interrupt: null
    });
    expect(permissionAnswer('r', 'q', input, always).updatedPermissions).toEqual([SUGGESTIONS[0]]);
    expect(mode.mode).toBe('acceptEdits');
    expect(permissionAnswer('r', 'q', input, deny, 'not now')).toMatchObject({ behavior: 'deny', denyMessage: 'not now', interrupt: null });
    expect(permissionAnswer('r', 'q', null, stop)).toMatchObject({ behavior: 'deny', interrupt: true, updatedInput: {} });
  });

  it('cycle through the modes and map them to the settings values', () => {
    expect(['default', 'acceptEdits', 'bypassPermissions', 'plan', 'auto', 'dontAsk'].map(settingOfMode)).toEqual(['ask', 'auto_read', 'auto_all', 'plan', 'auto', 'dont_ask']);
    expect(nextMode('plan')).toBe('auto');
    expect(nextMode('dontAsk')).toBe('default');
    expect(nextMode(null)).toBe('default');
  });
});

describe('question answers sent as a permission', () => {
  const input = {
    questions: [
      { question: 'Which colour?', header: 'Colour', options: [{ label: 'Red', description: '' }, { label: 'Blue', description: '' }], multiSelect: true },
      { question: 'Size?', header: 'Size', options: [{ label: 'S' }, { label: 'M' }], multiSelect: false }
    ]
  };

  it('join the chosen options and the Other text with ", "', () => {
    expect(answerOf({ selected: ['Red', 'Blue'], other: ' teal ' })).toBe('Red, Blue, teal');
    expect(answerOf({ selected: [], other: null })).toBe('');
  });

  it('extend the tool input with the answers by question text, and Other notes as annotations', () => {
    const qs = questionsOf(input);
    expect(qs.map((q) => [q.id, q.multiSelect])).toEqual([['0', true], ['1', false]]);
    const out = answeredQuestionInput(input, qs, { '0': { selected: ['Red'], other: 'striped' }, '1': { selected: ['M'], other: null } });
    expect(out.answers).toEqual({ 'Which colour?': 'Red, striped', 'Size?': 'M' });
    expect(out.annotations).toEqual({ 'Which colour?': { notes: 'striped' } });
    expect(out.questions).toBe(input.questions);
    const single = questionsOf({ questions: [input.questions[1]] });
    expect(answeredQuestionInput({ questions: [input.questions[1]] }, single, { '0': { selected: [], other: 'XL' } })).not.toHaveProperty('annotations');
  });
});

describe('Codex permission profiles', () => {
  it('read as lines', () => {
    const input = {
      cwd: '/w',
      permissions: {
        network: { enabled: true },
        fileSystem: {
          read: ['/etc/hosts'],
          write: ['/w/out'],
          globScanMaxDepth: 3,
          entries: [
            { access: 'write', path: { type: 'glob_pattern', pattern: '**/*.log' } },
            { access: 'deny', path: { type: 'special', value: { kind: 'root' } } },
            { access: 'read', path: { type: 'special', value: { kind: 'minimal' } } },
            { access: 'read', path: { type: 'special', value: { kind: 'tmpdir' } } },
            { access: 'read', path: { type: 'special', value: { kind: 'slash_tmp' } } },
            { access: 'write', path: { type: 'special', value: { kind: 'project_roots', subpath: 'src' } } },
            { access: 'write', path: { type: 'special', value: { kind: 'project_roots' } } }
          ]
        }
      }
    };
    expect(permissionProfileLines(input)).toEqual([
      'Network access',
      'Read: /etc/hosts',
      'Write: /w/out',
      'Write: glob **/*.log',
      'Deny read: filesystem root',
      'Read: minimal system paths',
      'Read: system temporary directory',
      'Read: /tmp',
      'Write: project roots/src',
      'Write: project roots',
      'Glob scan maximum depth: 3',
      'Working directory: /w'
    ]);
  });

  it('add the raw profile when something is not understood', () => {
    const permissions = { network: { enabled: false }, fileSystem: { entries: [{ access: 'execute', path: { type: 'path', path: '/x' } }] } };
    expect(permissionProfileLines({ permissions })).toEqual([`Permission profile: ${JSON.stringify(permissions)}`]);
    expect(permissionProfileLines({ command: 'ls' })).toEqual([]);
  });
});
