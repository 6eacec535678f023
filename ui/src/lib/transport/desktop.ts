// The transport inside the desktop window: the window's injected bridge carries commands and events.
import type { EventHandler, Transport, Unlisten } from './types';

// What the desktop window injects into every page as `window.__QD_INTERNALS__` before the page's own
// scripts run.
export interface DesktopBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  // Registers for an event from any window; the handler receives {event, payload}.
  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): Promise<Unlisten>;
}

export const BRIDGE_PROPERTY = '__QD_INTERNALS__';

export function findDesktopBridge(scope: object = globalThis): DesktopBridge | null {
  const bridge = (scope as Record<string, unknown>)[BRIDGE_PROPERTY];
  return bridge && typeof bridge === 'object' ? (bridge as DesktopBridge) : null;
}

export class DesktopTransport implements Transport {
  constructor(private readonly bridge: DesktopBridge) {}

  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
    // The desktop side reads the callers' camelCase keys itself.
    return this.bridge.invoke(command, args ?? {}) as Promise<T>;
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    return this.bridge.listen(event, (message) => handler(message.payload));
  }

  isDesktop(): boolean {
    return true;
  }

  // Every event reaches the web view anyway: nothing to subscribe to.
  async subscribeRun(): Promise<void> {}

  unsubscribeRun(): void {}
}
