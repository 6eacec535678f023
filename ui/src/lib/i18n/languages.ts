// The interface's languages. "en" is the base language: its catalogue answers for keys another
// language lacks.
import enShared from './en.json';
import zhCNShared from './zh-CN.json';
// Pages with many texts keep them in catalogues of their own, joined here, so that the pages and the
// shell can grow their catalogues side by side: the explorer, history, memory, release notes, teams
// and usage pages; the settings page; the extensions page.
import pagesEn from './pages.en.json';
import pagesZhCN from './pages.zh-CN.json';
import enSettings from './settings.en.json';
import zhCNSettings from './settings.zh-CN.json';
import enExtensions from './extensions.en.json';
import zhCNExtensions from './extensions.zh-CN.json';

const en = { ...enShared, ...pagesEn, ...enSettings, ...enExtensions };
const zhCN: Partial<Record<keyof typeof en, string>> = { ...zhCNShared, ...pagesZhCN, ...zhCNSettings, ...zhCNExtensions };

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
