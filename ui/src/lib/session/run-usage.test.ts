import { afterEach, describe, expect, it } from 'vitest';
import type { BusEvent } from '$lib/api/types';
import { detach, harness, serveRun, runMeta, stored } from '$lib/testing/session';
import { RunUsageReader, runUsage, usageKind } from './run-usage';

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

describe("reading a run's usage from its log as it grows", () => {
  afterEach(detach);

  const turn = (n: number, cost: number): Ev[] => [user(`q${n}`), { type: 'message_delta', text: 'x' }, reply(`a${n}`), usage(n, cost)];
  // Each report its turn's own cost: an event counted twice would show in the sum.
  const kind = { codex: false, perTurn: true };

  it('asks only for the events after those read, and counts each once however the readings overlap', async () => {
    const h = harness(false);
    const log: BusEvent[] = stored([...turn(1, 0.01), ...turn(2, 0.02)]);
    serveRun(h.transport, runMeta(), log);
    const reader = new RunUsageReader('run-1');
    expect((await reader.read(kind, () => true))?.rows.map((r) => r.turnIndex)).toEqual([1, 2]);

    log.push(...stored([...turn(3, 0.03)], log.length + 1));
    // The tab's readings at a state change and at the turn's end, asked for together.
    const [first, second] = await Promise.all([reader.read(kind, () => true), reader.read(kind, () => true)]);
    expect(first?.rows.map((r) => r.turnIndex)).toEqual([1, 2, 3]);
    expect(second).toEqual(first);
    expect(second?.cost).toBeCloseTo(0.06, 10);
    const since = (h.transport.callsOf('get_bus_events_page') as Array<{ sinceSeq: number; offset: number | null }>).map((c) => [c.sinceSeq, c.offset]);
    expect(since).toEqual([[0, 0], [8, null], [12, null]]);
  });

  it('goes on after a reading no longer wanted from where it stopped', async () => {
    const h = harness(false);
    const log: BusEvent[] = stored(Array.from({ length: 60 }, (_, i) => turn(i + 1, 0.01 * (i + 1))).flat());
    serveRun(h.transport, runMeta(), log);
    const reader = new RunUsageReader('run-1');
    let pages = 0;
    // Given up after its first page of 100 events.
    expect(await reader.read(kind, () => pages++ < 1)).toBeNull();
    const got = await reader.read(kind, () => true);
    expect(got?.rows).toHaveLength(60);
    expect(got?.rows.map((r) => r.turnIndex)).toEqual(Array.from({ length: 60 }, (_, i) => i + 1));
    const calls = h.transport.callsOf('get_bus_events_page') as Array<{ sinceSeq: number }>;
    expect(calls[1].sinceSeq).toBe(100);
    expect(calls.filter((c) => c.sinceSeq < 100)).toHaveLength(1);
  });
});
