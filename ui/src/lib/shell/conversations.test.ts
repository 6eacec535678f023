import { afterEach, describe, expect, it, vi } from 'vitest';
import type { RunMeta } from '../api/types';
import { chatRows, conversationTitle, folderName, groupConversations, isFavorite, remoteHostOfFolder, type FolderGroup } from './conversations';
import { DebouncedSearch, highlight } from './search';

const run = (id: string, cwd: string | undefined, started: string, extra: Partial<RunMeta> = {}): RunMeta => ({
  id,
  cwd,
  started_at: `2024-05-${started}T10:00:00Z`,
  ...extra
});

function group(runs: RunMeta[], current: string | null = null, removed: string[] = []): FolderGroup[] {
  return groupConversations({ runs, current, removed });
}

describe('grouping runs into folders and conversations', () => {
  it('joins the runs of one session, titled by the newest name, favourite and counted over all', () => {
    const [g] = group(
      [
        run('a', '/p', '01', { session_id: 'S', prompt: 'first prompt', message_count: 2 }),
        run('b', '/p', '03', { session_id: 'S', name: 'Renamed later', message_count: 3 }),
        run('c', '/p', '02', { session_id: 'S', name: 'Older name' }),
        run('d', '/p', '04', { prompt: 'alone' })
      ]
    );
    expect(g.conversations.map((c) => c.key)).toEqual(['r:d', 's:S']);
    const session = g.conversations[1];
    expect(session.runs.map((r) => r.id)).toEqual(['b', 'c', 'a']);
    expect([conversationTitle(session), isFavorite(session, new Set(['a'])), session.messageCount]).toEqual(['Renamed later', true, 5]);
    expect(isFavorite(g.conversations[0], new Set(['a']))).toBe(false);
  });

  it('titles a session without names by its oldest prompt', () => {
    const [g] = group([run('a', '/p', '01', { session_id: 'S', prompt: 'oldest' }), run('b', '/p', '02', { session_id: 'S', prompt: 'newer' })]);
    expect(g.conversations[0].title).toBe('oldest');
  });

  it('titles a fork apart from its parent until it is named', () => {
    const [g] = group([
      run('p', '/p', '01', { session_id: 'S', prompt: 'fix the parser' }),
      run('f', '/p', '02', { session_id: 'F', prompt: 'fix the parser', parent_run_id: 'p' }),
      run('n', '/p', '03', { session_id: 'N', prompt: 'fix the parser', parent_run_id: 'p', name: 'second try' })
    ]);
    expect(g.conversations.map(conversationTitle)).toEqual(['second try', 'Fork: fix the parser', 'fix the parser']);
  });

  it('lists the current project without runs, drops removed folders, and puts runs without a folder last', () => {
    const groups = group(
      [run('a', '/gone', '09'), run('b', '', '08'), run('c', '/kept', '01'), run('d', undefined, '02')],
      '/empty/',
      ['/gone/']
    );
    expect(groups.map((g) => g.key)).toEqual(['cwd:/kept', 'cwd:/empty', 'uncategorized']);
    expect(groups[1].conversations).toEqual([]);
    expect(groups[2].conversations.map((c) => c.key)).toEqual(['r:b', 'r:d']);
  });

  it.each([
    ['no project', null, ['cwd:/kept']],
    ['a project with chats, written another way', '/kept/', ['cwd:/kept']],
    ['a removed project', '/gone', ['cwd:/kept']],
    ['the file system root', '/', ['cwd:/kept']]
  ])('gives no folder without chats a group of its own with %s', (_what, current, keys) => {
    expect(group([run('c', '/kept', '01')], current, ['/gone']).map((g) => g.key)).toEqual(keys);
  });

  it('puts one folder written two ways in one group', () => {
    const groups = group([run('a', 'c:\\work\\app\\', '01'), run('b', 'C:/work/app', '02')]);
    expect(groups.map((g) => [g.key, g.conversations.length])).toEqual([['cwd:C:/work/app', 2]]);
  });

  it('orders folders and conversations by latest activity', () => {
    const groups = group([
      run('old', '/a', '01', { last_activity_at: '2024-06-01T00:00:00Z' }),
      run('new', '/b', '05'),
      run('x', '/a', '02')
    ]);
    expect(groups.map((g) => g.path)).toEqual(['/a', '/b']);
    expect(groups[0].conversations.map((c) => c.key)).toEqual(['r:old', 'r:x']);
  });

  it('compares times as instants whoever wrote them (fractions, offsets)', () => {
    const groups = group([
      run('whole', '/p', '01', { last_activity_at: '2024-06-01T10:00:00Z' }),
      run('fraction', '/p', '01', { last_activity_at: '2024-06-01T10:00:00.500Z' }),
      run('offset', '/p', '01', { last_activity_at: '2024-06-01T12:00:01+02:00' })
    ]);
    expect(groups[0].conversations.map((c) => c.key)).toEqual(['r:offset', 'r:fraction', 'r:whole']);
  });

  it.each([
    ['/home/me/project', 'project'],
    ['C:/', 'C:'],
    ['/', '/']
  ])('names %s as %s', (path, name) => expect(folderName(path)).toBe(name));
});

