import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BusEvent } from '$lib/api/types';
import { log } from '$lib/debug/log';
import { detach, harness, logPage, openRun, runMeta, serveRun, stored, type Harness } from '$lib/testing/session';
import { CATCH_UP_LANE_SEQS, catchUpPages, type CatchUpStep } from './catch-up-pages';

let h: Harness;

beforeEach(() => {
  vi.spyOn(log, 'warn').mockImplementation(() => undefined);
  h = harness();
});

afterEach(() => {
  vi.restoreAllMocks();
  detach();
});

// A log of `count` served events whose numbers leave gaps (lines the pages do not serve), so that
// lanes end between events and pages.
function gappedLog(count: number): BusEvent[] {
  let seq = 0;
  return Array.from({ length: count }, (_, i) => {
    seq += i % 7 === 3 ? 5 : 1;
    return stored([{ type: 'command_output', content: `line ${i}` }], seq)[0];
  });
}

async function steps(from = 0): Promise<CatchUpStep[]> {
  const out: CatchUpStep[] = [];
  for await (const step of catchUpPages('run-1', from, 0, () => true)) out.push(step);
  return out;
}

describe('catch-up pages in lanes', () => {
  it('hands out every event of a long log once and in order, reading lanes from their first number', async () => {
    const events = gappedLog(3 * CATCH_UP_LANE_SEQS + 250);
    serveRun(h.transport, runMeta({ status: 'running' }), events);
    const got = await steps();
    const pages = got.filter((s) => s.kind === 'page');
    expect(got).toHaveLength(pages.length);
    expect(pages.flatMap((p) => p.events.map((e) => e._seq))).toEqual(events.map((e) => e._seq));
    expect(pages.at(-1)).toMatchObject({ end: true, lastSeq: events.at(-1)?._seq });
    expect(pages.slice(0, -1).every((p) => !p.end)).toBe(true);
    const calls = h.transport.callsOf('get_bus_events_page') as Array<{ sinceSeq: number; offset: number | null }>;
    // The first lane starts at the checkpoint's offset; the others let the server find their start.
    expect(calls[0]).toMatchObject({ sinceSeq: 0, offset: 0 });
    expect(calls.filter((c) => c.offset === null).map((c) => c.sinceSeq)).toEqual(
      expect.arrayContaining([CATCH_UP_LANE_SEQS, 2 * CATCH_UP_LANE_SEQS, 3 * CATCH_UP_LANE_SEQS])
    );
  });

  it('opens a long run with every event in its timeline', async () => {
    const events = gappedLog(2 * CATCH_UP_LANE_SEQS + 30);
    expect(await openRun(h, runMeta({ status: 'running' }), events)).toBe(true);
    expect(h.store.timeline).toHaveLength(events.length);
    expect(h.store.timeline.at(-1)).toMatchObject({ content: `line ${events.length - 1}` });
    expect(h.store.lastSeq).toBe(events.at(-1)?._seq);
  });

  it('reports a failed read after the pages before it, and nothing after it', async () => {
    const events = gappedLog(3 * CATCH_UP_LANE_SEQS);
    serveRun(h.transport, runMeta({ status: 'running' }), events);
    h.transport.on('get_bus_events_page', (args) => {
      if (Number(args?.sinceSeq) === 2 * CATCH_UP_LANE_SEQS) throw new Error('HISTORY_PROJECTION_REQUIRED: line too long');
      return logPage(events, args);
    });
    const got = await steps();
    const last = got.at(-1);
    expect(last?.kind).toBe('error');
    const seqs = got.flatMap((s) => (s.kind === 'page' ? s.events.map((e) => e._seq as number) : []));
    expect(seqs).toEqual(events.map((e) => e._seq as number).filter((seq) => seq <= 2 * CATCH_UP_LANE_SEQS));
  });

  it('stays one request at a time for a short tail', async () => {
    serveRun(h.transport, runMeta({ status: 'running' }), gappedLog(150));
    const got = await steps();
    expect(got.map((s) => s.kind)).toEqual(['page', 'page']);
    expect(h.transport.callsOf('get_bus_events_page')).toEqual([
      { id: 'run-1', sinceSeq: 0, offset: 0 },
      expect.objectContaining({ id: 'run-1', offset: 0 })
    ]);
  });
});
