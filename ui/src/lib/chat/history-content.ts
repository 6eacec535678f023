// Texts the history store cut: what a tool card shows before the user expands it, and the full text
// once fetched. A JSON content (a tool's output value) is kept as its compact JSON text: a string value
// shows as the string, anything else as indented JSON, the way a whole output shows.
import type { HistoryContent } from '$lib/api/types';
import { outputText } from './tools';

// The cut content behind a tool's output, or null when the output is whole.
export function cutOutput(content: HistoryContent | null | undefined): HistoryContent | null {
  return content && content.truncated && typeof content.contentId === 'string' ? content : null;
}

// The stored size of a cut content in bytes (0 when unknown).
export function contentBytes(content: HistoryContent): number {
  return typeof content.byteLength === 'number' ? content.byteLength : 0;
}

// A whole content's text for display.
export function contentText(content: HistoryContent, text: string): string {
  if (content.encoding !== 'json') return text;
  try {
    return outputText(JSON.parse(text));
  } catch {
    return text;
  }
}

// The head of a cut content for display: the head of a JSON string is shown without its quoting.
export function previewText(content: HistoryContent): string {
  const preview = content.preview ?? '';
  if (content.encoding !== 'json' || !preview.startsWith('"')) return preview;
  // Cut anywhere: drop a half escape at the end before closing the string.
  const head = preview.replace(/\\(u[0-9a-fA-F]{0,3})?$/, '');
  try {
    return JSON.parse(`${head}"`) as string;
  } catch {
    return preview;
  }
}
