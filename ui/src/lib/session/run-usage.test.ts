import { describe, expect, it } from 'vitest';
import type { BusEvent } from '$lib/api/types';
import { runUsage, usageKind } from './run-usage';

type Ev = Partial<BusEvent> & { type: string };
const user = (text: string): Ev => ({ type: 'user_message', text });
const reply = (id: string): Ev => ({ type: 'message_complete', message_id: id, text: id });
const spawn: Ev = { type: 'run_state', state: 'spawning' };
const usage = (turn: number, cost: number, input = 100, extra: Partial<BusEvent> = {}): Ev => ({
  type: 'usage_update',
  turn_index: turn,
  input_tokens: input,
  output_tokens: 10,
  total_cost_usd: cost,
  ...extra
});
const fold = (events: Ev[], kind = { codex: false, perTurn: false }) => runUsage(events as BusEvent[], kind);

describe("a run's usage over all its processes", () => {
  it('numbers the turns of a process that started again after the earlier ones, and sums each process', () => {
    const events: Ev[] = [
      spawn, user('one'), reply('a'), usage(1, 0.002),
      user('two'), reply('b'), usage(2, 0.004),
      // "/cost" answered by the CLI itself: no turn, no row, though its process numbers it.
      user('/cost'), { type: 'usage_update', total_cost_usd: 0.004, input_tokens: 0, output_tokens: 0 },
      user('three'), reply('c'), usage(4, 0.006),
      // The program restarted: the new process goes on numbering from the messages the log holds, and
      // counts its cost from zero.
      spawn, user('four'), reply('d'), usage(5, 0.001),
      user('five'), { type: 'tool_start', tool_use_id: 't', tool_name: 'Bash' }, usage(6, 0.0022, 50),
      // A sub-agent's events are not the conversation's.
      { type: 'user_message', text: 'inner', parent_tool_use_id: 't' }, reply('e'), usage(6, 0.0022, 80)
    ];
    const got = fold(events);
    expect(got.rows.map((r) => r.turnIndex)).toEqual([1, 2, 3, 4, 5]);
    expect(got.rows.at(-1)?.inputTokens).toBe(80);
    expect(got.cost).toBeCloseTo(0.006 + 0.0022, 10);
    expect(got.costAvailable).toBe(true);
  });

  it('keeps the conversation\u2019s count when a process that numbers from one again left no start in the log', () => {
    const got = fold([user('one'), reply('a'), usage(1, 0), user('two'), reply('b'), usage(2, 0), user('three'), reply('c'), usage(1, 0)], { codex: true, perTurn: true });
    expect(got.rows.map((r) => r.turnIndex)).toEqual([1, 2, 3]);
    // Codex's zero cost with nothing said of it is unknown.
    expect(got.costAvailable).toBe(false);
  });

  it.each([
    ['an import', { agent: 'claude', source: 'cli_import' }, { codex: false, perTurn: true }],
    ['a live Claude run', { agent: 'claude', execution_path: 'session_actor' }, { codex: false, perTurn: false }],
    ['a Codex app-server run', { agent: 'codex', execution_path: 'session_actor' }, { codex: true, perTurn: false }],
    ['a Codex run of one process per message', { agent: 'codex', execution_path: 'pipe_exec' }, { codex: true, perTurn: true }]
  ] as const)('counts the cost of %s as the run listing does', (_what, run, kind) => {
    expect(usageKind(run)).toEqual(kind);
    const costs = fold([user('a'), reply('a'), usage(1, 0.01, 1, { cost_available: true }), user('b'), reply('b'), usage(2, 0.03, 1, { cost_available: true })], kind).cost;
    expect(costs).toBeCloseTo(kind.perTurn ? 0.04 : 0.03, 10);
  });
});
