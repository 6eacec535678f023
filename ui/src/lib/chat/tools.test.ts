import { describe, expect, it } from 'vitest';
import type { TimelineEntry, ToolInfo, ToolStatus } from '$lib/session/types';
import { rebuildPlan } from './plan';
import { isPlanFile, outputText, planNameOf, toolLabel, toolRank, toolSummary } from './tools';

describe('tool cards', () => {
  it.each([
    ['Bash', 'Run commands'],
    ['Task', 'Run sub-agent'],
    ['Agent', 'Run sub-agent'],
    ['CronDelete', 'Cancel scheduled'],
    ['ScheduleWakeup', 'Schedule wakeup'],
    ['mcp__github__search', 'mcp__github__search']
  ])('%s is labelled %s', (name, label) => {
    expect(toolLabel(name)).toBe(label);
  });

  it.each([
    ['Read', { file_path: '/w/a.ts', path: '/w' }, '/w/a.ts'],
    ['Bash', { command: 'npm test\nnpm run lint', description: 'Run tests' }, 'npm test'],
    ['Grep', { pattern: 'TODO', path: '' }, 'TODO'],
    ['Agent', { description: 'Explore', prompt: 'Look around' }, 'Explore'],
    ['TaskUpdate', { taskId: 7, status: 'done' }, '#7'],
    ['TaskGet', { task_id: 'abc' }, '#abc'],
    ['Skill', { skill: 'pdf' }, 'pdf'],
    ['SendMessage', { recipient: 'lead', message: 'hi' }, 'lead'],
    ['CronCreate', { cron: '*/5 * * * *', prompt: 'check the build' }, '*/5 * * * * — check the build'],
    ['ScheduleWakeup', { schedule: 'in 10m' }, 'in 10m'],
    ['CronCreate', { expression: '0 9 * * 1', prompt: '' }, '0 9 * * 1'],
    ['Unknown', { other: 1 }, ''],
    ['Unknown', null, '']
  ])('%s with %j sums up as %j', (name, input, summary) => {
    expect(toolSummary(name, input)).toBe(summary);
  });

  it('ranks prompts first, then commands and file changes', () => {
    const rank = (tool_name: string, status: ToolStatus) => toolRank({ tool_name, status });
    expect([rank('AskUserQuestion', 'running'), rank('Read', 'permission_prompt'), rank('edit', 'success'), rank('Bash', 'running'), rank('Read', 'success')]).toEqual([2, 2, 1, 1, 0]);
  });

  it('knows plan files and names their cards', () => {
    expect(isPlanFile('/home/me/.claude/plans/tidy-otter.md')).toBe(true);
    expect(isPlanFile('.claude/plans/x.md')).toBe(true);
    expect(isPlanFile('/w/.claude/plans/x.txt')).toBe(false);
    expect(isPlanFile('/w/claude/plans/x.md')).toBe(false);
    expect(planNameOf({ tool_name: 'Write', input: { file_path: '/h/.claude/plans/tidy-otter.md' } })).toBe('tidy-otter');
    expect(planNameOf({ tool_name: 'Read', input: { file_path: '/h/.claude/plans/tidy-otter.md' } })).toBeNull();
  });
});

describe('a tool card\'s output', () => {
  it.each<[string, unknown, string]>([
    ['nothing', null, ''],
    ['a text as it is', 'hello-from-bash', 'hello-from-bash'],
    ['a Codex command\'s output inside its wrapper', { content: 'hello-from-shell\n' }, 'hello-from-shell\n'],
    ['a Codex item without output', { content: null }, ''],
    ['text blocks', [{ type: 'text', text: 'a' }, { type: 'text', text: 'b' }], 'a\n\nb'],
    [
      'a patch\'s changed files',
      { content: [{ path: '/w/a.txt', kind: { type: 'update' }, diff: '@@ -1 +1 @@\n-x\n+y' }, { path: '/w/b.txt', kind: { type: 'add' } }] },
      '/w/a.txt\n@@ -1 +1 @@\n-x\n+y\n\n/w/b.txt'
    ],
    ['a lone error', { error: 'denied' }, 'denied'],
    ['anything else as JSON', { content: 'x', exit: 1 }, '{\n  "content": "x",\n  "exit": 1\n}'],
    ['a list of other things as JSON', [1], '[\n  1\n]']
  ])('%s', (_name, output, expected) => {
    expect(outputText(output)).toBe(expected);
  });
});

describe('the plan of a plan-approval prompt', () => {
  let n = 0;
  const call = (tool_name: string, input: unknown, status: ToolStatus = 'success', extra: Partial<ToolInfo> = {}): TimelineEntry => {
    const id = `t${++n}`;
    return { kind: 'tool', id, anchorId: id, ts: 0, tool: { tool_use_id: id, tool_name, input, status, ...extra } };
  };
  const file = '/h/.claude/plans/p.md';

  it('is the pending request\'s own plan when it has one', () => {
    expect(rebuildPlan([], { tool_use_id: 'x', tool_name: 'ExitPlanMode', input: { plan: '# Own' }, status: 'permission_prompt' })).toEqual({ text: '# Own', complete: true, file: null });
  });

  it('is the latest successful ExitPlanMode result before any plan file', () => {
    const timeline = [
      call('Write', { file_path: file, content: 'from file' }),
      call('ExitPlanMode', {}, 'success', { tool_use_result: { plan: 'older' } }),
      call('ExitPlanMode', {}, 'success', { tool_use_result: { plan: 'newer' } }),
      call('ExitPlanMode', {}, 'error', { tool_use_result: { plan: 'failed' } })
    ];
    expect(rebuildPlan(timeline)?.text).toBe('newer');
  });

  it('applies the later writes and edits of the plan file in order', () => {
    const timeline = [
      call('Write', { file_path: file, content: 'step one\nstep two\n' }),
      call('Edit', { file_path: file, old_string: 'two', new_string: '2' }),
      call('Edit', { file_path: '/w/other.md', old_string: 'step', new_string: 'X' }),
      call('Edit', { file_path: file, old_string: 'step', new_string: 'Step', replace_all: true }),
      call('Edit', { file_path: file, old_string: 'one', new_string: 'failed edit' }, 'error')
    ];
    expect(rebuildPlan(timeline)).toEqual({ text: 'Step one\nStep 2\n', complete: true, file });
  });

  it('says when an edit cannot be applied, and is null without a plan', () => {
    const timeline = [call('Write', { file_path: file, content: 'a' }), call('Edit', { file_path: file, old_string: 'zzz', new_string: 'b' })];
    expect(rebuildPlan(timeline)).toMatchObject({ text: 'a', complete: false });
    expect(rebuildPlan([call('Write', { file_path: '/w/notes.md', content: 'a' })])).toBeNull();
  });
});
