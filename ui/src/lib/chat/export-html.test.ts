// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { exportDocument, stripForExport } from './export-html';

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
});
