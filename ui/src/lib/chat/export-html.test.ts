// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { buildExport, exportDocument, keepSelected, stripForExport } from './export-html';

describe('HTML export', () => {
  it('keeps the conversation, drops controls, scripts and comments, and escapes the head', async () => {
    document.documentElement.className = 'theme-dark';
    document.body.innerHTML = '<div id="t"><!-- note --><div data-testid="entry"><button class="head">Run commands</button><p>Hello</p><textarea>draft</textarea><button data-export-exclude>Copy</button></div></div>';
    const root = document.getElementById('t')!;
    const clone = root.cloneNode(true) as Element;
    stripForExport(clone);
    expect(clone.innerHTML).toBe('<div data-testid="entry"><span class="head">Run commands</span><p>Hello</p></div>');
    const html = exportDocument(clone.outerHTML, 'p{color:red}</style><script>', 'theme-dark', { title: 'a <b> "c"', model: 'opus', cwd: '/w', turns: 2, exportedAt: new Date(0) });
    expect(html).toContain('<title>a &lt;b&gt; &quot;c&quot;</title>');
    expect(html).not.toContain('</style><script>');
    expect(html).toContain('<html class="theme-dark">');
  });

  it('keeps only the chosen entries, a folded group by any of its members', async () => {
    document.body.innerHTML = [
      '<div id="t">',
      '<div data-testid="entry" id="u1">question<div data-testid="entry" id="sub">inner step</div></div>',
      '<div data-testid="entry" id="a1">answer</div>',
      '<div data-testid="tool-group" data-members="t1 t2"><span data-testid="entry" id="t1"></span><span data-testid="entry" id="t2"></span>four calls</div>',
      '<div data-testid="tool-group" data-members="t3 t4">other calls</div>',
      '<div data-testid="streaming">still writing</div>',
      '</div>'
    ].join('');
    const root = document.getElementById('t')!;
    const clone = root.cloneNode(true) as Element;
    keepSelected(clone, new Set(['u1', 't2']));
    expect(clone.textContent).toBe('questioninner stepfour calls');
    const head = { title: 'x', model: null, cwd: null, turns: 1, exportedAt: new Date(0) };
    expect(await buildExport(root, head, new Set())).toBeNull();
    expect(await buildExport(root, head, new Set(['a1']))).toContain('answer');
  });
});
