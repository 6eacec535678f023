// Message lookup: the current language's text, else the base language's, else the key itself, with
// "{name}" placeholders filled from the parameters ("product" always holds the product name).
import { BASE_LANGUAGE, findLanguage, PRODUCT_NAME } from './languages';

export type MessageParams = Record<string, unknown>;

export function formatMessage(template: string, params: MessageParams = {}): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) => {
    if (Object.prototype.hasOwnProperty.call(params, name)) return String(params[name]);
    if (name === 'product') return PRODUCT_NAME;
    return whole;
  });
}

export function translate(locale: string, key: string, params?: MessageParams): string {
  const own = findLanguage(locale)?.messages as Record<string, string> | undefined;
  const base = findLanguage(BASE_LANGUAGE)?.messages as Record<string, string>;
  const template = own?.[key] ?? base[key] ?? key;
  return formatMessage(template, params);
}

// The key of a message about a count: "{key}_one" where the language calls the count singular and a
// catalogue holds that form ("1 run matching"), else the key itself ("2 runs matching").
export function countKey(locale: string, key: string, n: number): string {
  const one = `${key}_one`;
  const own = findLanguage(locale)?.messages as Record<string, string> | undefined;
  const base = findLanguage(BASE_LANGUAGE)?.messages as Record<string, string>;
  if ((own?.[one] ?? base[one]) === undefined) return key;
  let form = 'other';
  try {
    form = new Intl.PluralRules(locale).select(n);
  } catch {
    form = n === 1 ? 'one' : 'other';
  }
  return form === 'one' ? one : key;
}

// The language to start with: the stored choice; else a supported code under the older key (copied
// to the current key); else the first preferred browser language that is supported exactly or by its
// primary subtag; else the base language.
export function pickLocale(stored: string | null, legacy: string | null, preferred: readonly string[]): {
  locale: string;
  migrate: boolean;
} {
  if (stored !== null && findLanguage(stored)) return { locale: stored, migrate: false };
  if (legacy !== null && findLanguage(legacy)) return { locale: legacy, migrate: true };
  for (const code of preferred) {
    if (findLanguage(code)) return { locale: code, migrate: false };
    const primary = code.split('-')[0];
    if (findLanguage(primary)) return { locale: primary, migrate: false };
  }
  return { locale: BASE_LANGUAGE, migrate: false };
}
