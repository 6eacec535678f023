// The terminal view of runs that are not shown as a conversation (one agent process per message): the
// process's text as it streams, its standard error in red, and what the terminal emulator needs to run
// under the page's content security policy.

export const TERMINAL_SCROLLBACK = 10_000;
// What a feed keeps while no terminal is attached (a run opened before its view); older text goes first.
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

// The text of one run's terminal: written before the view exists, it waits (bounded) for the view.
export class PipeFeed {
  private pending: string[] = [];
  private pendingSize = 0;
  private sink: ((text: string) => void) | null = null;

  write(text: string): void {
    if (text === '') return;
    if (this.sink) {
      this.sink(text);
      return;
    }
    this.pending.push(text);
    this.pendingSize += text.length;
    while (this.pendingSize > FEED_LIMIT && this.pending.length > 1) this.pendingSize -= this.pending.shift()!.length;
  }

  // Hands the waiting text to the view, then everything written later; the returned function detaches it.
  attach(sink: (text: string) => void): () => void {
    for (const text of this.pending) sink(text);
    this.clear();
    this.sink = sink;
    return () => {
      if (this.sink === sink) this.sink = null;
    };
  }

  clear(): void {
    this.pending = [];
    this.pendingSize = 0;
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
