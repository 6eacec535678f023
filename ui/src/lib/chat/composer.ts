// What the composer accepts as attachments: which files travel as binary content (images, PDF
// documents), which are read as text, which large PDF documents become a path reference, the limits on
// their number and size, and the texts that refuse the rest.
import { t } from '$lib/i18n/index.svelte';

export const MAX_ATTACHMENTS = 8;
export const MAX_TEXT_FILES = 4;
export const MIB = 1024 * 1024;
export const PDF_LIMIT = 20 * MIB;
// A PDF document above the attachment limit and up to this size is saved and passed by its path.
export const PDF_REFERENCE_LIMIT = 100 * MIB;
export const BINARY_LIMIT = 10 * MIB;

const UNLIMITED_IMAGES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];

const MEDIA_TYPES: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  webp: 'image/webp',
  gif: 'image/gif',
  pdf: 'application/pdf',
  json: 'application/json',
  html: 'text/html',
  css: 'text/css',
  csv: 'text/csv',
  xml: 'text/xml',
  svg: 'image/svg+xml'
};

// Extensions read as plain text.
export const TEXT_EXTENSIONS: ReadonlySet<string> = new Set(
  ('c h md ts js py rs sh go rb kt txt tsx jsx yml sql cpp hpp php log env cfg ini vue scss yaml toml bash java conf swift ' +
    'astro svelte prisma graphql json html css csv xml').split(' ')
);

// The lower-cased extension of a file name, without the dot ("" when it has none).
export function extensionOf(name: string): string {
  const base = name.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}

// The media type of a file: the browser's when it gives one, else by its extension.
export function mediaTypeOf(name: string, browserType = ''): string {
  if (browserType) return browserType;
  const ext = extensionOf(name);
  if (MEDIA_TYPES[ext]) return MEDIA_TYPES[ext];
  return TEXT_EXTENSIONS.has(ext) ? 'text/plain' : 'application/octet-stream';
}

export type FileKind =
  // Sent as content (Base64) with the message.
  | { kind: 'binary'; mediaType: string }
  // Saved to a temporary file whose path goes into the message.
  | { kind: 'reference'; mediaType: string }
  // Read as text and put into the message.
  | { kind: 'text'; mediaType: string }
  | { kind: 'refused'; error: string };

export interface FileFacts {
  name: string;
  type: string;
  size: number;
}

function tooLarge(name: string, limit: number): FileKind {
  return { kind: 'refused', error: t('prompt_fileTooLarge', { limit: limit / MIB, name }) };
}

// How one file is attached, or why it is not.
export function classifyFile(file: FileFacts): FileKind {
  const ext = extensionOf(file.name);
  const mediaType = mediaTypeOf(file.name, file.type);
  if (UNLIMITED_IMAGES.some((prefix) => mediaType.startsWith(prefix))) return { kind: 'binary', mediaType };
  if (mediaType === 'application/pdf') {
    if (file.size <= PDF_LIMIT) return { kind: 'binary', mediaType };
    if (file.size <= PDF_REFERENCE_LIMIT) return { kind: 'reference', mediaType };
    return tooLarge(file.name, PDF_REFERENCE_LIMIT);
  }
  if (TEXT_EXTENSIONS.has(ext) || mediaType.startsWith('text/')) return { kind: 'text', mediaType: 'text/plain' };
  if (mediaType.startsWith('image/')) {
    return file.size <= BINARY_LIMIT ? { kind: 'binary', mediaType } : tooLarge(file.name, BINARY_LIMIT);
  }
  return { kind: 'refused', error: t('prompt_unsupportedType', { ext }) };
}

export interface PendingCounts {
  attachments: number;
  textFiles: number;
}

// The refusal of one more file of this kind, or null when it fits.
export function limitError(kind: FileKind['kind'], counts: PendingCounts): string | null {
  if (kind === 'binary' && counts.attachments >= MAX_ATTACHMENTS) return t('prompt_maxAttachments', { count: MAX_ATTACHMENTS });
  if (kind === 'text' && counts.textFiles >= MAX_TEXT_FILES) return t('prompt_maxTextFiles', { count: MAX_TEXT_FILES });
  return null;
}

export interface TextFile {
  name: string;
  content: string;
}

// The message as sent: the typed text, then each text file in a fenced block under its name, then the
// paths of files passed by reference.
export function composeMessage(text: string, textFiles: readonly TextFile[], references: readonly string[]): string {
  const parts = [text.trim()];
  for (const file of textFiles) {
    const longestFence = Math.max(2, ...[...file.content.matchAll(/`{3,}/g)].map((m) => m[0].length));
    const fence = '`'.repeat(longestFence + 1);
    parts.push(`${file.name}\n${fence}${extensionOf(file.name)}\n${file.content.replace(/\n$/, '')}\n${fence}`);
  }
  if (references.length > 0) parts.push(references.join('\n'));
  return parts.filter((p) => p !== '').join('\n\n');
}

// A byte count as people read it.
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}
