// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { highlighterLoaded, loadHighlighter, renderMarkdown } from './markdown';

// Renders into a live document, so that anything that could run would run here.
function mount(markdown: string): HTMLElement {
  const host = document.createElement('div');
  host.innerHTML = renderMarkdown(markdown);
  document.body.appendChild(host);
  return host;
}

describe('Markdown of replies', () => {
  it('never keeps a script, an event handler, a javascript: address or an inline style', async () => {
    const w = window as unknown as Record<string, unknown>;
    const host = mount(
      [
        'Here you go <script>window.__ran = "script"</script>',
        '<img src="x" onerror="window.__ran = \'img\'">',
        '<a href="javascript:window.__ran=1">click</a> [md link](javascript:alert(1))',
        '<div style="position:fixed" onclick="window.__ran=2">styled</div>',
        '<iframe src="https://example.com"></iframe><svg><script>window.__ran=3</script></svg>',
        '<details open ontoggle="window.__ran=4"><summary>s</summary></details>'
      ].join('\n\n')
    );
    await new Promise((r) => setTimeout(r, 20));
    expect(w.__ran).toBeUndefined();
    const all = [...host.querySelectorAll('*')];
    expect(host.querySelectorAll('script, iframe, style')).toHaveLength(0);
    expect(all.flatMap((el) => [...el.attributes].map((a) => a.name)).filter((n) => n.startsWith('on') || n === 'style')).toEqual([]);
    expect(all.filter((el) => /^\s*javascript:/i.test(el.getAttribute('href') ?? ''))).toEqual([]);
    expect(host.textContent).toContain('Here you go');
    // Tags written in a reply are shown as they were written.
    expect(host.textContent).toContain('<img src="x" onerror="window.__ran = \'img\'">');
    expect(host.querySelector('img, iframe, details, div div')).toBeNull();
  });

  it('keeps tags written in prose readable', () => {
    expect(mount('Wrap it in a <Button> and call <b>render</b>.').textContent?.trim()).toBe('Wrap it in a <Button> and call <b>render</b>.');
  });

  it('shows code uncoloured until the highlighter has loaded, which the first block with a language starts', async () => {
    const before = mount('```ts\nconst x = 1;\n```');
    expect(highlighterLoaded()).toBe(false);
    expect(before.querySelector('pre code')?.textContent).toBe('const x = 1;');
    expect(before.querySelector('.hljs-keyword')).toBeNull();
    await loadHighlighter();
    expect(highlighterLoaded()).toBe(true);
  });

  it('renders GFM and colours code blocks with classes only', async () => {
    await loadHighlighter();
    const host = mount('# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```ts\nconst x: number = 1;\n```\n\n```\nplain <b>text</b>\n```');
    expect(host.querySelector('h1')?.textContent).toBe('Title');
    expect(host.querySelectorAll('td')).toHaveLength(2);
    const [ts, plain] = [...host.querySelectorAll('pre code')];
    expect(ts.className).toContain('language-ts');
    expect(ts.querySelector('.hljs-keyword')?.textContent).toBe('const');
    expect(plain.textContent).toBe('plain <b>text</b>');
    expect(host.querySelector('.code-lang')?.textContent).toBe('ts');
  });

  it('opens outside links in a new tab and shows outside images as links', () => {
    const host = mount('[docs](https://example.com/d) and ![chart](https://example.com/c.png) and [top](#top)');
    const links = [...host.querySelectorAll('a')];
    expect(links.map((a) => [a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')])).toEqual([
      ['https://example.com/d', '_blank', 'noopener noreferrer'],
      ['https://example.com/c.png', '_blank', 'noopener noreferrer'],
      ['#top', null, null]
    ]);
    expect(host.querySelector('img')).toBeNull();
  });

  it('escapes everything where there is no document to sanitise in', () => {
    expect(renderMarkdown('<script>x()</script> *hi*', null)).toBe('<p>&#60;script&#62;x()&#60;/script&#62; *hi*</p>');
  });
});
