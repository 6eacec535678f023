import { describe, expect, it } from 'vitest';
import { normalizeFolderPath } from './paths';
import { getPref, prefs, readRemovedCwds, setPref, type Pref } from './prefs';
import { MemoryStorage } from '../browser/storage';

describe('stored preferences', () => {
  it.each<[string, Pref<unknown>, string | null, unknown]>([
    ['theme absent', prefs.theme, null, 'dark'],
    ['theme unknown', prefs.theme, 'purple', 'dark'],
    ['theme light', prefs.theme, 'light', 'light'],
    ['colour scheme unknown', prefs.colorScheme, 'cold', 'warm'],
    ['colour scheme neutral', prefs.colorScheme, 'neutral', 'neutral'],
    ['sidebar width absent', prefs.sidebarWidth, null, 280],
    ['sidebar width too small', prefs.sidebarWidth, '20', 180],
    ['sidebar width too large', prefs.sidebarWidth, '900', 500],
    ['sidebar width garbage', prefs.sidebarWidth, 'wide', 280],
    ['tool panel width absent', prefs.toolActivityWidth, null, 420],
    ['tool panel width too large', prefs.toolActivityWidth, '2000', 720],
    ['status bar absent', prefs.statusbarExpanded, null, true],
    ['status bar collapsed', prefs.statusbarExpanded, 'false', false],
    ['expanded folders damaged', prefs.expandedProjects, '[oops', []],
    ['expanded folders not a list', prefs.expandedProjects, '{"a":1}', []],
    ['expanded folders mixed', prefs.expandedProjects, '["/a",3,"/b"]', ['/a', '/b']],
    ['shown chat folder damaged', prefs.shownChatFolder, '{oops', null],
    ['shown chat folder without a folder', prefs.shownChatFolder, '{"host":"box"}', null],
    ['shown chat folder here', prefs.shownChatFolder, '{"cwd":"/p","host":""}', { cwd: '/p', host: null }],
    ['shown chat folder on a host', prefs.shownChatFolder, '{"cwd":"/srv","host":"box"}', { cwd: '/srv', host: 'box' }],
    ['import agent absent', prefs.importAgent, null, 'claude'],
    ['import agent codex', prefs.importAgent, 'codex', 'codex']
  ])('%s', (_name, pref, raw, expected) => {
    const store = new MemoryStorage();
    if (raw !== null) store.setItem(pref.key, raw);
    expect(getPref(pref, store)).toEqual(expected);
  });

  it('removes keys whose value is empty', () => {
    const store = new MemoryStorage();
    setPref(prefs.projectCwd, '/work/a', store);
    expect(store.getItem('qrl:project-cwd')).toBe('/work/a');
    setPref(prefs.projectCwd, null, store);
    expect(store.getItem('qrl:project-cwd')).toBeNull();
    setPref(prefs.settingsCwd, 'C:\\work\\', store);
    expect(store.getItem('qrl:settings-cwd')).toBe('C:/work');
    setPref(prefs.settingsCwd, '  ', store);
    expect(store.getItem('qrl:settings-cwd')).toBeNull();
    setPref(prefs.initDismissed('/p'), true, store);
    expect(store.getItem('qrl:init-dismissed:/p')).toBe('1');
  });

  it('merges the older removed-folders key once and deletes it', () => {
    const store = new MemoryStorage();
    store.setItem('qrl:removed-cwds', JSON.stringify(['/a', '/b/']));
    store.setItem('qrl:hidden-cwds', JSON.stringify(['/b', 'c:\\x\\', '/a']));
    expect(readRemovedCwds(store)).toEqual(['/a', '/b', 'C:/x']);
    expect(store.getItem('qrl:hidden-cwds')).toBeNull();
    expect(JSON.parse(store.getItem('qrl:removed-cwds') as string)).toEqual(['/a', '/b', 'C:/x']);
  });
});

describe('folder paths', () => {
  it.each([
    ['', ''],
    ['  /  ', ''],
    ['\\', ''],
    ['/home/me/proj/', '/home/me/proj'],
    ['/home/me/proj///', '/home/me/proj'],
    ['c:\\Users\\me\\', 'C:/Users/me'],
    ['C:/Users/me', 'C:/Users/me'],
    ['d:', 'D:/'],
    ['D:\\', 'D:/'],
    ['\\\\server\\', '//server'],
    ['//server/share/', '//server/share']
  ])('%j -> %j', (input, expected) => {
    expect(normalizeFolderPath(input)).toBe(expected);
  });
});
