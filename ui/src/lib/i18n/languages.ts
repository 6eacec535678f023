// The interface's languages. "en" is the base language: its catalogue answers for keys another
// language lacks.
import en from './en.json';
import zhCN from './zh-CN.json';

export type MessageKey = keyof typeof en;
export type Catalogue = Partial<Record<MessageKey, string>>;

export interface Language {
  code: string;
  name: string;
  short: string;
  dir: 'ltr' | 'rtl';
  messages: Catalogue;
}

export const BASE_LANGUAGE = 'en';
export const PRODUCT_NAME = 'Vq Ziva';

export const LANGUAGES: readonly Language[] = [
  { code: 'en', name: 'English', short: 'EN', dir: 'ltr', messages: en },
  { code: 'zh-CN', name: '简体中文', short: '中', dir: 'ltr', messages: zhCN }
];

export function findLanguage(code: string): Language | undefined {
  return LANGUAGES.find((l) => l.code === code);
}
