import { describe, expect, it } from 'vitest';
import { normalizeKey } from '$lib/browser/keys';
import { classifyFile, composeMessage, limitError, MIB, savedImagePath, saveReferences, thumbnailOfReply, thumbnailUrl } from './composer';
import { formContent, formFields } from './elicitation';
import { chatHref, readChatRoute, targetHost, withoutParams } from '$lib/shell/chat-route';
import { availableUpdate, retryText, shortCwd } from './status';

describe('attachments', () => {
  it.each([
    ['shot.png', '', 80 * MIB, 'binary'],
    ['photo.JPG', '', 1, 'binary'],
    ['doc.pdf', 'application/pdf', 20 * MIB, 'binary'],
    ['doc.pdf', 'application/pdf', 25 * MIB, 'reference'],
    ['notes.md', '', 1, 'text'],
    ['data.csv', 'text/csv', 1, 'text'],
    ['Makefile.txt', '', 1, 'text'],
    ['readme', 'text/plain', 1, 'text'],
    ['icon.svg', 'image/svg+xml', 10 * MIB, 'binary']
  ])('%s (%s, %i bytes) is attached as %s', (name, type, size, kind) => {
    expect(classifyFile({ name, type, size }).kind).toBe(kind);
  });

  it.each([
    ['big.pdf', 'application/pdf', 120 * MIB, 'File too large (max 100MB): big.pdf'],
    ['huge.svg', 'image/svg+xml', 10 * MIB + 1, 'File too large (max 10MB): huge.svg'],
    ['app.exe', '', 10, 'Unsupported file type: .exe'],
    ['archive.tar.gz', 'application/gzip', 10, 'Unsupported file type: .gz']
  ])('%s is refused: %s', (name, type, size, error) => {
    expect(classifyFile({ name, type, size })).toEqual({ kind: 'refused', error });
  });

  it('allows 8 binary attachments and 4 text files', () => {
    expect(limitError('binary', { attachments: 7, textFiles: 4 })).toBeNull();
    expect(limitError('binary', { attachments: 8, textFiles: 0 })).toBe('Max 8 attachments');
    expect(limitError('text', { attachments: 8, textFiles: 3 })).toBeNull();
    expect(limitError('text', { attachments: 0, textFiles: 4 })).toBe('Max 4 text files');
    expect(limitError('reference', { attachments: 8, textFiles: 4 })).toBeNull();
  });

  it('puts text files in fences longer than any fence inside them, then the referenced paths', () => {
    const message = composeMessage('  Look at these ', [
      { name: 'a.ts', content: 'let a = 1;\n' },
      { name: 'b.md', content: 'x\n```js\ny\n```' }
    ], ['/tmp/da-deva-attachments/1234abcd_big.pdf']);
    expect(message).toBe(
      'Look at these\n\na.ts\n```ts\nlet a = 1;\n```\n\nb.md\n````md\nx\n```js\ny\n```\n````\n\n/tmp/da-deva-attachments/1234abcd_big.pdf'
    );
    expect(composeMessage('hi', [], [])).toBe('hi');
  });

  it('saves referenced files in order, and a file that cannot be saved stops the send with its reason', async () => {
    const saved: string[] = [];
    const save = async (f: { name: string; fails?: string }) => {
      if (f.fails) throw new Error(f.fails);
      saved.push(f.name);
      return `/tmp/x/${f.name}`;
    };
    expect(await saveReferences([{ name: 'a.pdf' }, { name: 'b.pdf' }], save)).toEqual({ paths: ['/tmp/x/a.pdf', '/tmp/x/b.pdf'] });
    saved.length = 0;
    const failed = await saveReferences(
      [{ name: 'a.pdf' }, { name: 'big.pdf', fails: 'The file could not be sent: Upload refused' }, { name: 'c.pdf' }],
      save
    );
    expect(failed).toEqual({ error: 'big.pdf could not be attached, nothing was sent: The file could not be sent: Upload refused' });
    expect(saved).toEqual(['a.pdf']);
    expect(await saveReferences([], save)).toEqual({ paths: [] });
  });
});