describe('the rows the sidebar renders', () => {
  const groups = group([run('a', '/p', '01', { prompt: 'Fix login' }), run('b', '/p', '02', { prompt: 'Write docs' }), run('c', '/q', '03', { prompt: 'Deploy' })]);

  it('shows conversations of expanded folders up to the page size, then a "more" row', () => {
    const rows = chatRows(groups, new Set(['cwd:/p']), () => 1);
    expect(rows.map((r) => r.kind + ':' + r.key)).toEqual(['folder:cwd:/q', 'folder:cwd:/p', 'conversation:cwd:/p|r:b', 'more:cwd:/p|more']);
  });

  it('filters titles in any case, opening folders with matches and hiding the rest', () => {
    const rows = chatRows(groups, new Set(), () => 0, ' LOGIN ');
    expect(rows.map((r) => r.key)).toEqual(['cwd:/p', 'cwd:/p|r:a']);
  });
});

describe('chat search', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ['Fix <b> & fix', 'fix', '<mark>Fix</mark> &lt;b&gt; &amp; <mark>fix</mark>'],
    ['no match', 'zzz', 'no match'],
    ['"quoted"', '', '&quot;quoted&quot;']
  ])('highlights %s for %s', (text, query, html) => expect(highlight(text, query)).toBe(html));

  it('searches 300 ms after the last keystroke and drops answers of older searches', async () => {
    vi.useFakeTimers();
    const pending: Array<(v: string) => void> = [];
    const asked: string[] = [];
    const delivered: Array<string | null> = [];
    const search = new DebouncedSearch<string>(
      (q) => {
        asked.push(q);
        return new Promise((resolve) => pending.push(resolve));
      },
      (results) => delivered.push(results)
    );
    search.update('a');
    search.update('ab ');
    vi.advanceTimersByTime(299);
    expect(asked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(asked).toEqual(['ab']);
    search.update('abc');
    vi.advanceTimersByTime(300);
    pending[0]('old answer');
    pending[1]('new answer');
    await Promise.resolve();
    expect(delivered).toEqual(['new answer']);
    search.update('  ');
    expect(delivered).toEqual(['new answer', null]);
  });
});

describe('the host a project folder lies on', () => {
  const runs = [
    run('a', '/srv/app/', '01', { remote_host_name: 'build-box' }),
    run('b', '/srv/app', '02', { remote_host_name: 'build-box' }),
    run('c', '/home/me/mixed', '01', { remote_host_name: 'build-box' }),
    run('d', '/home/me/mixed', '02'),
    run('e', '/home/me/local', '03')
  ];
  it.each([
    ['/srv/app', 'build-box'],
    ['/srv/app/', 'build-box'],
    ['/home/me/mixed', null],
    ['/home/me/local', null],
    ['/never/used', null],
    [null, null]
  ])('%s is on %s', (folder, host) => {
    expect(remoteHostOfFolder(runs, folder)).toBe(host);
  });
});
