import { describe, expect, it } from 'vitest';
import { defaultMemoryFile, findMemoryFile, groupMemoryFiles, type MemoryFile } from './memory';

const file = (path: string, scope: string, exists: boolean): MemoryFile => ({ path, label: path.split('/').pop()!, scope, exists });

describe('the memory file opened first', () => {
  it.each([
    ['an existing project file', [file('/h/.claude/CLAUDE.md', 'global', true), file('/p/AGENTS.md', 'project', false), file('/p/CLAUDE.md', 'project', true)], '/p/CLAUDE.md'],
    ['else any existing file', [file('/p/CLAUDE.md', 'project', false), file('/h/.claude/CLAUDE.md', 'global', true)], '/h/.claude/CLAUDE.md'],
    ['else the first', [file('/p/CLAUDE.md', 'project', false), file('/h/.claude/CLAUDE.md', 'global', false)], '/p/CLAUDE.md'],
    ['nothing without files', [], null]
  ] as const)('%s', (_name, files, expected) => {
    expect(defaultMemoryFile(files)?.path ?? null).toBe(expected);
  });

  it('finds a requested file by path, then by label', () => {
    const files = [file('/p/CLAUDE.md', 'project', true), file('/h/.codex/AGENTS.md', 'global', false)];
    expect(findMemoryFile(files, '/h/.codex/AGENTS.md')?.path).toBe('/h/.codex/AGENTS.md');
    expect(findMemoryFile(files, 'AGENTS.md')?.path).toBe('/h/.codex/AGENTS.md');
    expect(findMemoryFile(files, 'nope')).toBeNull();
  });

  it('groups project files before auto memory and global ones', () => {
    const groups = groupMemoryFiles([file('/g', 'global', true), file('/m', 'memory', true), file('/p', 'project', true)]);
    expect(groups.map((g) => g.scope)).toEqual(['project', 'memory', 'global']);
  });
});
