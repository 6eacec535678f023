// The interface's languages. "en" is the base language: its catalogue answers for keys another
// language lacks.
import en from './en.json';
import zhCN from './zh-CN.json';
// The texts of the explorer, history, memory, release notes, teams and usage pages, kept apart so that
// the pages and the shell can grow their catalogues side by side.
import pagesEn from './pages.en.json';
import pagesZhCN from './pages.zh-CN.json';

export type MessageKey = keyof typeof en | keyof typeof pagesEn;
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
  { code: 'en', name: 'English', short: 'EN', dir: 'ltr', messages: { ...en, ...pagesEn } },
  { code: 'zh-CN', name: '简体中文', short: '中', dir: 'ltr', messages: { ...zhCN, ...pagesZhCN } }
];

export function findLanguage(code: string): Language | undefined {
  return LANGUAGES.find((l) => l.code === code);
}
