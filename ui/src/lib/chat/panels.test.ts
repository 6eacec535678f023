import { describe, expect, it } from 'vitest';
import type { TaskNotification, TimelineEntry, ToolEntry, ToolStatus } from '$lib/session/types';
import { ACTIVITY_LIMIT, codeChanges, finishedTasks, goalUse, toolActivity } from './panels';

let n = 0;
function tool(name: string, input: unknown, status: ToolStatus = 'success', sub?: TimelineEntry[]): ToolEntry {
  n += 1;
  return { kind: 'tool', id: `t${n}`, anchorId: `a${n}`, ts: n, tool: { tool_use_id: `u${n}`, tool_name: name, input, status, duration_ms: n * 10 }, subTimeline: sub };
}

describe('code changes', () => {
  it('counts the lines of finished file changes, sub-agents included, and the files they touched', () => {
    const timeline: TimelineEntry[] = [
      { kind: 'user', id: 'm', anchorId: 'm', ts: 0, content: 'go' },
      tool('Write', { file_path: '/p/a.ts', content: 'one\ntwo\nthree\n' }),
      tool('Edit', { file_path: '/p/a.ts', old_string: 'two', new_string: '2\n2b' }),
      tool('Agent', { prompt: 'x' }, 'success', [tool('MultiEdit', { file_path: '/p/b.ts', edits: [{ old_string: 'x', new_string: 'y' }] })]),
      tool('Edit', { changes: [{ path: '/p/c.ts', kind: 'update', diff: '@@ -1 +1 @@\n-old\n+new\n context' }, { path: '/p/d.ts', kind: 'delete', content: 'gone\nalso' }] }),
      // A refused or failed change changed nothing; a read is no change.
      tool('Write', { file_path: '/p/e.ts', content: 'never' }, 'permission_denied'),
      tool('Edit', { file_path: '/p/f.ts', old_string: 'a', new_string: 'b' }, 'error'),
      tool('Read', { file_path: '/p/g.ts' })
    ];
    expect(codeChanges(timeline)).toEqual({ files: 4, added: 3 + 2 + 1 + 1, removed: 1 + 1 + 1 + 2 });
  });
});

describe('goal use', () => {
  it.each([
    ['both figures', { objective: 'x', tokensUsed: 1200, timeUsedSeconds: 95 }, { tokensUsed: 1200, timeUsedSeconds: 95 }],
    ['nothing used yet', { tokensUsed: 0, timeUsedSeconds: 0 }, { tokensUsed: 0, timeUsedSeconds: 0 }],
    ['no goal', null, { tokensUsed: null, timeUsedSeconds: null }],
    ['figures that are no counts', { tokensUsed: '12', timeUsedSeconds: -1 }, { tokensUsed: null, timeUsedSeconds: null }]
  ])('%s', (_, goal, expected) => {
    expect(goalUse(goal as Record<string, unknown> | null)).toEqual(expected);
  });
});

describe('tool activity', () => {
  it('lists the conversation\'s calls newest first, a sub-agent\'s leading to its card', () => {
    const inner = tool('Grep', { pattern: 'todo' }, 'running');
    const agent = tool('Agent', { description: 'look around' }, 'running', [inner]);
    const timeline: TimelineEntry[] = [tool('Bash', { command: 'ls -la\nsecond line' }), { kind: 'assistant', id: 'x', anchorId: 'x', ts: 0, content: 'ok' }, agent];
    const { rows, total } = toolActivity(timeline, [], true);
    expect(total).toBe(3);
    expect(rows.map((r) => [r.tool, r.summary, r.status, r.anchorId, r.nested])).toEqual([
      ['Grep', 'todo', 'running', agent.anchorId, true],
      ['Agent', 'look around', 'running', agent.anchorId, false],
      ['Bash', 'ls -la', 'success', (timeline[0] as ToolEntry).anchorId, false]
    ]);
  });

  it('lists the hook activity of a run shown as a terminal, and only the newest calls of a long run', () => {
    const tools = [
      { hook_type: 'PreToolUse' as const, tool_name: 'Read', tool_input: { file_path: '/a' }, status: 'done' as const, tool_use_id: 'r1' },
      { hook_type: 'PreToolUse' as const, tool_name: 'Bash', tool_input: { command: 'make' }, status: 'running' as const }
    ];
    const terminal = toolActivity([tool('Write', { file_path: '/ignored' })], tools, false);
    expect(terminal.rows.map((r) => [r.tool, r.summary, r.status, r.anchorId])).toEqual([
      ['Bash', 'make', 'running', null],
      ['Read', '/a', 'done', null]
    ]);
    const long = toolActivity(Array.from({ length: ACTIVITY_LIMIT + 5 }, (_, i) => tool('Bash', { command: `step ${i}` })), [], true);
    expect(long.total).toBe(ACTIVITY_LIMIT + 5);
    expect(long.rows.length).toBe(ACTIVITY_LIMIT);
    expect(long.rows[0].summary).toBe(`step ${ACTIVITY_LIMIT + 4}`);
  });
});

describe('finished background tasks', () => {
  const task = (task_id: string, status: string): TaskNotification => ({ task_id, status, message: task_id, startedAt: 0, updatedAt: 0 });
  const map = (...tasks: TaskNotification[]) => Object.fromEntries(tasks.map((t) => [t.task_id, t]));

  it('are those over now that were running or unknown before', () => {
    const before = map(task('running', 'running'), task('done', 'completed'), task('stopped', 'stopped'));
    const after = map(
      task('running', 'completed'),
      task('done', 'completed'),
      task('stopped', 'failed'),
      task('new', 'error'),
      task('started', 'running')
    );
    expect(finishedTasks(before, after).map((t) => t.task_id)).toEqual(['running', 'stopped', 'new']);
    expect(finishedTasks(after, after)).toEqual([]);
  });
});