describe('thumbnails of attached images', () => {
  it.each<[string, { type: string; contentBase64?: string }, string | null]>([
    ['a PNG with its bytes', { type: 'image/png', contentBase64: 'iVBORw0KGgo=' }, 'data:image/png;base64,iVBORw0KGgo='],
    ['a WebP with its bytes', { type: 'image/webp', contentBase64: 'UklGRg==' }, 'data:image/webp;base64,UklGRg=='],
    ['an image read back without its bytes', { type: 'image/png' }, null],
    ['a PDF', { type: 'application/pdf', contentBase64: 'JVBERi0=' }, null],
    ['an SVG, which could carry scripts', { type: 'image/svg+xml', contentBase64: 'PHN2Zz4=' }, null],
    ['bytes that are not base64', { type: 'image/png', contentBase64: 'a"b' }, null]
  ])('%s', (_name, attachment, expected) => {
    expect(thumbnailUrl(attachment)).toBe(expected);
  });

  it.each<[string, { type: string; contentBase64?: string; path?: string }, string | null]>([
    ['a stored image', { type: 'image/jpeg', path: '/d/a-photo.jpg.jpg' }, '/d/a-photo.jpg.jpg'],
    ['an image the page still holds', { type: 'image/png', contentBase64: 'iVBORw0KGgo=', path: '/d/a.png' }, null],
    ['a stored PDF', { type: 'application/pdf', path: '/d/a.pdf' }, null],
    ['an image stored without a path', { type: 'image/png' }, null]
  ])('%s is read back from its file: %s', (_name, attachment, expected) => {
    expect(savedImagePath(attachment)).toBe(expected);
  });

  it('a file read back shows as the type the message recorded, and an odd answer as nothing', () => {
    expect(thumbnailOfReply({ type: 'image/png' }, ['iVBORw0KGgo=', 'application/octet-stream'])).toBe('data:image/png;base64,iVBORw0KGgo=');
    expect(thumbnailOfReply({ type: 'image/png' }, { error: 'gone' })).toBeNull();
    expect(thumbnailOfReply({ type: 'image/png' }, ['<svg>', 'image/png'])).toBeNull();
  });
});

describe('status bar texts', () => {
  it.each([
    ['/home/ann/src/quillmoor', '/home/ann', '~/src/quillmoor'],
    ['/home/ann', '/home/ann', '~'],
    ['/root/x', '/root', '~/x'],
    // Another account's home, or a home not known yet, is shown whole.
    ['/home/bob/src', '/home/ann', '/home/bob/src'],
    ['/root/x', '/home/ann', '/root/x'],
    ['/home/ann/src', null, '/home/ann/src'],
    ['/home/annex/src', '/home/ann', '/home/annex/src'],
    ['/srv/a-folder-of-exactly-30-ch', '/home/ann', '/srv/a-folder-of-exactly-30-ch'],
    ['/srv/a-folder-of-exactly-31-chr', '/home/ann', '.../a-folder-of-exactly-31-chr'],
    ['/home/ann/projects/very-long-project-name/src', '/home/ann', '.../very-long-project-name/src']
  ])('%s with home %s is shown as %s', (cwd, home, shown) => {
    expect(shortCwd(cwd, home)).toBe(shown);
    expect([...shown].length).toBeLessThanOrEqual(30);
  });

  it('offers a newer latest or stable version', () => {
    expect(availableUpdate({ installed: '2.1.3', channel: null, latest: '2.1.10', stable: '2.1.2' })).toBe('2.1.10');
    expect(availableUpdate({ installed: '2.1.3', channel: null, latest: '2.1.3', stable: '2.1.4' })).toBe('2.1.4');
    expect(availableUpdate({ installed: '2.1.3', channel: null, latest: '2.1.3', stable: null })).toBeNull();
    expect(availableUpdate(null)).toBeNull();
  });

  it.each([
    [{ status: 'retrying', attempt: 3, maxRetries: 10, error: 'overloaded' }, 'retrying (3/10): overloaded'],
    [{ status: 'retrying', attempt: 1, error: 'stream disconnected' }, 'retrying: stream disconnected'],
    [{ status: 'retrying', attempt: 2, maxRetries: 5, error: '' }, 'retrying (2/5): unknown error'],
    [{ status: 'compacting' }, null],
    [null, null]
  ])('a retry status %o reads %s', (status, text) => {
    expect(retryText(status)).toBe(text);
  });
});

