// The terminal view of runs that are not shown as a conversation (one agent process per message): the
// process's text as it streams, its standard error in red, and what the terminal emulator needs to run
// under the page's content security policy.

export const TERMINAL_SCROLLBACK = 10_000;
// What a feed keeps of a run's output for views made again; older text goes first.
const FEED_LIMIT = 1 << 20;

const RED = '\x1b[31m';
const RESET = '\x1b[0m';

// The terminal moves to the next line only on "\r\n".
export function terminalText(text: string): string {
  return text.replace(/\r?\n/g, '\r\n');
}

// A "run-event" line of the shown run's standard error, coloured, or null for anything else.
export function stderrText(event: { run_id?: unknown; type?: unknown; text?: unknown } | null, runId: string | null): string | null {
  if (!event || !runId || event.run_id !== runId || event.type !== 'stderr' || typeof event.text !== 'string') return null;
  const line = event.text.replace(/\r?\n$/, '');
  return `${RED}${terminalText(line)}${RESET}\r\n`;
}

// The text of one run's terminal. It is kept (bounded, oldest text first to go) so that a view made
// again, after the run reloaded, shows it all; a view attached later gets what was written before.
export class PipeFeed {
  private kept: string[] = [];
  private keptSize = 0;
  private sink: ((text: string) => void) | null = null;

  write(text: string): void {
    if (text === '') return;
    this.kept.push(text);
    this.keptSize += text.length;
    while (this.keptSize > FEED_LIMIT && this.kept.length > 1) this.keptSize -= this.kept.shift()!.length;
    this.sink?.(text);
  }

  // Hands the kept text to the view, then everything written later; the returned function detaches it.
  attach(sink: (text: string) => void): () => void {
    for (const text of this.kept) sink(text);
    this.sink = sink;
    return () => {
      if (this.sink === sink) this.sink = null;
    };
  }

  // Another run is shown.
  clear(): void {
    this.kept = [];
    this.keptSize = 0;
  }
}

// The nonce the server gave the page's own style element. The emulator adds style elements of its own;
// they are admitted by the same nonce, so the policy needs no 'unsafe-inline'.
export function pageStyleNonce(doc: Document): string | null {
  const el = doc.querySelector<HTMLStyleElement>('style[nonce]');
  return el?.nonce || el?.getAttribute('nonce') || null;
}

// Runs `fn` with every style element the document creates meanwhile carrying `nonce`.
export function withStyleNonce<T>(doc: Document, nonce: string | null, fn: () => T): T {
  if (!nonce) return fn();
  const original = doc.createElement;
  const patched = function (this: Document, tagName: string, options?: ElementCreationOptions) {
    const el = original.call(this, tagName, options);
    if (tagName.toLowerCase() === 'style') {
      (el as HTMLStyleElement).nonce = nonce;
      el.setAttribute('nonce', nonce);
    }
    return el;
  };
  const own = Object.prototype.hasOwnProperty.call(doc, 'createElement');
  doc.createElement = patched as typeof doc.createElement;
  try {
    return fn();
  } finally {
    if (own) doc.createElement = original;
    else delete (doc as { createElement?: unknown }).createElement;
  }
}
