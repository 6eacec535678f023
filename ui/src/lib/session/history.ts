// Entries of the native history store as timeline entries, and the stand-in for the history store's
// summary where the native side does not have one: a checkpoint at the start of the event log, so that
// a run is rebuilt from the log's catch-up pages alone.
import type { HistoryContent, HistoryEntry, HistorySummary } from '$lib/api/types';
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

// The summary used while the native side has no history store: no pages, checkpoint at the start of
// the log, so the whole run comes from the catch-up pages.
export function eventLogOnlySummary(): HistorySummary & { eventLogOnly: true } {
  return { generationId: '', pageCount: 0, lastSeq: 0, sourceSize: 0, stateEvents: [], eventLogOnly: true };
}

// A native error saying that the command does not exist (the desktop's and the web server's texts).
export function isMissingCommandError(err: unknown, command: string): boolean {
  const message = err instanceof Error ? err.message : String(err);
  return message === `Command ${command} not found` || message === `unknown method: ${command}`;
}
