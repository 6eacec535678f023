import { describe, expect, it } from 'vitest';
import { detectLanguage } from './language';
import { loadDiff, loadFile, loadMarkdownImages, type FileCommands } from './load';
import {
  dataUrlOf,
  imageTypeOf,
  isMarkdownPath,
  isRelativeImage,
  parseUnifiedDiff,
  relativeImages,
  resolveImagePath,
  statSize,
  withImageData
} from './viewer';

describe('how a file opens', () => {
  it.each([
    ['shot.PNG', 'image/png', false],
    ['docs/README.md', null, true],
    ['notes.markdown', null, true],
    ['main.cpp', null, false],
    ['.md', null, false]
  ])('%s: image %s, rendered %s', (path, image, markdown) => {
    expect(imageTypeOf(path)).toBe(image);
    expect(isMarkdownPath(path)).toBe(markdown);
  });

  it('reads the stat and base64 answers, unknown stats as null', () => {
    expect(statSize(2_000_000)).toBe(2_000_000);
    expect(statSize({ size: 12 })).toBe(12);
    expect(statSize('x')).toBeNull();
    expect(dataUrlOf(['AAA=', 'image/png'], 'a.png')).toBe('data:image/png;base64,AAA=');
    expect(dataUrlOf(['AAA=', ''], 'a.gif')).toBe('data:image/gif;base64,AAA=');
    expect(dataUrlOf(null, 'a.gif')).toBeNull();
  });
});

describe('the diff view', () => {
  it('numbers old and new lines through two hunks, with the header lines unnumbered', () => {
    const diff = [
      'diff --git a/f.txt b/f.txt',
      'index 1..2 100644',
      '--- a/f.txt',
      '+++ b/f.txt',
      '@@ -1,3 +1,3 @@',
      ' one',
      '-two',
      '+TWO',
      ' three',
      '@@ -10,2 +10,3 @@ fn',
      ' ten',
      '+new',
      ' eleven',
      '\\ No newline at end of file',
      ''
    ].join('\n');
    const lines = parseUnifiedDiff(diff);
    expect(lines.slice(0, 4).every((l) => l.kind === 'meta')).toBe(true);
    expect(lines.slice(4).map((l) => [l.kind, l.oldNo, l.newNo, l.text])).toEqual([
      ['hunk', null, null, '@@ -1,3 +1,3 @@'],
      ['context', 1, 1, 'one'],
      ['del', 2, null, 'two'],
      ['add', null, 2, 'TWO'],
      ['context', 3, 3, 'three'],
      ['hunk', null, null, '@@ -10,2 +10,3 @@ fn'],
      ['context', 10, 10, 'ten'],
      ['add', null, 11, 'new'],
      ['context', 11, 12, 'eleven'],
      ['note', null, null, '\\ No newline at end of file']
    ]);
  });

  it('is empty for no changes', () => {
    expect(parseUnifiedDiff('')).toEqual([]);
  });
});

describe('Markdown images', () => {
  it.each([
    ['img/a.png', true],
    ['./a.png', true],
    ['../up.png', true],
    ['https://x.org/a.png', false],
    ['data:image/png;base64,AA', false],
    ['blob:abc', false],
    ['/abs/a.png', false],
    ['C:\\pics\\a.png', false],
    ['c:/pics/a.png', false]
  ])('%s is relative: %s', (src, relative) => {
    expect(isRelativeImage(src)).toBe(relative);
  });

  it('finds each relative image once and swaps in the loaded ones', () => {
    const md = '![a](img/a.png) ![b](https://x.org/b.png) ![a again](img/a.png "t") ![c](<my pic.png>)';
    expect(relativeImages(md)).toEqual(['img/a.png', 'my pic.png']);
    const out = withImageData(md, new Map([['img/a.png', 'data:image/png;base64,AA']]));
    expect(out).toBe('![a](data:image/png;base64,AA) ![b](https://x.org/b.png) ![a again](data:image/png;base64,AA "t") ![c](<my pic.png>)');
  });

  it.each([
    ['img/a.png', 'docs/README.md', '/p', '/p/docs/img/a.png'],
    ['../a.png', 'docs/README.md', '/p', '/p/a.png'],
    ['a.png', 'README.md', '/p/', '/p/a.png'],
    ['a%20b.png', '/p/x/N.md', '/p', '/p/x/a b.png']
  ])('%s in %s resolves to %s', (src, file, project, resolved) => {
    expect(resolveImagePath(src, file, project)).toBe(resolved);
  });
});

