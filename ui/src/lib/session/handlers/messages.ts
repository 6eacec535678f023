// The conversation's text: streamed deltas, completed replies, the user's messages, command output
// and the agent's raw output shown as it came.
import { log } from '$lib/debug/log';
import type { BusEvent } from '$lib/api/types';
import {
  entryAt,
  findToolPath,
  findOptimisticUser,
  firstToolWhere,
  hasAssistantEntry,
  shownMessageId
} from '../timeline';
import type { AssistantEntry, SessionState, ToolEntry } from '../types';
import {
  appendEntry,
  Draft,
  eventTime,
  type Handler,
  num,
  obj,
  parentOf,
  parentPath,
  type ReduceOptions,
  str,
  SUB_STREAM_PREFIX,
  updateToolAt
} from './draft';

const TAG = 'bus';

export function streamDelta(thinking: boolean): Handler {
  return (d, e, opts) => {
    d.clearResponseTimeout();
    const text = str(e.text) ?? '';
    const parentId = parentOf(e);
    const parent = parentPath(d, parentId);
    if (parent && parentId) {
      const streamId = SUB_STREAM_PREFIX + parentId;
      d.changeSubTimeline(parent, (sub) => {
          const at = sub.findIndex((x) => x.kind === 'assistant' && x.id === streamId);
          const current: AssistantEntry =
            at >= 0
              ? (sub[at] as AssistantEntry)
              : { kind: 'assistant', id: streamId, anchorId: streamId, ts: eventTime(e, opts.now), content: '', streaming: true };
          const next: AssistantEntry = thinking
            ? { ...current, thinkingText: (current.thinkingText ?? '') + text }
            : { ...current, content: current.content + text };
          if (at >= 0) sub[at] = next;
          else sub.push(next);
        return sub;
      });
      return;
    }
    const s = d.s;
    if (thinking) {
      if (s.thinkingStartMs === null) s.thinkingStartMs = eventTime(e, opts.now);
      s.thinkingText += text;
    } else {
      if (s.thinkingStartMs !== null && s.thinkingEndMs === null) s.thinkingEndMs = eventTime(e, opts.now);
      s.streamingText += text;
    }
  };
}

function removeSubStream(d: Draft, parentId: string | undefined): AssistantEntry | null {
  if (!parentId) return null;
  const parent = findToolPath(d.s.timeline, parentId);
  if (!parent) return null;
  const streamId = SUB_STREAM_PREFIX + parentId;
  const sub = (entryAt(d.s.timeline, parent) as ToolEntry).subTimeline ?? [];
  const found = sub.find((x) => x.kind === 'assistant' && x.id === streamId) as AssistantEntry | undefined;
  if (!found) return null;
  d.changeSubTimeline(parent, (list) => list.filter((x) => x !== found));
  return found;
}

function clearStream(s: SessionState): void {
  s.streamingText = '';
  s.thinkingText = '';
  s.thinkingStartMs = null;
  s.thinkingEndMs = null;
}

// A turn that ends while a reply still streams (an interrupt, a stop) leaves that reply as it got: an
// entry of its own, marked, so the next turn's text does not run on into it.
export function settleStream(d: Draft, e: BusEvent, opts: ReduceOptions): void {
  const s = d.s;
  if (s.streamingText === '' && s.thinkingText === '') return;
  const id = d.newId('assistant-incomplete');
  const entry: AssistantEntry = { kind: 'assistant', id, anchorId: id, ts: eventTime(e, opts.now), content: s.streamingText, interrupted: true };
  if (s.thinkingText) entry.thinkingText = s.thinkingText;
  clearStream(s);
  appendEntry(d, entry, null);
}

