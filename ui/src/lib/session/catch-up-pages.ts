// The event log's catch-up pages after a checkpoint, in order, read ahead. Each page's cursor is known
// only from the page before it, so a long log read one page at a time waits for a round trip per
// page. Once the log proves long, it is read in lanes instead: each lane covers a fixed range of
// sequence numbers, starts at the first number of its range (the server finds where that is in the
// log) and follows its own cursors to the end of its range; several lanes are in flight at once and
// their pages are handed out in order, each cut to its lane's range, so the reader sees the pages a
// single cursor would have given. Only pages of the first lane carry the checkpoint's byte offset.
import * as api from '$lib/api/commands';
import type { BusEvent, BusEventsPage } from '$lib/api/types';

// Sequence numbers per lane: a few dozen pages, so the page a lane reads past its range's end is a
// small share of its reads.
export const CATCH_UP_LANE_SEQS = 4000;
// Lanes in flight at once, the one being handed out included.
export const CATCH_UP_LANES = 10;
// Lanes open once the first lane's pages so far still have more after this many: a short catch-up
// (a live run's tail) stays one request at a time.
const PAGES_BEFORE_LANES = 2;

export type CatchUpStep =
  | { kind: 'page'; events: BusEvent[]; lastSeq: number; end: boolean }
  | { kind: 'stalled' }
  | { kind: 'error'; error: unknown };

type Fetch = (sinceSeq: number, offset: number | null) => Promise<BusEventsPage>;

// One lane: pages from `since` (exclusive) up to `until` (inclusive) or the log's end, fetched on its
// own, kept until handed out.
class Lane {
  private readonly steps: CatchUpStep[] = [];
  private wake: (() => void) | null = null;
  private finished = false;
  pages = 0;

  constructor(
    private readonly fetch: Fetch,
    private readonly live: () => boolean,
    private since: number,
    private offset: number | null,
    readonly until: number,
    private readonly onPage: (lane: Lane, page: BusEventsPage) => void
  ) {
    void this.run();
  }

  // The next step of this lane, or null once it reached the end of its range.
  async next(): Promise<CatchUpStep | null> {
    while (this.steps.length === 0) {
      if (this.finished) return null;
      await new Promise<void>((resolve) => (this.wake = resolve));
    }
    return this.steps.shift() ?? null;
  }

  private push(step: CatchUpStep | null): void {
    if (step) this.steps.push(step);
    else this.finished = true;
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  private async run(): Promise<void> {
    for (;;) {
      if (!this.live()) return this.push(null);
      let page: BusEventsPage;
      try {
        page = await this.fetch(this.since, this.offset);
      } catch (error) {
        this.push({ kind: 'error', error });
        return this.push(null);
      }
      this.pages += 1;
      this.onPage(this, page);
      const reached = page.lastSeq >= this.until;
      const events = reached ? page.events.filter((e) => (e._seq ?? 0) <= this.until) : page.events;
      const end = !page.hasMore && !reached;
      this.push({ kind: 'page', events, lastSeq: reached ? this.until : Math.max(this.since, page.lastSeq), end });
      if (end || reached) return this.push(null);
      if (page.lastSeq <= this.since) {
        this.push({ kind: 'stalled' });
        return this.push(null);
      }
      this.since = page.lastSeq;
      this.offset = page.nextOffset;
    }
  }
}

// The pages after `sinceSeq` (its line ending at byte `offset`; null lets the server find it), in order,
// until a page ends the log, a page does not move on (`stalled`) or a read fails (`error`); nothing after
// those. `live` says whether the reading is still wanted: once false, no lane asks for more.
export async function* catchUpPages(runId: string, sinceSeq: number, offset: number | null, live: () => boolean): AsyncGenerator<CatchUpStep> {
  const fetch: Fetch = (since, at) => api.getBusEventsPage(runId, since, at);
  const lanes: Lane[] = [];
  let opened = false;
  let stopped = false;
  const wanted = () => !stopped && live();
  const open = (index: number) => {
    const since = sinceSeq + index * CATCH_UP_LANE_SEQS;
    lanes[index] = new Lane(fetch, wanted, since, index === 0 ? offset : null, since + CATCH_UP_LANE_SEQS, onPage);
  };
  // Lanes up to `CATCH_UP_LANES` ahead of the one handed out, once the log proved long; one otherwise.
  const ensureAhead = (index: number) => {
    const last = opened ? index + CATCH_UP_LANES - 1 : index;
    for (let i = index; i <= last; i++) if (!lanes[i]) open(i);
  };
  // A lane that still has more after a few pages shows the log is long enough for lanes.
  let current = 0;
  const onPage = (lane: Lane, page: BusEventsPage) => {
    if (opened || !page.hasMore || lane.pages < PAGES_BEFORE_LANES) return;
    opened = true;
    ensureAhead(current);
  };
  open(0);
  try {
    for (; ; current++) {
      ensureAhead(current);
      const lane = lanes[current];
      for (;;) {
        const step = await lane.next();
        if (!step) break;
        yield step;
        if (step.kind !== 'page' || step.end) return;
      }
      // The lane reached its range's end (the next one takes over), or the reading is no longer wanted.
      if (!wanted()) return;
    }
  } finally {
    stopped = true;
  }
}