describe('the editor language', () => {
  it.each([
    ['CMakeLists.txt', '', 'CMake'],
    ['Gemfile', '', 'Ruby'],
    ['Dockerfile', '', 'Dockerfile'],
    ['src/app.ts', '', 'TypeScript'],
    ['main.CPP', '', 'C++'],
    ['script', '#!/usr/bin/env python3', 'Python'],
    ['run', '#!/bin/bash', 'Shell'],
    ['feed', '<?xml version="1.0"?>', 'XML'],
    ['notes.unknownext', 'hello', null]
  ])('%s → %s', (path, firstLine, language) => {
    expect(detectLanguage(path, firstLine)?.name ?? null).toBe(language);
  });
});

describe('loading a file', () => {
  function commands(files: Record<string, string>, opts: { statFails?: boolean; sizes?: Record<string, number>; diffs?: [string, string] } = {}) {
    const calls: string[] = [];
    const c: FileCommands = {
      async readFileBase64(path) {
        calls.push(`base64 ${path}`);
        if (!(path in files)) throw new Error('No such file');
        return [btoa(files[path]), ''];
      },
      async statTextFile(path) {
        calls.push(`stat ${path}`);
        if (opts.statFails) throw new Error('stat failed');
        return opts.sizes?.[path] ?? files[path]?.length ?? 0;
      },
      async readTextFile(path) {
        calls.push(`read ${path}`);
        if (!(path in files)) throw new Error('No such file');
        return files[path];
      },
      async getGitDiff(_cwd, staged) {
        calls.push(`diff ${staged}`);
        return opts.diffs ? opts.diffs[staged ? 1 : 0] : '';
      }
    };
    return { c, calls };
  }

  it('does not read a 2 MB log, by its size on disk', async () => {
    const { c, calls } = commands({ '/p/big.log': 'x' }, { sizes: { '/p/big.log': 2_000_000 } });
    expect(await loadFile(c, '/p/big.log', '/p')).toEqual({ kind: 'tooLarge' });
    expect(calls).toEqual(['stat /p/big.log']);
  });

  it('reads on when the stat fails, and refuses a text longer than the limit', async () => {
    const { c } = commands({ '/p/a.txt': 'hello', '/p/long.txt': 'y'.repeat(1_000_001) }, { statFails: true });
    expect(await loadFile(c, '/p/a.txt', '/p')).toEqual({ kind: 'text', text: 'hello' });
    expect(await loadFile(c, '/p/long.txt', '/p')).toEqual({ kind: 'tooLarge' });
  });

  it('shows images from a data URL without a stat', async () => {
    const { c, calls } = commands({ '/p/i.png': 'PNG' });
    expect(await loadFile(c, '/p/i.png', '/p')).toEqual({ kind: 'image', url: `data:image/png;base64,${btoa('PNG')}` });
    expect(calls).toEqual(['base64 /p/i.png']);
  });

  it('loads the relative images of a Markdown file that exist', async () => {
    const { c } = commands({ '/p/docs/a.png': 'A' });
    const map = await loadMarkdownImages(c, '![a](a.png) ![b](b.png) ![w](https://x/y.png)', '/p/docs/README.md', '/p');
    expect([...map.keys()]).toEqual(['a.png']);
  });

  it('shows the staged diff only when nothing is unstaged', async () => {
    const hunk = '@@ -1 +1 @@\n-a\n+b\n';
    expect((await loadDiff(commands({}, { diffs: [hunk, ''] }).c, 'f', '/p')).staged).toBe(false);
    const staged = commands({}, { diffs: ['', hunk] });
    const diff = await loadDiff(staged.c, 'f', '/p');
    expect(diff.staged).toBe(true);
    expect(diff.lines.length).toBe(3);
    expect(staged.calls).toEqual(['diff false', 'diff true']);
    expect(await loadDiff(commands({}, { diffs: ['', ''] }).c, 'f', '/p')).toEqual({ staged: false, lines: [] });
  });
});
