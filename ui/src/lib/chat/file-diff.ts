// The file changes a tool makes, as lines of a diff with their path: Claude's Write, Edit and MultiEdit
// inputs, and the change list of a Codex file-change item (each with its unified diff, or the whole
// content of an added file). Shown on the tool card and in the approval prompt before the user allows it.

export type DiffSign = '+' | '-' | ' ' | '@';

export interface DiffLine {
  sign: DiffSign;
  text: string;
}

export interface FileChange {
  path: string;
  kind: string;
  lines: DiffLine[];
}

// Lines beyond this many are cut from the view (the count of the rest is shown).
export const MAX_DIFF_LINES = 400;

const str = (v: unknown) => (typeof v === 'string' ? v : '');

function split(text: string): string[] {
  const lines = text.split('\n');
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

const all = (text: string, sign: DiffSign): DiffLine[] => (text === '' ? [] : split(text).map((line) => ({ sign, text: line })));

// A unified diff's body (file headers dropped); text that is no diff counts as added lines.
export function unifiedLines(diff: string): DiffLine[] {
  const lines = split(diff);
  if (!lines.some((l) => l.startsWith('@@'))) return all(diff, '+');
  const out: DiffLine[] = [];
  for (const line of lines) {
    if (line.startsWith('+++') || line.startsWith('---') || line.startsWith('diff ') || line.startsWith('index ')) continue;
    const sign = line[0];
    if (line.startsWith('@@')) out.push({ sign: '@', text: line });
    else if (sign === '+' || sign === '-' || sign === ' ') out.push({ sign, text: line.slice(1) });
    else if (!line.startsWith('\\')) out.push({ sign: ' ', text: line });
  }
  return out;
}

function edit(oldText: string, newText: string): DiffLine[] {
  return [...all(oldText, '-'), ...all(newText, '+')];
}

export function fileChanges(toolName: string, input: unknown): FileChange[] {
  if (!input || typeof input !== 'object') return [];
  const i = input as Record<string, unknown>;
  if (Array.isArray(i.changes)) {
    return i.changes
      .filter((c): c is Record<string, unknown> => !!c && typeof c === 'object' && typeof (c as { path?: unknown }).path === 'string')
      .map((c) => {
        const kind = typeof c.kind === 'string' ? c.kind : str((c.kind as { type?: unknown } | null)?.type) || 'update';
        const diff = str(c.diff) || str(c.unified_diff) || str(c.content);
        return { path: c.path as string, kind, lines: kind === 'delete' ? all(diff, '-') : unifiedLines(diff) };
      });
  }
  const path = str(i.file_path) || str(i.notebook_path) || str(i.path);
  if (!path) return [];
  if (toolName === 'Write') return [{ path, kind: 'add', lines: all(str(i.content), '+') }];
  if (toolName === 'Edit' && (str(i.old_string) || str(i.new_string))) return [{ path, kind: 'update', lines: edit(str(i.old_string), str(i.new_string)) }];
  if (toolName === 'MultiEdit' && Array.isArray(i.edits)) {
    const lines: DiffLine[] = [];
    for (const e of i.edits as Array<Record<string, unknown>>) {
      if (lines.length > 0) lines.push({ sign: '@', text: '…' });
      lines.push(...edit(str(e?.old_string), str(e?.new_string)));
    }
    return [{ path, kind: 'update', lines }];
  }
  return [];
}
