// The interface's debug log: entries under short tags go to a ring buffer (kept for the settings'
// "Debug" tab, which can copy, count and clear it) and to the console. Debug entries are written only
// while debug output is on ("qrl:debug" is set, or the address has a "debug" query parameter);
// warnings always are. API keys never reach the log.
import { prefs } from '../prefs/prefs';
import { localStore, readKey, writeKey } from '../browser/storage';

export type LogLevel = 'debug' | 'warn';

export interface LogEntry {
  time: string;
  tag: string;
  level: LogLevel;
  text: string;
}

export const LOG_CAPACITY = 2000;
// API keys, and the places where the settings and extensions pages send other secrets: a provider's
// extra variables, an MCP server's variables and headers (also inside its JSON definition).
const SECRET_KEYS = new Set([
  'apiKey',
  'api_key',
  'anthropic_api_key',
  'primaryApiKey',
  'extra_env',
  'env',
  'envVars',
  'headers',
  'http_headers',
  'configJson'
]);

// A copy of `value` in which every member named like an API key holds "***", at any depth.
export function redact(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(redact);
  if (value === null || typeof value !== 'object' || value instanceof Error) return value;
  const out: Record<string, unknown> = {};
  for (const [key, member] of Object.entries(value as Record<string, unknown>)) {
    out[key] = SECRET_KEYS.has(key) ? '***' : redact(member);
  }
  return out;
}

function argText(arg: unknown): string {
  if (typeof arg === 'string') return arg;
  if (arg instanceof Error) return arg.message;
  if (arg !== null && typeof arg === 'object') {
    try {
      return JSON.stringify(redact(arg));
    } catch {
      return String(arg);
    }
  }
  return String(arg);
}

function timeOfDay(date: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.${String(date.getMilliseconds()).padStart(3, '0')}`;
}

// Which tags a setting lets through: "1" all; a comma list of tags to include, and "-tag" to exclude;
// an empty setting (only the query parameter) all.
export function tagFilter(setting: string): (tag: string) => boolean {
  const items = setting.split(',').map((s) => s.trim().toLowerCase()).filter((s) => s !== '');
  if (setting.trim() === '1' || items.length === 0) return () => true;
  const excluded = new Set(items.filter((s) => s.startsWith('-')).map((s) => s.slice(1)));
  const included = new Set(items.filter((s) => !s.startsWith('-')));
  return (tag) => {
    const t = tag.toLowerCase();
    if (excluded.has(t)) return false;
    return included.size === 0 || included.has(t);
  };
}

export interface LogEnvironment {
  // The stored "qrl:debug" setting, or null.
  readSetting(): string | null;
  // Whether the page address carries a "debug" query parameter.
  hasDebugParam(): boolean;
  console: Pick<Console, 'debug' | 'warn'>;
  now(): Date;
}

export class DebugLog {
  private entries: LogEntry[] = [];
  private first = 0;
  private cache: { setting: string | null; on: boolean; accepts: (tag: string) => boolean } | null = null;

  constructor(private readonly env: LogEnvironment) {}

  // Forgets the cached decision; called when the setting changes.
  invalidate(): void {
    this.cache = null;
  }

  private decision() {
    if (!this.cache) {
      const setting = this.env.readSetting();
      const on = setting !== null || this.env.hasDebugParam();
      this.cache = { setting, on, accepts: tagFilter(setting ?? '') };
    }
    return this.cache;
  }

  enabled(tag?: string): boolean {
    const d = this.decision();
    return d.on && (tag === undefined || d.accepts(tag));
  }

  debug(tag: string, ...args: unknown[]): void {
    if (!this.enabled(tag)) return;
    this.record(tag, 'debug', args);
    this.env.console.debug(`[qrl:${tag}]`, ...args.map((a) => (typeof a === 'object' ? redact(a) : a)));
  }

  warn(tag: string, ...args: unknown[]): void {
    this.record(tag, 'warn', args);
    this.env.console.warn(`[qrl:${tag}]`, ...args.map((a) => (typeof a === 'object' ? redact(a) : a)));
  }

  private record(tag: string, level: LogLevel, args: unknown[]): void {
    const entry = { time: timeOfDay(this.env.now()), tag, level, text: args.map(argText).join(' ') };
    if (this.entries.length - this.first < LOG_CAPACITY) {
      this.entries.push(entry);
    } else {
      this.entries.push(entry);
      this.first += 1;
      // Drop the consumed head now and then rather than shifting on every entry.
      if (this.first >= LOG_CAPACITY) {
        this.entries = this.entries.slice(this.first);
        this.first = 0;
      }
    }
  }

  list(): LogEntry[] {
    return this.entries.slice(this.first);
  }

  count(): number {
    return this.entries.length - this.first;
  }

  clear(): void {
    this.entries = [];
    this.first = 0;
  }

  // The buffer as text, one line per entry: "[time] [tag] text", "[time] [WARN:tag] text".
  text(): string {
    return this.list()
      .map((e) => `[${e.time}] [${e.level === 'warn' ? 'WARN:' : ''}${e.tag}] ${e.text}`)
      .join('\n');
  }

  // Runs `fn` and logs it under "perf" when it took longer than a millisecond.
  time<T>(label: string, fn: () => T): T {
    if (!this.enabled('perf')) return fn();
    const start = performance.now();
    try {
      return fn();
    } finally {
      this.reportDuration(label, performance.now() - start);
    }
  }

  async timeAsync<T>(label: string, fn: () => Promise<T>): Promise<T> {
    if (!this.enabled('perf')) return fn();
    const start = performance.now();
    try {
      return await fn();
    } finally {
      this.reportDuration(label, performance.now() - start);
    }
  }

  private reportDuration(label: string, ms: number): void {
    if (ms > 1) this.debug('perf', `${label} ${ms.toFixed(1)}ms`);
  }

  // Counts animation frames for `durationMs` and logs the rate under "perf"; resolves to frames per second.
  measureFrames(durationMs: number): Promise<number> {
    return new Promise((resolve) => {
      let frames = 0;
      const start = performance.now();
      const step = (now: number) => {
        frames += 1;
        if (now - start < durationMs) {
          requestAnimationFrame(step);
          return;
        }
        const fps = (frames * 1000) / Math.max(1, now - start);
        this.debug('perf', `${fps.toFixed(1)} fps over ${Math.round(now - start)}ms`);
        resolve(fps);
      };
      requestAnimationFrame(step);
    });
  }
}

function hasDebugParam(): boolean {
  try {
    return new URLSearchParams(globalThis.location?.search ?? '').has('debug');
  } catch {
    return false;
  }
}

export const log = new DebugLog({
  readSetting: () => readKey(localStore(), prefs.debug.key),
  hasDebugParam,
  console,
  now: () => new Date()
});

// Changes the "qrl:debug" setting (null switches debug output off) and applies it at once.
export function setDebugSetting(value: string | null): void {
  writeKey(localStore(), prefs.debug.key, value);
  log.invalidate();
}

// Another tab of the same origin changed the setting.
globalThis.addEventListener?.('storage', (event: Event) => {
  if ((event as StorageEvent).key === prefs.debug.key) log.invalidate();
});

// Puts the log's text on the clipboard.
export async function copyLogToClipboard(): Promise<void> {
  await navigator.clipboard.writeText(log.text());
}
