// The code editor's language for a file: by its whole name (Makefile, Dockerfile), then by its
// extension, then by a lookup of the extension as a language name or alias, then by its first line
// (a "#!" interpreter, an XML or HTML opening); else plain text (null).
import { LanguageDescription } from '@codemirror/language';
import { languages } from '@codemirror/language-data';
import { baseName, extensionOf } from './viewer';

const INTERPRETERS: Record<string, string> = {
  sh: 'Shell',
  bash: 'Shell',
  zsh: 'Shell',
  dash: 'Shell',
  python: 'Python',
  python3: 'Python',
  node: 'JavaScript',
  deno: 'TypeScript',
  ruby: 'Ruby',
  perl: 'Perl',
  lua: 'Lua',
  php: 'PHP'
};

function byFirstLine(firstLine: string): LanguageDescription | null {
  const shebang = /^#!\s*(\S+)(?:\s+(\S+))?/.exec(firstLine);
  if (shebang) {
    let program = baseName(shebang[1]);
    if (program === 'env' && shebang[2]) program = shebang[2];
    program = program.replace(/[\d.]+$/, (digits) => (INTERPRETERS[program] ? digits : ''));
    const name = INTERPRETERS[program] ?? INTERPRETERS[program.replace(/[\d.]+$/, '')];
    return name ? LanguageDescription.matchLanguageName(languages, name, false) : null;
  }
  if (/^<\?xml\b/i.test(firstLine)) return LanguageDescription.matchLanguageName(languages, 'XML', false);
  if (/^<!doctype html|^<html\b/i.test(firstLine)) return LanguageDescription.matchLanguageName(languages, 'HTML', false);
  return null;
}

export function detectLanguage(path: string, firstLine = ''): LanguageDescription | null {
  const name = baseName(path);
  const byName = LanguageDescription.matchFilename(languages, name);
  if (byName) return byName;
  const ext = extensionOf(path);
  if (ext) {
    const byExtension = languages.find((l) => l.extensions.includes(ext));
    if (byExtension) return byExtension;
    const byAlias = LanguageDescription.matchLanguageName(languages, ext, false);
    if (byAlias) return byAlias;
  }
  return byFirstLine(firstLine);
}
