// The rules of the conversation tools that the slash commands reach: which preview addresses are
// allowed, how a picked page element is described to the agent, how a rewind reply reads, the name of
// an HTML export, and the built-in review and init prompts of Codex runs.

// ---- preview -------------------------------------------------------------------------------------------

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '0.0.0.0', '[::1]']);

// Only pages served by this machine open in the preview window.
export function isPreviewUrl(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && LOOPBACK_HOSTS.has(url.hostname);
}

export interface PickedElement {
  url?: string;
  domPath?: string;
  tagName?: string;
  text?: string;
  attributes?: Record<string, unknown>;
  styles?: Record<string, unknown>;
  outerHTML?: string;
}

const pairs = (record: Record<string, unknown> | undefined, quote: boolean) =>
  Object.entries(record ?? {})
    .filter(([, v]) => v !== null && v !== undefined && String(v) !== '')
    .map(([k, v]) => (quote ? `${k}="${String(v)}"` : `${k}=${String(v)}`));

// The lines a picked element puts into the composer; text, attributes and styles only when present.
export function describePickedElement(e: PickedElement): string {
  const lines = ['[Page Element]', `URL: ${e.url ?? ''}`, `Path: ${e.domPath ?? ''}`, `Tag: ${e.tagName ?? ''}`];
  const text = (e.text ?? '').trim();
  if (text) lines.push(`Text: "${text.slice(0, 200)}"`);
  const attributes = pairs(e.attributes, true);
  if (attributes.length > 0) lines.push(`Attributes: ${attributes.join(', ')}`);
  const styles = pairs(e.styles, false);
  if (styles.length > 0) lines.push(`Styles: ${styles.join(', ')}`);
  lines.push(`HTML: ${(e.outerHTML ?? '').slice(0, 500)}`);
  return lines.join('\n');
}

// ---- rewind ------------------------------------------------------------------------------------------

export type RewindReading = { ok: true; files: string[]; canRewind: boolean } | { ok: false; error: string };

// A reply of "rewind_files": the result object is its `response` when present; `canRewind` false stops a
// preview (and fails a real rewind); a preview without the flag may go ahead when it lists files.
export function readRewindReply(reply: unknown, dryRun: boolean): RewindReading {
  const outer = reply as Record<string, unknown> | null;
  if (outer && typeof outer === 'object' && outer.subtype === 'error') {
    return { ok: false, error: typeof outer.error === 'string' ? outer.error : 'Unknown error' };
  }
  const result = outer && typeof outer === 'object' && 'response' in outer ? outer.response : outer;
  if (!result || typeof result !== 'object' || Array.isArray(result)) return { ok: false, error: 'Invalid response' };
  const r = result as Record<string, unknown>;
  if (typeof r.error === 'string') return { ok: false, error: r.error };
  const list = Array.isArray(r.filesChanged) ? r.filesChanged : Array.isArray(r.files_changed) ? r.files_changed : null;
  const files = (list ?? []).filter((f): f is string => typeof f === 'string');
  const canRewind = dryRun ? r.canRewind === true || (r.canRewind === undefined && list !== null) : r.canRewind !== false;
  return { ok: true, files, canRewind };
}

// The agent does not take a file list: the rewind is repeated for every file.
export function refusesFileList(error: string): boolean {
  return [
    /unknown.*\b(field|argument|option)\b.*files/i,
    /unsupported.*files/i,
    /unexpected.*files/i,
    /files.*\bnot\b.*supported/i,
    /invalid.*option.*files/i
  ].some((re) => re.test(error));
}

// The agent has no dry run: the preview is passed over.
export function lacksDryRun(error: string): boolean {
  return /unsupported control subtype/i.test(error) || /unknown.*(subtype|command)/i.test(error) || /dry.?run/i.test(error);
}

// The number of user turns from the chosen one to the end, which a Codex rollback removes.
export function turnsFrom(userEntryIds: readonly string[], chosen: string): number {
  const index = userEntryIds.indexOf(chosen);
  return index < 0 ? 0 : userEntryIds.length - index;
}

// ---- HTML export -------------------------------------------------------------------------------------

const two = (n: number) => String(n).padStart(2, '0');

// "quillmoor-<title>-YYYY-MM-DD-HHMM.html" in local time; characters no file system takes become "_".
export function exportFileName(title: string, now: Date): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = title.replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, '_').trim().slice(0, 80) || 'chat';
  const stamp = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}-${two(now.getHours())}${two(now.getMinutes())}`;
  return `quillmoor-${cleaned}-${stamp}.html`;
}

// ---- Codex review and init ---------------------------------------------------------------------------

export type ReviewTarget =
  | { kind: 'uncommitted' }
  | { kind: 'base'; branch: string }
  | { kind: 'commit'; sha: string }
  | { kind: 'custom'; instructions: string };

const REVIEW_ASK = [
  'For each change, give:',
  '- a one-line summary of what it does;',
  '- potential bugs, edge cases or regressions;',
  '- quality issues (naming, structure, duplication, missing tests);',
  '- concrete suggested edits.',
  '',
  'Group the findings by severity: critical, important, nit. If the diff is very large, focus on the',
  'files with the highest impact first. If there is nothing to review, say so plainly.'
].join('\n');

export function reviewPrompt(target: ReviewTarget): string {
  const head = 'Review the following code changes. Do not modify any files: this is a read-only review.';
  let gather: string;
  switch (target.kind) {
    case 'uncommitted':
      gather = [
        'Enumerate the uncommitted changes with:',
        '- `git status --short`',
        '- `git diff --stat`',
        '- `git diff`',
        '- `git ls-files --others --exclude-standard` (read these untracked files directly)'
      ].join('\n');
      break;
    case 'base': {
      const base = target.branch.trim() || 'main';
      gather = [
        `Enumerate the changes of this branch against ${base} with:`,
        `- \`git diff ${base}...HEAD --stat\``,
        `- \`git diff ${base}...HEAD\``,
        `- \`git log ${base}..HEAD --oneline\``
      ].join('\n');
      break;
    }
    case 'commit':
      gather = [`Enumerate the changes of commit ${target.sha} with:`, `- \`git show ${target.sha} --stat\``, `- \`git show ${target.sha}\``].join('\n');
      break;
    case 'custom':
      gather = `${target.instructions.trim()}\n\nGather the relevant diff with git before reviewing.`;
      break;
  }
  return `${head}\n\n${gather}\n\n${REVIEW_ASK}`;
}

export const INIT_PROMPT = [
  'Generate a file named AGENTS.md that serves as a contributor guide for this repository.',
  'Title the document "Repository Guidelines" and use Markdown headings (#, ##) for structure.',
  'Keep it concise: 200-400 words. Keep explanations short, direct and specific to this repository,',
  'with examples (commands, paths, naming patterns) where they help.',
  '',
  'Recommended sections:',
  '- Project Structure & Module Organization: where source, tests and assets live.',
  '- Build, Test, and Development Commands: the key commands and what each does.',
  '- Coding Style & Naming Conventions: indentation, language style, naming patterns, formatters and linters.',
  '- Testing Guidelines: frameworks, coverage expectations, test naming, how to run the tests.',
  '- Commit & Pull Request Guidelines: commit message conventions from the history, what a pull request must contain.',
  '- Optional: security and configuration tips, architecture overview, agent-specific instructions.',
  '',
  'Read the repository (layout, build files, git log) before writing.'
].join('\n');
