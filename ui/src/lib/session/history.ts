// Entries of the native history store as timeline entries, and the full text behind a content that the
// store keeps as a preview.
import * as api from '$lib/api/commands';
import type { HistoryContent, HistoryEntry } from '$lib/api/types';
import type { TimelineEntry, ToolStatus } from './types';

const TOOL_STATUSES: ReadonlySet<string> = new Set([
  'running',
  'success',
  'error',
  'rejected',
  'permission_prompt',
  'permission_denied',
  'ask_pending',
  'response_pending',
  'response_failed'
]);

function contentText(content: HistoryContent | string | null | undefined): string {
  if (typeof content === 'string') return content;
  return content?.preview ?? '';
}

function cutContent(content: HistoryContent | string | null | undefined): HistoryContent | undefined {
  return content && typeof content === 'object' && content.truncated ? content : undefined;
}

function timeOf(ts: string | number | undefined): number {
  if (typeof ts === 'number') return ts;
  const parsed = ts ? Date.parse(ts) : NaN;
  return Number.isNaN(parsed) ? 0 : parsed;
}

// A history entry as shown in the timeline; null for placeholders and unknown kinds.
export function historyEntryToTimeline(entry: HistoryEntry): TimelineEntry | null {
  const base = { id: entry.id, anchorId: entry.anchorId ?? entry.cliUuid ?? entry.id, ts: timeOf(entry.ts) };
  switch (entry.kind) {
    case 'user':
      return {
        ...base,
        kind: 'user',
        content: contentText(entry.content),
        attachments: Array.isArray(entry.attachments)
          ? entry.attachments.map((a) => {
              const o = (a ?? {}) as Record<string, unknown>;
              return { name: String(o.name ?? ''), type: String(o.type ?? o.mime_type ?? ''), size: Number(o.size ?? 0) };
            })
          : undefined,
        cliUuid: entry.cliUuid ?? undefined,
        historyContent: cutContent(entry.content)
      };
    case 'assistant':
      return {
        ...base,
        kind: 'assistant',
        content: contentText(entry.content),
        thinkingText: contentText(entry.thinking) || undefined,
        model: entry.model ?? undefined,
        historyContent: cutContent(entry.content),
        historyThinking: cutContent(entry.thinking)
      };
    case 'tool': {
      const id = entry.toolUseId ?? entry.id;
      const status = (TOOL_STATUSES.has(entry.status ?? '') ? entry.status : 'success') as ToolStatus;
      return {
        ...base,
        kind: 'tool',
        tool: {
          tool_use_id: id,
          tool_name: entry.toolName ?? '',
          input: entry.input ?? null,
          status,
          output: entry.output,
          duration_ms: entry.durationMs ?? null,
          tool_use_result: entry.toolUseResult,
          inputContent: entry.inputContent ?? null,
          outputContent: entry.outputContent ?? null,
          resultContent: entry.resultContent ?? null,
          subHistoryId: entry.subHistoryId ?? null
        }
      };
    }
    case 'command_output':
      return { ...base, kind: 'command_output', content: contentText(entry.content) };
    default:
      return null;
  }
}

// The whole text of a truncated content, read chunk by chunk. The bytes are joined before they are
// decoded, since a chunk may end inside a character.
export async function fetchFullContent(runId: string, generationId: string, content: HistoryContent): Promise<string> {
  if (!content.truncated || !content.contentId) return content.preview ?? '';
  const parts: Uint8Array[] = [];
  let offset = 0;
  for (;;) {
    const chunk = await api.getHistoryContentChunk({ runId, generationId, contentId: content.contentId, offset });
    const bytes = Uint8Array.from(atob(chunk.dataBase64), (c) => c.charCodeAt(0));
    parts.push(bytes);
    if (chunk.eof) break;
    if (chunk.nextOffset <= offset) throw new Error('History content chunk did not advance');
    offset = chunk.nextOffset;
  }
  const joined = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    joined.set(p, at);
    at += p.length;
  }
  return new TextDecoder().decode(joined);
}
