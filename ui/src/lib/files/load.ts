// Loading a file for the viewer, and its git diff, over the native commands handed in (so the steps
// are tested without a native side).
import { dataUrlOf, imageTypeOf, parseUnifiedDiff, relativeImages, resolveImagePath, statSize, TEXT_PREVIEW_LIMIT, type DiffLine } from './viewer';

export interface FileCommands {
  readFileBase64(path: string, cwd: string): Promise<unknown>;
  statTextFile(path: string, cwd: string): Promise<unknown>;
  readTextFile(path: string, cwd: string): Promise<string>;
  getGitDiff(cwd: string, staged: boolean, file: string): Promise<unknown>;
}

export type LoadedFile = { kind: 'image'; url: string } | { kind: 'tooLarge' } | { kind: 'text'; text: string };

// Images by their extension come as data URLs; other files are sized first (a failed stat falls
// through to reading) and not loaded above the limit, nor when their text is longer than it.
export async function loadFile(commands: FileCommands, path: string, cwd: string): Promise<LoadedFile> {
  if (imageTypeOf(path)) {
    const url = dataUrlOf(await commands.readFileBase64(path, cwd), path);
    if (!url) throw new Error('unreadable image');
    return { kind: 'image', url };
  }
  let size: number | null = null;
  try {
    size = statSize(await commands.statTextFile(path, cwd));
  } catch {
    size = null;
  }
  if (size !== null && size > TEXT_PREVIEW_LIMIT) return { kind: 'tooLarge' };
  const text = await commands.readTextFile(path, cwd);
  if (text.length > TEXT_PREVIEW_LIMIT) return { kind: 'tooLarge' };
  return { kind: 'text', text };
}

// The data URLs of a Markdown text's relative images that could be read; the others stay as written.
export async function loadMarkdownImages(commands: FileCommands, markdown: string, path: string, cwd: string): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  await Promise.all(
    relativeImages(markdown).map(async (src) => {
      const full = resolveImagePath(src, path, cwd);
      try {
        const url = dataUrlOf(await commands.readFileBase64(full, cwd), full);
        if (url) out.set(src, url);
      } catch {
        // A missing image shows as its link.
      }
    })
  );
  return out;
}

export interface FileDiff {
  staged: boolean;
  lines: DiffLine[];
}

// The unstaged changes of a file, or its staged ones when nothing is unstaged.
export async function loadDiff(commands: FileCommands, path: string, cwd: string): Promise<FileDiff> {
  const unstaged = String((await commands.getGitDiff(cwd, false, path)) ?? '');
  if (unstaged.trim() !== '') return { staged: false, lines: parseUnifiedDiff(unstaged) };
  const staged = String((await commands.getGitDiff(cwd, true, path)) ?? '');
  return { staged: staged.trim() !== '', lines: parseUnifiedDiff(staged) };
}
