// The interface language as reactive state: components that call `t` re-render when it changes.
import { log } from '$lib/debug/log';
import { prefs } from '$lib/prefs/prefs';
import { localStore, readKey, writeKey, type StorageLike } from '$lib/browser/storage';
import { findLanguage, type MessageKey } from './languages';
import { countKey, pickLocale, translate, type MessageParams } from './messages';

export { LANGUAGES, PRODUCT_NAME, type MessageKey } from './languages';

// The key under which older builds kept the language; read once and moved to "qrl:locale".
export const LEGACY_LOCALE_KEY = 'locale';

let current = $state('en');

export function getLocale(): string {
  return current;
}

function applyToDocument(code: string): void {
  const root = globalThis.document?.documentElement;
  if (!root) return;
  root.lang = code;
  root.dir = findLanguage(code)?.dir ?? 'ltr';
}

export interface LocaleEnvironment {
  store?: StorageLike | null;
  preferred?: readonly string[];
}

// Chooses the language at start-up (stored choice, older key, browser preferences, English).
export function initLocale(env: LocaleEnvironment = {}): string {
  const store = env.store === undefined ? localStore() : env.store;
  const preferred = env.preferred ?? globalThis.navigator?.languages ?? [];
  const stored = readKey(store, prefs.locale.key);
  const { locale, migrate } = pickLocale(stored, readKey(store, LEGACY_LOCALE_KEY), preferred);
  if (migrate) {
    writeKey(store, prefs.locale.key, locale);
    log.debug('i18n', 'migrated legacy locale key', locale);
  }
  current = locale;
  applyToDocument(locale);
  return locale;
}

// Switches the language at once and keeps the choice; unsupported codes and the current one are ignored.
export function setLocale(code: string, store: StorageLike | null = localStore()): void {
  if (!findLanguage(code) || code === current) return;
  current = code;
  writeKey(store, prefs.locale.key, code);
  applyToDocument(code);
}

export function t(key: MessageKey | string, params?: MessageParams): string {
  return translate(current, key, params);
}

// A message about `n` things in the form the language gives that number; `params.count` is what is shown
// (a formatted number, usually).
export function tn(key: MessageKey | string, n: number, params?: MessageParams): string {
  return translate(current, countKey(current, key, n), { count: n, ...params });
}
