import { describe, expect, it } from 'vitest';
import { commandMenu, mergeSkills, namedOf, sessionSkillsOf, skillsOf } from './catalog';

const skill = (name: string, path: string, extra: Record<string, unknown> = {}) => ({ name, path, description: `${name} skill`, ...extra });

describe('the skills and commands read for the composer', () => {
  it('keeps the records it can use; the Codex listing only the enabled ones', () => {
    const reply = [skill('lint', '/a/lint/SKILL.md'), skill('off', '/a/off/SKILL.md', { enabled: false }), { name: 'no-path' }, 'junk', null];
    expect(skillsOf(reply).map((s) => s.name)).toEqual(['lint', 'off']);
    expect(skillsOf(reply, true)).toEqual([{ name: 'lint', path: '/a/lint/SKILL.md', description: 'lint skill' }]);
    expect(skillsOf({ not: 'a list' })).toEqual([]);
  });

  it('reads the live session\u2019s skills from every folder entry of its reply', () => {
    const reply = { data: [{ cwd: '/w', skills: [skill('a', '/w/a/SKILL.md'), skill('b', '/w/b/SKILL.md', { enabled: false })] }, { cwd: '/x', skills: [skill('c', '/x/c/SKILL.md')] }] };
    expect(sessionSkillsOf(reply).map((s) => s.name)).toEqual(['a', 'c']);
    expect(sessionSkillsOf(null)).toEqual([]);
  });

  it('lists each skill file once, the first list winning', () => {
    const merged = mergeSkills([skill('live', '/s/SKILL.md')], [skill('disk', '/s/SKILL.md'), skill('other', '/o/SKILL.md')]);
    expect(merged.map((s) => s.name)).toEqual(['live', 'other']);
  });

  it('reads command files without aliases or a description', () => {
    expect(namedOf([{ name: 'git:commit', description: 'Commit', aliases: [] }, { name: 'bare' }, { description: 'nameless' }])).toEqual([
      { name: 'git:commit', description: 'Commit' },
      { name: 'bare', description: '' }
    ]);
  });
});

describe('the composer\u2019s command menu', () => {
  const sources = {
    builtins: [{ name: 'model', hint: '', description: 'Model' }, { name: 'diff', hint: '', description: 'Diff' }],
    session: [{ name: 'diff', description: 'session diff' }, { name: 'deploy', description: 'session deploy' }],
    project: [{ name: 'deploy', description: 'project deploy' }, { name: 'Docs', description: 'project docs' }],
    skills: [{ name: 'model', path: '/s/model/SKILL.md', description: 'a skill named like a built-in' }, { name: 'debug', path: '/s/debug/SKILL.md', description: 'Debug' }]
  };

  it.each([
    ['', ['model', 'diff', 'deploy', 'Docs', 'debug']],
    ['d', ['diff', 'deploy', 'Docs', 'debug']],
    ['DE', ['deploy', 'debug']],
    ['x', []]
  ])('for "/%s" offers %j, each name once from its first source', (word, names) => {
    expect(commandMenu(word, sources).map((i) => i.name)).toEqual(names);
  });

  it('marks where an entry came from, with the skill it stands for, and keeps to the limit', () => {
    const items = commandMenu('de', sources);
    expect(items.map((i) => [i.name, i.source, i.description])).toEqual([
      ['deploy', 'session', 'session deploy'],
      ['debug', 'skill', 'Debug']
    ]);
    expect(items[1].skill?.path).toBe('/s/debug/SKILL.md');
    expect(commandMenu('', sources, 3)).toHaveLength(3);
  });

  it('describes a built-in the session also lists in the session\u2019s words, unless the session gives none', () => {
    const withBlank = { ...sources, session: [...sources.session, { name: 'model', description: '' }] };
    expect(commandMenu('', withBlank).slice(0, 2).map((i) => [i.name, i.source, i.description])).toEqual([
      ['model', 'builtin', 'Model'],
      ['diff', 'builtin', 'session diff']
    ]);
  });
});
