// What the composer accepts as attachments: which files travel as binary content (images, PDF
// documents), which are read as text, which large PDF documents become a path reference, the limits on
// their number and size, and the texts that refuse the rest.
import { t } from '$lib/i18n/index.svelte';
import { OFFICE_EXTENSIONS } from './office';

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
  // A Word or Excel file, turned into text in the page.
  | { kind: 'office'; mediaType: string }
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
  if (OFFICE_EXTENSIONS.has(ext)) return { kind: 'office', mediaType };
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
  if ((kind === 'text' || kind === 'office') && counts.textFiles >= MAX_TEXT_FILES) return t('prompt_maxTextFiles', { count: MAX_TEXT_FILES });
  return null;
}

export interface TextFile {
  name: string;
  content: string;
}

function fenced(label: string, lang: string, content: string): string {
  const longestFence = Math.max(2, ...[...content.matchAll(/`{3,}/g)].map((m) => m[0].length));
  const fence = '`'.repeat(longestFence + 1);
  return `${label}\n${fence}${lang}\n${content.replace(/\n$/, '')}\n${fence}`;
}

// The message as sent: the typed text (each paste block's token replaced by its text), then each text
// file in a fenced block under its name, then the paths of files passed by reference.
export function composeMessage(
  text: string,
  textFiles: readonly TextFile[],
  references: readonly string[],
  pasteBlocks: readonly PasteBlock[] = []
): string {
  const parts = [expandPasteBlocks(text, pasteBlocks).trim()];
  for (const file of textFiles) parts.push(fenced(file.name, extensionOf(file.name), file.content));
  if (references.length > 0) parts.push(references.join('\n'));
  return parts.filter((p) => p !== '').join('\n\n');
}

// ---- files passed by their path -----------------------------------------------------------------------

// A file passed by its path (a PDF too large to attach), saved as the message goes out.
export interface ReferenceFile {
  name: string;
}

// Saves every referenced file in order: the paths, or the text that tells the user which file could not
// be saved and why. A message is never sent without a file the user attached.
export async function saveReferences<F extends ReferenceFile>(
  files: readonly F[],
  save: (file: F) => Promise<string>
): Promise<{ paths: string[] } | { error: string }> {
  const paths: string[] = [];
  for (const file of files) {
    try {
      paths.push(await save(file));
    } catch (err) {
      return { error: t('prompt_attachFailed', { name: file.name, reason: err instanceof Error ? err.message : String(err) }) };
    }
  }
  return { paths };
}

// ---- paste blocks ------------------------------------------------------------------------------------

export const MAX_PASTE_BLOCKS = 4;
export const PASTE_BLOCK_LINES = 5;
export const PASTE_BLOCK_CHARS = 500;
const PREVIEW_CHARS = 40;

export interface PasteBlock {
  seq: number;
  content: string;
}

// Long pasted text is kept aside as a block, with a short token in the text in its place.
export function isPasteBlock(text: string): boolean {
  return text.split('\n').length >= PASTE_BLOCK_LINES || text.length >= PASTE_BLOCK_CHARS;
}

export function pasteToken(block: PasteBlock): string {
  return `[${t('prompt_pasted', { seq: block.seq, size: formatSize(new TextEncoder().encode(block.content).length) })}]`;
}

// The first line of a block, cut to 40 characters.
export function pastePreview(content: string): string {
  const first = content.trimStart().split('\n', 1)[0];
  return first.length > PREVIEW_CHARS ? `${first.slice(0, PREVIEW_CHARS)}...` : first;
}

// The text with every token whose block is kept replaced by the block's text. A block whose token the
// user deleted is dropped with it.
export function expandPasteBlocks(text: string, blocks: readonly PasteBlock[]): string {
  let out = text;
  for (const block of blocks) out = out.split(pasteToken(block)).join(block.content);
  return out;
}

// The blocks whose token is still in the text.
export function livePasteBlocks(text: string, blocks: readonly PasteBlock[]): PasteBlock[] {
  return blocks.filter((b) => text.includes(pasteToken(b)));
}

// ---- "@" mentions ------------------------------------------------------------------------------------

export const MAX_MENTIONS = 10;

export interface MentionQuery {
  // Where the "@" stands in the text.
  start: number;
  // The folder part of the typed path ("" for the working folder) and the name prefix after it.
  folder: string;
  prefix: string;
}

// The mention being typed just before the caret, or null: "@" at the start or after white space,
// followed by a path without white space.
export function mentionAt(text: string, caret: number): MentionQuery | null {
  const before = text.slice(0, caret);
  const match = /(?:^|\s)@([^\s@]*)$/.exec(before);
  if (!match) return null;
  const path = match[1];
  const slash = path.lastIndexOf('/');
  return { start: caret - path.length - 1, folder: slash < 0 ? '' : path.slice(0, slash + 1), prefix: slash < 0 ? path : path.slice(slash + 1) };
}

export interface MentionEntry {
  name: string;
  isDir: boolean;
}

// At most ten entries of the folder whose names start with the prefix (case-insensitive).
export function mentionChoices(entries: readonly MentionEntry[], prefix: string): MentionEntry[] {
  const p = prefix.toLowerCase();
  return entries.filter((e) => e.name.toLowerCase().startsWith(p)).slice(0, MAX_MENTIONS);
}

// The text with the mention replaced by the chosen path (a folder keeps the mention open).
export function applyMention(text: string, query: MentionQuery, caret: number, entry: MentionEntry): { text: string; caret: number } {
  const path = `@${query.folder}${entry.name}${entry.isDir ? '/' : ' '}`;
  const next = text.slice(0, query.start) + path + text.slice(caret);
  return { text: next, caret: query.start + path.length };
}

// Entries of a `list_directory` reply, whichever member it lists them under.
export function listedEntries(reply: unknown): MentionEntry[] {
  const list = Array.isArray(reply) ? reply : ((reply as { entries?: unknown })?.entries ?? []);
  if (!Array.isArray(list)) return [];
  return list
    .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object' && typeof (e as { name?: unknown }).name === 'string')
    .map((e) => ({ name: e.name as string, isDir: e.is_dir === true || e.isDir === true || e.type === 'directory' }));
}

// A byte count as people read it.
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}

const THUMBNAIL_TYPES: ReadonlySet<string> = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);

// An attached image's picture for the message it went with, while the page still holds its bytes; other
// attachments show as names.
export function thumbnailUrl(a: { type: string; contentBase64?: string }): string | null {
  if (!THUMBNAIL_TYPES.has(a.type) || !a.contentBase64 || !/^[A-Za-z0-9+/]+={0,2}$/.test(a.contentBase64)) return null;
  return `data:${a.type};base64,${a.contentBase64}`;
}

// The file an image was saved to, read back for its picture once the page no longer holds the bytes (a
// reloaded or reopened conversation): the stored message keeps the path, never the bytes.
export function savedImagePath(a: { type: string; contentBase64?: string; path?: string }): string | null {
  if (!THUMBNAIL_TYPES.has(a.type) || a.contentBase64 || typeof a.path !== 'string' || a.path === '') return null;
  return a.path;
}

// The picture of a `read_file_base64` answer ([base64, media type]) for that image, shown as the type
// the message recorded.
export function thumbnailOfReply(a: { type: string }, reply: unknown): string | null {
  if (!Array.isArray(reply) || typeof reply[0] !== 'string') return null;
  return thumbnailUrl({ type: a.type, contentBase64: reply[0] });
}