export const messageComplete: Handler = (d, e, opts) => {
  const parentId = parentOf(e);
  const text = str(e.text) ?? '';
  const providerId = str(e.message_id) ?? '';
  const seq = num(e._seq);
  const messageId = parentId ? providerId : shownMessageId(d.s.timeline, providerId, text, seq ?? d.s.timeline.length);
  const known =
    messageId !== '' &&
    (d.guards.seenMessageIds.has(messageId) || hasAssistantEntry(d.s.timeline, messageId));
  if (known) {
    // What streamed was this message's text again (a replay after a reload): it must not run on into
    // the next message's.
    if (!removeSubStream(d, parentId) && !parentPath(d, parentId)) clearStream(d.s);
    return;
  }
  if (messageId) d.guards.seenMessageIds.add(messageId);
  const model = str(e.model);
  const ts = eventTime(e, opts.now);
  const id = messageId || d.newId('assistant');
  const parent = parentPath(d, parentId);
  if (parent) {
    const streamed = removeSubStream(d, parentId);
    const thinking = streamed?.thinkingText;
    const entry: AssistantEntry = { kind: 'assistant', id, anchorId: id, ts, content: text, model, thinkingText: thinking || undefined };
    appendEntry(d, entry, findToolPath(d.s.timeline, parentId!));
    return;
  }
  const s = d.s;
  const thinking = s.thinkingText;
  clearStream(s);
  if (text !== '' || thinking !== '') {
    appendEntry(d, { kind: 'assistant', id, anchorId: id, ts, content: text, model, thinkingText: thinking || undefined }, null);
  }
  const usage = obj(e.message_usage);
  if (usage) {
    const context = (num(usage.input_tokens) ?? 0) + (num(usage.cache_read_input_tokens) ?? 0) + (num(usage.cache_creation_input_tokens) ?? 0);
    if (context > 0) s.lastReqContextTokens = context;
  }
};

function attachmentsOf(value: unknown) {
  if (!Array.isArray(value) || value.length === 0) return undefined;
  return value
    .map(obj)
    .filter((a): a is Record<string, unknown> => a !== null)
    .map((a) => {
      const path = str(a.path);
      return { name: str(a.name) ?? '', type: str(a.mime_type) ?? '', size: num(a.size) ?? 0, ...(path ? { path } : {}) };
    });
}

export const userMessage: Handler = (d, e, opts) => {
  const text = str(e.text) ?? '';
  const uuid = str(e.uuid);
  const clientUuid = str(e.client_uuid);
  let matched = false;
  if (!opts.replay) {
    // The last turn's error does not carry over to the message that starts the next one.
    d.s.error = null;
    const tl = d.s.timeline;
    let at = clientUuid ? findOptimisticUser(tl, (x) => x.id === clientUuid) : -1;
    if (at < 0) at = findOptimisticUser(tl, (x) => !x.cliUuid && x.content === text);
    if (at >= 0) {
      matched = true;
      const entry = tl[at];
      if (entry.kind === 'user') {
        const echoed = { ...entry, optimistic: undefined, queued: undefined };
        d.timeline()[at] = uuid ? { ...echoed, cliUuid: uuid, anchorId: uuid } : echoed;
      }
    }
  }
  if (!matched) {
    // The same message logged twice (by the live session and again from the CLI's transcript).
    if (uuid && d.s.timeline.some((x) => x.kind === 'user' && (x.id === uuid || x.cliUuid === uuid))) return;
    const id = uuid ?? d.newId('user');
    appendEntry(d, { kind: 'user', id, anchorId: id, ts: eventTime(e, opts.now), content: text, attachments: attachmentsOf(e.attachments), cliUuid: uuid }, null);
  }
  // A message after a question answers it.
  const askPath = firstToolWhere(d.s.timeline, 'ask', (tool) => tool.status === 'ask_pending');
  if (askPath) updateToolAt(d, askPath, (tool) => ({ ...tool, status: 'success', output: { answer: text } }));
};

export const commandOutput: Handler = (d, e, opts) => {
  const id = d.newId('command');
  appendEntry(d, { kind: 'command_output', id, anchorId: id, ts: eventTime(e, opts.now), content: str(e.content) ?? '' }, null);
};

const SHOWN_RAW_SOURCES = new Set(['claude_stdout_text', 'claude_stderr']);

export const raw: Handler = (d, e, opts) => {
  const source = str(e.source) ?? '';
  if (!SHOWN_RAW_SOURCES.has(source)) {
    d.s.rawFallbackCount += 1;
    log.debug(TAG, 'raw event', source);
    return;
  }
  const data = typeof e.data === 'string' ? e.data : JSON.stringify(e.data);
  const id = d.newId('raw');
  appendEntry(d, { kind: 'assistant', id, anchorId: id, ts: eventTime(e, opts.now), content: `\`[${source}]\` ${data}` }, null);
};
