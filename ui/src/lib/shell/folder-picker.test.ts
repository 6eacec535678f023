import { describe, expect, it } from 'vitest';
import { childFolder, folderListing, localBrowseStart, parentFolder } from './folder-picker';

describe('browsing folders', () => {
  it.each([
    ['/home/me/project', '/home/me'],
    ['/home/me/project/', '/home/me'],
    ['/home', '/'],
    ['/', null],
    ['', null],
    ['relative', null]
  ])('the folder above %j is %j', (path, parent) => {
    expect(parentFolder(path)).toBe(parent);
  });

  it.each([
    ['/', 'etc', '/etc'],
    ['/home/me', 'src', '/home/me/src'],
    ['/home/me/', 'src', '/home/me/src']
  ])('%j and %j make %j', (path, name, child) => {
    expect(childFolder(path, name)).toBe(child);
  });

  it('shows the sub-folders of a listing at the path the command answered', () => {
    const reply = { path: '/home/me', entries: [{ name: 'src', is_dir: true, size: 0 }, { name: 'notes.txt', is_dir: false, size: 3 }, { name: 'docs', is_dir: true, size: 0 }] };
    expect(folderListing(reply, '~')).toEqual({ path: '/home/me', folders: ['src', 'docs'] });
    expect(folderListing({ entries: 'junk' }, '/asked')).toEqual({ path: '/asked', folders: [] });
  });

  const runs = [
    { cwd: '/home/me/old', started_at: '2026-01-01T00:00:00Z' },
    { cwd: '/srv/remote', remote_host_name: 'build-box', started_at: '2026-03-01T00:00:00Z' },
    { cwd: '/home/me/new', started_at: '2026-01-02T00:00:00Z', last_activity_at: '2026-02-01T00:00:00Z' },
    { cwd: '/', started_at: '2026-04-01T00:00:00Z' }
  ];
  it.each([
    ['the project', '/home/me/app', runs, '/home/me/app'],
    ["the last active run's folder on this computer", null, runs, '/home/me/new'],
    ['the same without a usable project', '/', runs, '/home/me/new'],
    ['the home folder when nothing ran here', null, runs.slice(1, 2), '~']
  ])('browsing this computer starts at %s', (_name, project, list, start) => {
    expect(localBrowseStart(project, list)).toBe(start);
  });
});
