// Finding and changing entries of a conversation timeline without changing the arrays and entries that
// the page already shows: every change copies the path from the root to the changed entry, so a
// component that compares by reference sees exactly what changed.
import type { TimelineEntry, ToolEntry, ToolInfo } from './types';

// Indexes from the main timeline down through `subTimeline`s to one entry.
export type EntryPath = number[];

// The path of the tool entry with this id: the main timeline first (newest first), then the
// sub-timelines. Null when there is none.
export function findToolPath(list: readonly TimelineEntry[], toolUseId: string): EntryPath | null {
  for (let i = list.length - 1; i >= 0; i--) {
    const e = list[i];
    if (e.kind === 'tool' && e.tool.tool_use_id === toolUseId) return [i];
  }
  for (let i = list.length - 1; i >= 0; i--) {
    const e = list[i];
    if (e.kind === 'tool' && e.subTimeline && e.subTimeline.length > 0) {
      const inner = findToolPath(e.subTimeline, toolUseId);
      if (inner) return [i, ...inner];
    }
  }
  return null;
}

export function entryAt(list: readonly TimelineEntry[], path: EntryPath): TimelineEntry {
  let entry = list[path[0]];
  for (let k = 1; k < path.length; k++) entry = (entry as ToolEntry).subTimeline![path[k]];
  return entry;
}

// A copy of `list` with the entry at `path` replaced by `fn` of it.
export function replaceAt(
  list: readonly TimelineEntry[],
  path: EntryPath,
  fn: (entry: TimelineEntry) => TimelineEntry
): TimelineEntry[] {
  const out = list.slice();
  const [head, ...rest] = path;
  if (rest.length === 0) {
    out[head] = fn(out[head]);
    return out;
  }
  const parent = out[head] as ToolEntry;
  out[head] = { ...parent, subTimeline: replaceAt(parent.subTimeline ?? [], rest, fn) };
  return out;
}

// A copy of the tool entry's sub-timeline changed by `fn`.
export function withSubTimeline(entry: ToolEntry, fn: (sub: TimelineEntry[]) => TimelineEntry[]): ToolEntry {
  return { ...entry, subTimeline: fn((entry.subTimeline ?? []).slice()) };
}

// Applies `fn` to every tool (sub-timelines included). Answers a new list when some tool changed
// (`fn` returning a different object), else null.
export function mapTools(list: readonly TimelineEntry[], fn: (tool: ToolInfo) => ToolInfo): TimelineEntry[] | null {
  let out: TimelineEntry[] | null = null;
  for (let i = 0; i < list.length; i++) {
    const e = list[i];
    if (e.kind !== 'tool') continue;
    let next: ToolEntry = e;
    const tool = fn(e.tool);
    if (tool !== e.tool) next = { ...next, tool };
    if (e.subTimeline && e.subTimeline.length > 0) {
      const sub = mapTools(e.subTimeline, fn);
      if (sub) next = { ...next, subTimeline: sub };
    }
    if (next !== e) {
      out ??= list.slice();
      out[i] = next;
    }
  }
  return out;
}

// Every tool of the timeline, sub-timelines included, in timeline order (a sub-timeline's tools right
// after their parent).
export function allTools(list: readonly TimelineEntry[]): ToolInfo[] {
  const out: ToolInfo[] = [];
  const walk = (entries: readonly TimelineEntry[]) => {
    for (const e of entries) {
      if (e.kind !== 'tool') continue;
      out.push(e.tool);
      if (e.subTimeline) walk(e.subTimeline);
    }
  };
  walk(list);
  return out;
}
