// The sidebar's chat search: `search_prompts` 300 ms after the last keystroke, answers of older
// searches dropped, matches marked in HTML-escaped text.

export const SEARCH_DELAY_MS = 300;
export const SEARCH_LIMIT = 50;

export interface PromptHit {
  runId: string;
  runName?: string | null;
  runPrompt?: string;
  agent?: string;
  startedAt?: string;
  matchedText?: string;
  isFavorite?: boolean;
}

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// The text as HTML with every case-insensitive occurrence of `query` wrapped in <mark>.
export function highlight(text: string, query: string): string {
  const needle = query.trim().toLocaleLowerCase();
  if (!needle) return escapeHtml(text);
  const lower = text.toLocaleLowerCase();
  // Lower-casing can change a text's length (e.g. "İ"); then no offsets are trusted.
  if (lower.length !== text.length) return escapeHtml(text);
  let out = '';
  let at = 0;
  for (let found = lower.indexOf(needle); found >= 0; found = lower.indexOf(needle, at)) {
    out += escapeHtml(text.slice(at, found)) + '<mark>' + escapeHtml(text.slice(found, found + needle.length)) + '</mark>';
    at = found + needle.length;
  }
  return out + escapeHtml(text.slice(at));
}

// Runs the search a while after the last change of the text; only the newest search's answer is
// delivered. An empty text clears the results at once.
export class DebouncedSearch<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;

  constructor(
    private readonly search: (query: string) => Promise<T>,
    private readonly deliver: (results: T | null, query: string) => void,
    private readonly onError: (err: unknown) => void = () => undefined,
    private readonly delayMs = SEARCH_DELAY_MS
  ) {}

  update(text: string): void {
    const query = text.trim();
    const generation = ++this.generation;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (!query) {
      this.deliver(null, '');
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.search(query).then(
        (results) => {
          if (generation === this.generation) this.deliver(results, query);
        },
        (err) => {
          if (generation === this.generation) this.onError(err);
        }
      );
    }, this.delayMs);
  }

  dispose(): void {
    this.generation++;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
