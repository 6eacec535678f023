// The interface's one way to the native side: commands with a JSON argument object and a JSON
// result, and named events. The desktop web view and a logged-in browser each have an implementation.

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;
export type SubscribeMode = 'history' | 'live';

export interface Transport {
  // Runs a command; rejects with an Error whose message is the native error text.
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  // Calls `handler` with the payload of every event named `event`.
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  isDesktop(): boolean;
  // Asks for one run's stored events after `lastSeq`, then its live ones (browser only).
  subscribeRun(runId: string, lastSeq?: number, mode?: SubscribeMode): Promise<void>;
  unsubscribeRun(runId: string): void;
}
