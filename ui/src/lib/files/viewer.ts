// What the file viewer decides before it shows a file: how to load it (image, too large, text), whether
// it opens rendered, the lines of a git diff with their numbers, and which images of a Markdown file
// are relative to the project. No I/O here.

// Files above this are not loaded into the viewer, by their size on disk and by their text's length.
export const TEXT_PREVIEW_LIMIT = 1_000_000;

const IMAGE_TYPES: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  svg: 'image/svg+xml',
  avif: 'image/avif'
};

const MARKDOWN_EXTENSIONS = new Set(['md', 'markdown', 'mdx', 'mdown', 'mkd']);

export function baseName(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() ?? path;
}

export function extensionOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function imageTypeOf(path: string): string | null {
  return IMAGE_TYPES[extensionOf(path)] ?? null;
}

export function isMarkdownPath(path: string): boolean {
  return MARKDOWN_EXTENSIONS.has(extensionOf(path));
}

// A stat's answer as a byte count; anything else (a failed stat, an odd reply) reads as unknown.
export function statSize(reply: unknown): number | null {
  if (typeof reply === 'number' && Number.isFinite(reply)) return reply;
  if (reply && typeof reply === 'object' && typeof (reply as { size?: unknown }).size === 'number') return (reply as { size: number }).size;
  return null;
}

// The data URL of a `read_file_base64` answer ([base64, media type]); the extension's type stands in
// when the native side did not name one.
export function dataUrlOf(reply: unknown, path: string): string | null {
  if (!Array.isArray(reply) || typeof reply[0] !== 'string') return null;
  const type = typeof reply[1] === 'string' && reply[1] !== '' ? reply[1] : (imageTypeOf(path) ?? 'application/octet-stream');
  return `data:${type};base64,${reply[0]}`;
}

// ---- Diffs -------------------------------------------------------------------------------------------

export interface DiffLine {
  kind: 'meta' | 'hunk' | 'add' | 'del' | 'context' | 'note';
  oldNo: number | null;
  newNo: number | null;
  text: string;
}

const HUNK = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/;

// The lines of a unified diff, each with its line number in the old and in the new file.
export function parseUnifiedDiff(text: string): DiffLine[] {
  const out: DiffLine[] = [];
  let oldNo = 0;
  let newNo = 0;
  let inHunk = false;
  const lines = text.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  for (const line of lines) {
    const hunk = HUNK.exec(line);
    if (hunk) {
      oldNo = Number(hunk[1]);
      newNo = Number(hunk[2]);
      inHunk = true;
      out.push({ kind: 'hunk', oldNo: null, newNo: null, text: line });
      continue;
    }
    if (!inHunk || line.startsWith('diff --git ')) {
      inHunk = false;
      out.push({ kind: 'meta', oldNo: null, newNo: null, text: line });
      continue;
    }
    if (line.startsWith('+')) out.push({ kind: 'add', oldNo: null, newNo: newNo++, text: line.slice(1) });
    else if (line.startsWith('-')) out.push({ kind: 'del', oldNo: oldNo++, newNo: null, text: line.slice(1) });
    else if (line.startsWith('\\')) out.push({ kind: 'note', oldNo: null, newNo: null, text: line });
    else out.push({ kind: 'context', oldNo: oldNo++, newNo: newNo++, text: line.slice(1) });
  }
  return out;
}

// ---- Markdown images ---------------------------------------------------------------------------------

// Whether an image address is a path inside the project: not an absolute URL, data or blob URL, rooted
// path or drive-letter path.
export function isRelativeImage(src: string): boolean {
  const s = src.trim();
  if (s === '' || s.startsWith('#')) return false;
  if (/^[a-z][a-z0-9+.-]*:/i.test(s) && !/^[a-z]:[\\/]/i.test(s)) return false;
  if (/^[a-z]:[\\/]/i.test(s)) return false;
  if (s.startsWith('/') || s.startsWith('\\')) return false;
  return true;
}

const IMAGE_REF = /!\[[^\]]*\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+"[^"]*")?\s*\)/g;

// The distinct relative image addresses of a Markdown text, in order.
export function relativeImages(markdown: string): string[] {
  const seen = new Set<string>();
  for (const m of markdown.matchAll(IMAGE_REF)) {
    const src = m[1].startsWith('<') ? m[1].slice(1, -1) : m[1];
    if (isRelativeImage(src)) seen.add(src);
  }
  return [...seen];
}

// The address of a relative image: resolved against the folder of the Markdown file when it lives in
// the project, else against the project folder.
export function resolveImagePath(src: string, markdownPath: string, project: string): string {
  const clean = decodeURI(src.split(/[?#]/, 1)[0]);
  const fileDir = markdownPath.includes('/') ? markdownPath.slice(0, markdownPath.lastIndexOf('/')) : '';
  const base = fileDir.startsWith('/') ? fileDir : fileDir ? `${project.replace(/\/$/, '')}/${fileDir}` : project;
  const parts: string[] = [];
  for (const part of `${base}/${clean}`.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return `/${parts.join('/')}`;
}

// The Markdown text with each loaded relative image replaced by its data URL.
export function withImageData(markdown: string, loaded: ReadonlyMap<string, string>): string {
  return markdown.replace(IMAGE_REF, (whole, target: string) => {
    const src = target.startsWith('<') ? target.slice(1, -1) : target;
    const data = loaded.get(src);
    return data ? whole.replace(target, data) : whole;
  });
}
