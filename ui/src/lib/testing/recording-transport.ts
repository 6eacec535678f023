// A transport for tests: records every command call, answers from per-command handlers, and lets the
// test push events to the listeners.
import type { EventHandler, SubscribeMode, Transport, Unlisten } from '$lib/transport';

export interface RecordedCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

// A reply computed from the arguments (it may throw or return a promise).
export type ReplyFn = (args: Record<string, unknown> | undefined) => unknown;

export class RecordingTransport implements Transport {
  readonly calls: RecordedCall[] = [];
  readonly subscriptions: Array<{ runId: string; lastSeq: number; mode: SubscribeMode }> = [];
  readonly unsubscriptions: string[] = [];
  private readonly replies = new Map<string, unknown>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  constructor(private readonly desktop = true) {}

  // Answers `command` with `reply` (a value, or a function of the arguments) from now on.
  on(command: string, reply: ReplyFn): this;
  on(command: string, reply: unknown): this;
  on(command: string, reply: unknown): this {
    this.replies.set(command, reply);
    return this;
  }

  async invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
    this.calls.push({ command, args });
    if (!this.replies.has(command)) throw new Error(`Command ${command} not found`);
    const reply = this.replies.get(command);
    return (typeof reply === 'function' ? await (reply as ReplyFn)(args) : reply) as T;
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(handler);
    return () => set.delete(handler);
  }

  isDesktop(): boolean {
    return this.desktop;
  }

  async subscribeRun(runId: string, lastSeq = 0, mode: SubscribeMode = 'history'): Promise<void> {
    this.subscriptions.push({ runId, lastSeq, mode });
  }

  unsubscribeRun(runId: string): void {
    this.unsubscriptions.push(runId);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listening(event: string): boolean {
    return (this.listeners.get(event)?.size ?? 0) > 0;
  }

  // The calls of one command, in order.
  callsOf(command: string): Array<Record<string, unknown> | undefined> {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }
}
