// The conversation as one self-contained HTML file: the rendered timeline cloned, stripped of controls,
// with the page's styles and theme inlined and its images made data URLs, so the file reads the same
// anywhere without the application.

export interface ExportHead {
  title: string;
  model: string | null;
  cwd: string | null;
  turns: number;
  exportedAt: Date;
}

const escapeHtml = (text: string) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// Removes what only works inside the application: form controls, marked elements and comments. A
// button that carries content (a tool card's head) keeps it as plain text.
export function stripForExport(root: Element): void {
  for (const el of root.querySelectorAll('input, textarea, select, [data-export-exclude]')) el.remove();
  for (const button of root.querySelectorAll('button')) {
    const span = root.ownerDocument.createElement('span');
    span.className = button.className;
    span.append(...button.childNodes);
    button.replaceWith(span);
  }
  // NodeFilter.SHOW_COMMENT, read off the number so the function works on any document.
  const walker = root.ownerDocument.createTreeWalker(root, 0x80);
  const comments: Node[] = [];
  while (walker.nextNode()) comments.push(walker.currentNode);
  for (const c of comments) c.parentNode?.removeChild(c);
}

async function blobToDataUrl(url: string): Promise<string> {
  const blob = await (await fetch(url)).blob();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

// Images held as in-memory blobs become data URLs; one that cannot be read becomes a note.
export async function inlineImages(root: Element): Promise<void> {
  for (const img of root.querySelectorAll('img')) {
    const src = img.getAttribute('src') ?? '';
    if (!src.startsWith('blob:')) continue;
    try {
      img.setAttribute('src', await blobToDataUrl(src));
    } catch {
      const note = root.ownerDocument.createElement('span');
      note.textContent = '[image unavailable in export]';
      img.replaceWith(note);
    }
  }
}

// Every rule of the page's style sheets, as one text.
export function pageStyles(doc: Document): string {
  const parts: string[] = [];
  for (const sheet of Array.from(doc.styleSheets)) {
    try {
      for (const rule of Array.from(sheet.cssRules)) parts.push(rule.cssText);
    } catch {
      // A sheet from another origin cannot be read; the export goes without it.
    }
  }
  return parts.join('\n');
}

export function exportDocument(body: string, styles: string, themeClass: string, head: ExportHead): string {
  const meta = [
    `<h1>${escapeHtml(head.title)}</h1>`,
    '<dl class="export-meta">',
    head.model ? `<dt>Model</dt><dd>${escapeHtml(head.model)}</dd>` : '',
    head.cwd ? `<dt>Folder</dt><dd>${escapeHtml(head.cwd)}</dd>` : '',
    `<dt>Turns</dt><dd>${head.turns}</dd>`,
    `<dt>Exported</dt><dd>${escapeHtml(head.exportedAt.toLocaleString())}</dd>`,
    '</dl>'
  ].join('');
  return [
    '<!doctype html>',
    `<html class="${escapeHtml(themeClass)}"><head><meta charset="utf-8">`,
    `<title>${escapeHtml(head.title)}</title>`,
    `<style>${styles.replace(/<\/style/gi, '<\\/style')}\nbody{overflow:auto;height:auto}.export-meta{display:grid;grid-template-columns:auto 1fr;gap:.2rem 1rem;color:var(--muted)}</style>`,
    `</head><body><main class="export">${meta}${body}</main></body></html>`
  ].join('\n');
}

const ITEMS = '[data-testid="entry"], [data-testid="tool-group"]';

// Leaves only the chosen entries of the conversation (by their anchors; a folded group stays when one
// of its members is chosen) and drops the reply still streaming, which no one could choose.
export function keepSelected(root: Element, selected: ReadonlySet<string>): void {
  for (const el of root.querySelectorAll('[data-testid="streaming"]')) el.remove();
  const top = Array.from(root.querySelectorAll(ITEMS)).filter((el) => !el.parentElement?.closest(ITEMS));
  for (const el of top) {
    const anchors = el.getAttribute('data-testid') === 'tool-group' ? (el.getAttribute('data-members') ?? '').split(' ') : [el.id];
    if (!anchors.some((a) => selected.has(a))) el.remove();
  }
}

// The timeline's DOM as an exported document (only the `selected` entries when given); null when
// there is nothing in it.
export async function buildExport(timeline: Element, head: ExportHead, selected: ReadonlySet<string> | null = null): Promise<string | null> {
  const doc = timeline.ownerDocument;
  const clone = timeline.cloneNode(true) as Element;
  if (selected) keepSelected(clone, selected);
  stripForExport(clone);
  if (!clone.querySelector('[data-testid="entry"]')) return null;
  await inlineImages(clone);
  return exportDocument(clone.outerHTML, pageStyles(doc), doc.documentElement.className, head);
}
