import { describe, expect, it } from 'vitest';
import { childFolder, folderListing, parentFolder } from './folder-picker';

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
});
