// The interface's own settings in the browser's storage: every key, the form of its value and how a
// missing or damaged value reads. Keys carry the prefix "qrl:" (except the import browser's agent).
import { normalizeFolderPath } from './paths';
import { localStore, readKey, sessionStore, writeKey, type StorageLike } from '../browser/storage';

export interface Pref<T> {
  readonly key: string;
  readonly session?: boolean;
  // The value for the stored text (null when the key is absent).
  parse(raw: string | null): T;
  // The text to store, or null to remove the key.
  serialize(value: T): string | null;
}

export type Theme = 'dark' | 'light' | 'high-contrast' | 'system';
export const THEMES: readonly Theme[] = ['dark', 'light', 'high-contrast', 'system'];
export type ColorScheme = 'warm' | 'neutral';
export type ImportAgent = 'claude' | 'codex';

// A chat's folder and the SSH host its runs ran on (null: this computer).
export interface ChatFolder {
  cwd: string;
  host: string | null;
}

function oneOf<T extends string>(key: string, values: readonly T[], fallback: T): Pref<T> {
  return {
    key,
    parse: (raw) => (values as readonly string[]).includes(raw ?? '') ? (raw as T) : fallback,
    serialize: (value) => value
  };
}

function text(key: string, session = false): Pref<string | null> {
  return { key, session, parse: (raw) => raw, serialize: (value) => (value ? value : null) };
}

function flag(key: string, session = false): Pref<boolean> {
  return { key, session, parse: (raw) => raw === '1', serialize: (value) => (value ? '1' : null) };
}

function boundedInt(key: string, min: number, max: number, fallback: number): Pref<number> {
  const clamp = (n: number) => Math.min(max, Math.max(min, Math.round(n)));
  return {
    key,
    parse: (raw) => {
      const n = raw === null ? NaN : Number.parseInt(raw, 10);
      return Number.isFinite(n) ? clamp(n) : fallback;
    },
    serialize: (value) => String(clamp(value))
  };
}

function chatFolder(key: string): Pref<ChatFolder | null> {
  return {
    key,
    session: true,
    parse: (raw) => {
      try {
        const v = JSON.parse(raw ?? 'null') as Partial<ChatFolder> | null;
        if (typeof v?.cwd !== 'string' || v.cwd === '') return null;
        return { cwd: v.cwd, host: typeof v.host === 'string' && v.host !== '' ? v.host : null };
      } catch {
        return null;
      }
    },
    serialize: (value) => (value ? JSON.stringify(value) : null)
  };
}

function stringList(key: string): Pref<string[]> {
  return {
    key,
    parse: (raw) => {
      if (raw === null) return [];
      try {
        const value: unknown = JSON.parse(raw);
        return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
      } catch {
        return [];
      }
    },
    serialize: (value) => JSON.stringify(value)
  };
}

export const prefs = {
  theme: oneOf<Theme>('qrl:theme', THEMES, 'dark'),
  colorScheme: oneOf<ColorScheme>('qrl:colorScheme', ['warm', 'neutral'], 'warm'),
  locale: text('qrl:locale'),
  debug: { key: 'qrl:debug', parse: (raw) => raw, serialize: (value) => value } as Pref<string | null>,
  projectCwd: text('qrl:project-cwd'),
  settingsCwd: {
    key: 'qrl:settings-cwd',
    parse: (raw) => raw,
    serialize: (value) => (value === null ? null : normalizeFolderPath(value) || null)
  } as Pref<string | null>,
  // The folder of the chat last shown in this tab, whose files the sidebar and the explorer show.
  shownChatFolder: chatFolder('qrl:shown-chat-folder'),
  removedCwds: stringList('qrl:removed-cwds'),
  hiddenCwds: stringList('qrl:hidden-cwds'),
  expandedProjects: stringList('qrl:expanded-projects'),
  sidebarWidth: boundedInt('qrl:sidebar-width', 180, 500, 280),
  statusbarExpanded: {
    key: 'qrl:statusbar-expanded',
    parse: (raw) => raw !== 'false',
    serialize: (value) => String(value)
  } as Pref<boolean>,
  toolActivityWidth: boundedInt('qrl:toolactivity-width', 280, 720, 420),
  previewUrl: text('qrl:preview-url'),
  cliVersion: text('qrl:cli-version'),
  importAgent: oneOf<ImportAgent>('cliImport_agent', ['claude', 'codex'], 'claude'),
  initDismissed: (folder: string) => flag(`qrl:init-dismissed:${folder}`),
  remoteCwd: (host: string) => text(`qrl:remote-cwd:${host}`),
  updateDismissed: (version: string) => flag(`qrl:update-dismissed:${version}`, true)
} as const;

function storeFor(pref: Pref<unknown>): StorageLike | null {
  return pref.session ? sessionStore() : localStore();
}

export function getPref<T>(pref: Pref<T>, store: StorageLike | null = storeFor(pref)): T {
  return pref.parse(readKey(store, pref.key));
}

export function setPref<T>(pref: Pref<T>, value: T, store: StorageLike | null = storeFor(pref)): void {
  writeKey(store, pref.key, pref.serialize(value));
}

// The folders removed from the sidebar. Entries left under the older key are merged in (normalised,
// without duplicates) and that key is deleted, so the merge happens once.
export function readRemovedCwds(store: StorageLike | null = localStore()): string[] {
  const current = getPref(prefs.removedCwds, store);
  const older = getPref(prefs.hiddenCwds, store);
  const merged: string[] = [];
  for (const path of [...current, ...older]) {
    const folder = normalizeFolderPath(path);
    if (folder && !merged.includes(folder)) merged.push(folder);
  }
  if (older.length > 0) {
    setPref(prefs.removedCwds, merged, store);
    writeKey(store, prefs.hiddenCwds.key, null);
  }
  return merged;
}
