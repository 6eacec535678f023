import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '$lib/browser/storage';
import { LANGUAGES } from './languages';
import { getLocale, initLocale, LEGACY_LOCALE_KEY, setLocale, t, tn } from './index.svelte';
import { countKey, formatMessage, translate } from './messages';

function storeWith(values: Record<string, string>): MemoryStorage {
  const store = new MemoryStorage();
  for (const [k, v] of Object.entries(values)) store.setItem(k, v);
  return store;
}

// Every catalogue file of a language, joined.
const en = LANGUAGES[0].messages as Record<string, string>;
const zhCN = LANGUAGES[1].messages as Record<string, string>;

describe('catalogues', () => {
  it('have the same keys in both languages, and no empty message', () => {
    expect(Object.keys(zhCN).sort()).toEqual(Object.keys(en).sort());
    for (const catalogue of [en, zhCN]) {
      for (const [key, text] of Object.entries(catalogue)) expect(text.trim(), key).not.toBe('');
    }
  });

  it('use the same placeholders in both languages', () => {
    const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const [key, text] of Object.entries(en)) {
      expect(names((zhCN as Record<string, string>)[key]), key).toEqual(names(text));
    }
  });
});

describe('choosing the language', () => {
  it.each([
    ['stored zh-CN', { 'qrl:locale': 'zh-CN' }, ['en-US'], 'zh-CN'],
    ['stored en beats the browser', { 'qrl:locale': 'en' }, ['zh-CN'], 'en'],
    ['zh-TW then en-US falls to en by primary subtag', {}, ['zh-TW', 'en-US'], 'en'],
    ['zh-CN preferred first', {}, ['zh-CN', 'en-US'], 'zh-CN'],
    ['nothing supported', {}, ['fr-FR', 'de'], 'en'],
    ['unsupported stored code', { 'qrl:locale': 'fr' }, ['zh-CN'], 'zh-CN']
  ])('%s', (_name, stored, preferred, expected) => {
    expect(initLocale({ store: storeWith(stored), preferred })).toBe(expected);
  });

  it('moves a supported code from the older key to qrl:locale', () => {
    const store = storeWith({ [LEGACY_LOCALE_KEY]: 'zh-CN' });
    expect(initLocale({ store, preferred: ['en'] })).toBe('zh-CN');
    expect(store.getItem('qrl:locale')).toBe('zh-CN');
  });

  it('qrl:locale zh-CN gives the Chinese texts', () => {
    initLocale({ store: storeWith({ 'qrl:locale': 'zh-CN' }), preferred: [] });
    expect(t('runs_empty')).toBe('还没有对话');
    expect(t('start_title')).toBe('今天要做什么？');
  });

  it('setLocale switches at once, stores the choice and ignores unsupported codes', () => {
    const store = new MemoryStorage();
    initLocale({ store, preferred: ['en'] });
    setLocale('zh-CN', store);
    expect(getLocale()).toBe('zh-CN');
    expect(store.getItem('qrl:locale')).toBe('zh-CN');
    setLocale('xx', store);
    expect(getLocale()).toBe('zh-CN');
    setLocale('en', store);
    expect(t('runs_title')).toBe('Conversations');
  });
});

describe('messages', () => {
  it('fall back to English, then to the key', () => {
    // A language whose catalogue lacks a key shows the English text; an unknown key shows itself.
    expect(translate('fr', 'runs_title')).toBe('Conversations');
    expect(translate('zh-CN', 'no_such_key')).toBe('no_such_key');
  });

  it.each([
    ['Max {count} attachments', { count: 5 }, 'Max 5 attachments'],
    ['Welcome to {product}', {}, 'Welcome to Vq Ziva'],
    ['{product} by {maker}', { product: 'X' }, 'X by {maker}'],
    ['{a}{a}', { a: null }, 'nullnull']
  ])('%s with %j reads %s', (template, params, expected) => {
    expect(formatMessage(template, params)).toBe(expected);
  });
});

describe('messages about a count', () => {
  it.each([
    ['en', 1, 'history_matching_one'],
    ['en', 0, 'history_matching'],
    ['en', 2, 'history_matching'],
    ['zh-CN', 1, 'history_matching'],
    ['en', 1.5, 'history_matching']
  ])('%s with %d takes %s', (locale, n, key) => {
    expect(countKey(locale, 'history_matching', n)).toBe(key);
  });

  it('keep a message without a singular form, and show the count given', () => {
    expect(countKey('en', 'import_messages', 1)).toBe('import_messages');
    initLocale({ store: storeWith({ 'qrl:locale': 'en' }), preferred: [] });
    expect(tn('history_matching', 1)).toBe('1 run matching');
    expect(tn('history_matching', 1200, { count: '1,200' })).toBe('1,200 runs matching');
    expect(tn('history_turns', 1)).toBe('1 turn');
  });
});

describe('the pages catalogues', () => {
  // The merged catalogues above are checked for keys and placeholders; each page's own file must also
  // stay clear of the shell's keys and of the other pages' keys, or one text would hide another.
  it('shadow no key of the shell or of another page', async () => {
    const files = [
      (await import('./en.json')).default,
      (await import('./pages.en.json')).default,
      (await import('./settings.en.json')).default,
      (await import('./extensions.en.json')).default
    ].map((catalogue) => Object.keys(catalogue));
    const seen = new Set<string>();
    for (const keys of files) {
      for (const key of keys) {
        expect(seen.has(key), key).toBe(false);
      }
      for (const key of keys) seen.add(key);
    }
  });
});
