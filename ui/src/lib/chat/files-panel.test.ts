import { describe, expect, it } from 'vitest';
import type { TimelineEntry, ToolEntry } from '$lib/session/types';
import { fileOperations, shownPath } from './files-panel';

let n = 0;
function tool(name: string, input: unknown, sub?: TimelineEntry[]): ToolEntry {
  n += 1;
  return { kind: 'tool', id: `t${n}`, anchorId: `a${n}`, ts: n, tool: { tool_use_id: `u${n}`, tool_name: name, input, status: 'success' }, subTimeline: sub };
}

describe('files panel', () => {
  it('lists the file operations of the tools in order, each with the entry it leads to', () => {
    const nested = tool('Edit', { file_path: '/p/inner.ts', old_string: 'a', new_string: 'b' });
    const agent = tool('Agent', { prompt: 'x' }, [nested]);
    const timeline: TimelineEntry[] = [
      { kind: 'user', id: 'm1', anchorId: 'm1', ts: 0, content: 'go' },
      tool('Read', { file_path: '/p/a.ts' }),
      tool('Bash', { command: 'ls' }),
      tool('Write', { file_path: '/p/b.ts', content: 'x' }),
      tool('NotebookEdit', { notebook_path: '/p/n.ipynb' }),
      tool('Grep', { pattern: 'x', path: '/p' }),
      agent,
      tool('Edit', { changes: [{ path: '/p/new.ts', kind: 'add' }, { path: '/p/old.ts', kind: { type: 'delete' } }, { path: '/p/c.ts', kind: 'update' }, { kind: 'add' }] })
    ];
    const ops = fileOperations(timeline);
    expect(ops.map((o) => `${o.action} ${o.path} ${o.tool}`)).toEqual([
      'read /p/a.ts Read',
      'write /p/b.ts Write',
      'edit /p/n.ipynb NotebookEdit',
      'edit /p/inner.ts Edit',
      'write /p/new.ts Edit',
      'delete /p/old.ts Edit',
      'edit /p/c.ts Edit'
    ]);
    // The sub-agent's edit leads to the sub-agent's own card.
    expect(ops[3].anchorId).toBe(agent.anchorId);
    expect(ops[0].anchorId).toBe((timeline[1] as ToolEntry).anchorId);
  });

  it('shows paths inside the run folder relative to it', () => {
    expect([shownPath('/p/src/a.ts', '/p'), shownPath('/p/src/a.ts', '/p/'), shownPath('/pq/a.ts', '/p'), shownPath('/p', '/p'), shownPath('/x', null)]).toEqual([
      'src/a.ts',
      'src/a.ts',
      '/pq/a.ts',
      '/p',
      '/x'
    ]);
  });
});
