// Markdown of the agents' replies as safe HTML: marked turns it into HTML, highlight.js colours code
// blocks (classes only, once it has loaded), and DOMPurify removes every script, event handler, inline style (the page's
// content security policy forbids them) and address outside http(s), mailto and in-page anchors.
// HTML written in a reply is shown as text: agents write tags in prose ("add a <Button>"), and the
// browser would report every handler and style of it to the policy while parsing, before any sanitiser
// could remove them. Without a DOM to sanitise in, the whole text is escaped.
import createDOMPurify from 'dompurify';
import type { HLJSApi } from 'highlight.js';
import { Marked, type Tokens } from 'marked';

// highlight.js and its languages are a large share of the chat page's code and are needed only once a
// reply holds a code block: they load on first use, and code is shown uncoloured until they are in.
let hljs: HLJSApi | null = null;
let loading: Promise<void> | null = null;

// Loads the highlighter once; resolves when code blocks rendered from now on are coloured.
export function loadHighlighter(): Promise<void> {
  loading ??= import('./highlighter').then((m) => {
    hljs = m.hljs;
  });
  return loading;
}

export function highlighterLoaded(): boolean {
  return hljs !== null;
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (ch) => `&#${ch.charCodeAt(0)};`);
}

// Highlighted code blocks by language and text: a streamed reply is rendered again for every piece,
// and its finished blocks need not be coloured again.
const highlighted = new Map<string, string>();
const HIGHLIGHT_CACHE_LIMIT = 200;
const HIGHLIGHT_MAX_CHARS = 100_000;

export function highlightCode(code: string, lang: string): string {
  if (!hljs) {
    if (lang) void loadHighlighter();
    return escapeHtml(code);
  }
  const language = hljs.getLanguage(lang) ? lang : null;
  if (!language || code.length > HIGHLIGHT_MAX_CHARS) return escapeHtml(code);
  const key = `${language}\u0000${code}`;
  const cached = highlighted.get(key);
  if (cached !== undefined) return cached;
  const html = hljs.highlight(code, { language, ignoreIllegals: true }).value;
  if (highlighted.size >= HIGHLIGHT_CACHE_LIMIT) highlighted.delete(highlighted.keys().next().value as string);
  highlighted.set(key, html);
  return html;
}

const marked = new Marked({
  gfm: true,
  breaks: false,
  renderer: {
    html({ text }: Tokens.HTML | Tokens.Tag) {
      return escapeHtml(text);
    },
    code({ text, lang }: Tokens.Code) {
      const language = (lang ?? '').trim().split(/\s+/, 1)[0].toLowerCase();
      const known = language !== '' && !!hljs?.getLanguage(language);
      const label = language ? `<span class="code-lang">${escapeHtml(language)}</span>` : '';
      const cls = known ? `hljs language-${escapeHtml(language)}` : 'hljs';
      return `<div class="code-block">${label}<pre><code class="${cls}">${highlightCode(text, language)}</code></pre></div>\n`;
    },
    // Images from elsewhere are not loaded (the policy allows none): a link to them is shown.
    image({ href, title, text }: Tokens.Image) {
      if (/^(data:image\/|blob:)/i.test(href)) {
        return `<img src="${escapeHtml(href)}" alt="${escapeHtml(text)}"${title ? ` title="${escapeHtml(title)}"` : ''}>`;
      }
      return `<a href="${escapeHtml(href)}">${escapeHtml(text || href)}</a>`;
    }
  }
});

type Purifier = ReturnType<typeof createDOMPurify>;

const SAFE_URL = /^(?:https?:|mailto:|#)/i;

function makePurifier(win: unknown): Purifier | null {
  if (!win) return null;
  const purifier = createDOMPurify(win as Parameters<typeof createDOMPurify>[0]);
  if (!purifier.isSupported) return null;
  purifier.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element;
    if (el.tagName === 'A') {
      const href = el.getAttribute('href') ?? '';
      if (!SAFE_URL.test(href)) el.removeAttribute('href');
      else if (!href.startsWith('#')) {
        el.setAttribute('target', '_blank');
        el.setAttribute('rel', 'noopener noreferrer');
      }
    }
    if (el.tagName === 'IMG') {
      const src = el.getAttribute('src') ?? '';
      if (!/^(data:image\/|blob:)/i.test(src)) el.removeAttribute('src');
    }
  });
  return purifier;
}

const SANITIZE_OPTIONS = {
  FORBID_TAGS: ['style', 'form', 'input', 'textarea', 'select', 'iframe', 'object', 'embed', 'link', 'meta', 'base'],
  FORBID_ATTR: ['style', 'srcset', 'action', 'formaction'],
  ALLOW_DATA_ATTR: false
};

let defaultPurifier: Purifier | null | undefined;

// Renders Markdown to sanitised HTML. `win` is the window to sanitise in (the page's by default).
export function renderMarkdown(text: string, win: unknown = globalThis.window): string {
  const purifier = win === globalThis.window ? (defaultPurifier ??= makePurifier(win)) : makePurifier(win);
  if (!purifier) return `<p>${escapeHtml(text)}</p>`;
  const html = marked.parse(text, { async: false }) as string;
  return purifier.sanitize(html, SANITIZE_OPTIONS) as string;
}
