// The browser's local and session storage, reached through one place so that a page without storage
// (private modes, storage switched off) keeps working and tests can hand in their own.

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function reach(kind: 'localStorage' | 'sessionStorage'): StorageLike | null {
  try {
    const store = (globalThis as Record<string, unknown>)[kind] as StorageLike | undefined;
    return store ?? null;
  } catch {
    return null;
  }
}

export function localStore(): StorageLike | null {
  return reach('localStorage');
}

export function sessionStore(): StorageLike | null {
  return reach('sessionStorage');
}

// Reads a key; a store that throws (quota, security settings) reads as empty.
export function readKey(store: StorageLike | null, key: string): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// Writes a key, or removes it for null; failures are ignored (the setting then lasts for the page only).
export function writeKey(store: StorageLike | null, key: string, value: string | null): void {
  try {
    if (value === null) store?.removeItem(key);
    else store?.setItem(key, value);
  } catch {
    // Storage full or refused: nothing else to do.
  }
}

// An in-memory store: the stand-in where the browser offers none.
export class MemoryStorage implements StorageLike {
  private readonly values = new Map<string, string>();
  getItem(key: string): string | null {
    return this.values.has(key) ? (this.values.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    this.values.set(key, String(value));
  }
  removeItem(key: string): void {
    this.values.delete(key);
  }
}
