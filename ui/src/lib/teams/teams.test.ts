import { describe, expect, it } from 'vitest';
import { messageTime, newestFirst, structuredLabel, taskColumns, type TeamTask } from './teams';

describe('the task board', () => {
  it('puts tasks in columns by status, unknown ones with the pending', () => {
    const task = (id: string, status?: string): TeamTask => ({ id, subject: id, status });
    const cols = taskColumns([task('1', 'in_progress'), task('2', 'pending'), task('3', 'completed'), task('4'), task('5', 'odd')]);
    expect(cols.inProgress.map((t) => t.id)).toEqual(['1']);
    expect(cols.pending.map((t) => t.id)).toEqual(['2', '4', '5']);
    expect(cols.completed.map((t) => t.id)).toEqual(['3']);
  });
});

describe('structured messages', () => {
  it.each([
    ['{"type":"task_completed","taskId":"7"}', { key: 'teams_msg_completed', params: { id: '7' } }],
    ['{"type":"task_assignment","taskId":3}', { key: 'teams_msg_assigned', params: { id: '3' } }],
    ['{"type":"shutdown_request","reason":"done"}', { key: 'teams_msg_shutdownRequest' }],
    ['{"type":"shutdown_approved"}', { key: 'teams_msg_shutdown' }],
    ['{"type":"shutdown_rejected","reason":"busy"}', { key: 'teams_msg_shutdownRejected' }],
    ['{"type":"plan_approval_request","plan":"x"}', { key: 'teams_msg_planApproval' }],
    ['{"type":"plan_approval_response","approved":true}', { key: 'teams_msg_planApproved' }],
    ['{"type":"plan_approval_response","approved":false}', { key: 'teams_msg_planRejected' }],
    ['{"type":"permission_request","tool_name":"Bash"}', { key: 'teams_msg_permission', params: { tool: 'Bash' } }],
    ['{"type":"mode_set_request","mode":"plan"}', { key: 'teams_msg_mode', params: { mode: 'plan' } }],
    ['{"type":"idle_notification","from":"a"}', { key: 'teams_msg_idle' }]
  ])('%s', (text, label) => {
    expect(structuredLabel({ text })).toEqual(label);
  });

  it.each(['plain words', '{"type":"unknown"}', '{not json', '[1,2]'])('leaves %s as text', (text) => {
    expect(structuredLabel({ text })).toBeNull();
  });

  it('orders the inbox newest first and reads both kinds of time stamp', () => {
    const m = (timestamp: string) => ({ text: '', timestamp });
    expect(newestFirst([m('2026-03-01T00:00:00Z'), m('2026-03-02T00:00:00Z')]).map((x) => x.timestamp)).toEqual(['2026-03-02T00:00:00Z', '2026-03-01T00:00:00Z']);
    expect(messageTime(m('1700000000000'))).toBe(1_700_000_000_000);
    expect(messageTime(m('2026-03-01T00:00:00Z'))).toBe(Date.parse('2026-03-01T00:00:00Z'));
  });
});
