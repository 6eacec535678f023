// Opening a long run from its event log: the recorded events of the real `claude` (its captured turns,
// repeated under fresh ids) served in catch-up pages of 100 and opened through the session store, as
// the chat page opens a run, at 20,000 and at 200,000 events, beside a plain loop over the same events.
// The reduction must stay linear: its share of the plain loop's rate must not fall as the run grows.
// The values the page derives from the tools are read between pages, as the page reads them after
// each commit.
//
// Run with `npx vitest bench --run` in ui/ (`make bench` does).
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterAll, bench, describe } from 'vitest';
import type { BusEvent } from '$lib/api/types';
import { detach, harness, runMeta } from '$lib/testing/session';

const PAGE = 100;
const SIZES = [20_000, 200_000];
const ID_KEYS = ['tool_use_id', 'parent_tool_use_id', 'message_id', 'uuid', 'client_uuid'] as const;

function recorded(name: string): BusEvent[] {
  return readFileSync(fileURLToPath(new URL(`./fixtures/${name}`, import.meta.url)), 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l) as BusEvent);
}

// The captured turns repeated until `count` events, each repetition under its own ids and numbers.
function longRun(count: number): BusEvent[] {
  const turns = [...recorded('claude-basic-partial.bus.jsonl'), ...recorded('claude-deny-partial.bus.jsonl')];
  const out: BusEvent[] = [];
  for (let k = 0; out.length < count; k++) {
    for (const e of turns) {
      if (out.length === count) break;
      const copy: BusEvent = { ...e, run_id: 'run-bench', _seq: out.length + 1 };
      for (const key of ID_KEYS) if (typeof e[key] === 'string') copy[key] = `${e[key] as string}-${k}`;
      out.push(copy);
    }
  }
  return out;
}

async function openRun(events: readonly BusEvent[]): Promise<void> {
  const h = harness();
  h.transport.on('get_run', runMeta({ id: 'run-bench', status: 'idle' }));
  // The log's pages by position: the sequence numbers are the positions plus one.
  h.transport.on('get_bus_events_page', (args) => {
    // The page reads the values derived from the tools after each commit.
    void [h.store.pendingToolPermissions, h.store.inlinePermissions, h.store.waitingOnUser, h.store.taskList];
    const since = Number((args as { sinceSeq?: number } | undefined)?.sinceSeq ?? 0);
    const page = events.slice(since, since + PAGE);
    return { events: page, lastSeq: since + page.length, hasMore: since + page.length < events.length, nextOffset: 0 };
  });
  if (!(await h.store.loadRun('run-bench')) || h.store.timeline.length === 0) throw new Error('the run did not open');
  detach();
}

// The floor: every event written out once, which visits each member (a loop that does less is
// measured mostly by how warm the compiler happens to be).
function plainLoop(events: readonly BusEvent[]): number {
  let n = 0;
  for (const e of events) n += JSON.stringify(e).length;
  return n;
}

// The best time of each measured body, by name (the best run is the one least disturbed by the
// compiler warming up and by other work on the machine).
const times = new Map<string, number>();
function timed(name: string, body: () => unknown): () => Promise<void> {
  return async () => {
    const t0 = performance.now();
    await body();
    const spent = performance.now() - t0;
    times.set(name, Math.min(times.get(name) ?? Infinity, spent));
  };
}
const best = (name: string) => times.get(name) ?? NaN;

for (const size of SIZES) {
  const events = longRun(size);
  describe(`${size} events`, () => {
    bench('plain loop', timed(`plain ${size}`, () => plainLoop(events)), { time: 200 });
    bench('reduction', timed(`reduce ${size}`, () => openRun(events)), { time: 1000, iterations: 3 });
  });
}

afterAll(() => {
  const rows: string[] = [];
  const share = new Map<number, number>();
  rows.push(`${''.padEnd(28)} ${'events/s'.padStart(12)} ${'plain/s'.padStart(14)} ${'share'.padStart(10)} ${'target'.padStart(12)}`);
  for (const size of SIZES) {
    const rate = size / (best(`reduce ${size}`) / 1000);
    const plain = size / (best(`plain ${size}`) / 1000);
    share.set(size, rate / plain);
    rows.push(
      `${`reduction, ${size} events`.padEnd(28)} ${rate.toFixed(0).padStart(12)} ${plain.toFixed(0).padStart(14)} ${(rate / plain).toExponential(2).padStart(10)}`
    );
  }
  const [small, large] = SIZES;
  const kept = (share.get(large) ?? NaN) / (share.get(small) ?? NaN);
  rows.push(`${`share kept, ${large} vs ${small}`.padEnd(28)} ${kept.toFixed(2).padStart(12)} ${''.padStart(14)} ${''.padStart(10)} ${'>= 0.8'.padStart(12)}`);
  process.stdout.write(`\n${rows.join("\n")}\n\n`);
});