describe('the chat route', () => {
  it('reads its parameters', () => {
    expect(readChatRoute(new URLSearchParams('run=r1&resume=fork&scrollTo=e5&agent=codex'))).toEqual({
      run: 'r1',
      resume: 'fork',
      scrollTo: 'e5',
      folder: null,
      host: null,
      agent: 'codex'
    });
    expect(readChatRoute(new URLSearchParams('resume=continue&agent=gpt&folder=&host='))).toMatchObject({ run: null, resume: null, agent: null, folder: '', host: '' });
  });

  it('drops one-time parameters and builds run addresses', () => {
    expect(withoutParams(new URL('http://x/chat?run=r1&resume=continue&scrollTo=a'), ['resume', 'scrollTo'])).toBe('/chat?run=r1');
    expect(withoutParams(new URL('http://x/chat?run=r1'), ['resume'])).toBeNull();
    expect(chatHref('r 1', { resume: 'continue' })).toBe('/chat?run=r+1&resume=continue');
    expect(chatHref(null)).toBe('/chat');
    expect([targetHost('', ['box']), targetHost('box', ['box']), targetHost('ghost', ['box']), targetHost(null, [])]).toEqual(['', 'box', null, null]);
  });
});

describe('key names', () => {
  const key = (k: string, mods: Partial<{ metaKey: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) => ({
    key: k,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods
  });
  it.each([
    [key('Enter', { ctrlKey: true }), false, 'Cmd+Enter'],
    [key('Enter', { metaKey: true }), true, 'Cmd+Enter'],
    [key('Enter', { ctrlKey: true }), true, 'Ctrl+Enter'],
    [key('Escape'), false, 'Escape'],
    [key('Tab', { shiftKey: true }), false, 'Shift+Tab'],
    [key('?', { shiftKey: true }), false, '?'],
    [key('_', { ctrlKey: true, shiftKey: true }), false, 'Cmd+Shift+_'],
    [key('o', { altKey: true }), false, 'Alt+O'],
    [key(' ', { metaKey: true }), false, 'Meta+Space'],
    [key('Shift', { shiftKey: true }), false, '']
  ])('%j on mac=%s reads %s', (event, mac, name) => {
    expect(normalizeKey(event, mac)).toBe(name);
  });
});

describe('MCP input forms', () => {
  const schema = {
    type: 'object',
    properties: {
      name: { type: 'string', title: 'Your name' },
      count: { type: 'integer', default: 2 },
      ratio: { type: 'number' },
      agree: { type: 'boolean', description: 'Terms' },
      colour: { type: 'string', enum: ['r', 'g'], enumNames: ['Red', 'Green'] }
    },
    required: ['name', 'count']
  };

  it('builds fields from the schema', () => {
    const fields = formFields(schema);
    expect(fields.map((f) => [f.name, f.label, f.kind, f.required, f.initial])).toEqual([
      ['name', 'Your name', 'text', true, ''],
      ['count', 'count', 'integer', true, '2'],
      ['ratio', 'ratio', 'number', false, ''],
      ['agree', 'agree', 'boolean', false, false],
      ['colour', 'colour', 'choice', false, '']
    ]);
    expect(fields[4].options).toEqual([{ value: 'r', label: 'Red' }, { value: 'g', label: 'Green' }]);
    expect(formFields(null)).toEqual([]);
  });

  it('sends typed content, and names the required or malformed fields', () => {
    const fields = formFields(schema);
    expect(formContent(fields, { name: ' Ann ', ratio: '0.5', agree: true, colour: 'g' })).toEqual({
      content: { name: 'Ann', count: 2, ratio: 0.5, agree: true, colour: 'g' }
    });
    expect(formContent(fields, { name: '', count: '2.5' })).toEqual({ invalid: ['name', 'count'] });
  });
});
