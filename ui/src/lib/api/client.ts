// The one call path of the command wrappers: log the call under "api", build the argument object from
// the catalogue and hand it to the transport. Results and errors pass through unchanged.
import { log, redact } from '$lib/debug/log';
import { getTransport } from '$lib/transport';
import { buildArguments, type CommandName } from './catalogue';

// Texts longer than this are logged as their length only (prompts, file contents, attachments).
const LOGGED_TEXT_LIMIT = 120;

// The arguments as the log shows them: API keys masked, long texts replaced by their length.
export function loggableArguments(value: unknown): unknown {
  const shorten = (v: unknown): unknown => {
    if (typeof v === 'string') return v.length > LOGGED_TEXT_LIMIT ? `<${v.length} chars>` : v;
    if (Array.isArray(v)) return v.map(shorten);
    if (v !== null && typeof v === 'object') {
      const out: Record<string, unknown> = {};
      for (const [key, member] of Object.entries(v as Record<string, unknown>)) out[key] = shorten(member);
      return out;
    }
    return v;
  };
  return shorten(redact(value));
}

// Commands held back until `released` settles, but for those that `passes` lets through: while one
// thing has the connection's priority (a run opening at start-up), nothing else is asked before it.
interface Hold {
  passes(command: CommandName): boolean;
  released: Promise<void>;
}

let hold: Hold | null = null;

// Holds every command that `passes` refuses until `released` settles; they then go out in the order
// they were asked.
export function holdCommands(passes: (command: CommandName) => boolean, released: Promise<void>): void {
  const current: Hold = { passes, released: released.then(() => undefined, () => undefined) };
  hold = current;
  void current.released.then(() => {
    if (hold === current) hold = null;
  });
}

export function invokeCommand<T = unknown>(command: CommandName, values: Record<string, unknown> = {}): Promise<T> {
  const held = hold;
  if (held && !held.passes(command)) return held.released.then(() => invokeCommand<T>(command, values));
  const args = buildArguments(command, values);
  log.debug('api', command, args === null ? '' : loggableArguments(args));
  const transport = getTransport();
  return args === null ? transport.invoke<T>(command) : transport.invoke<T>(command, args);
}
