import { afterEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_PROPERTY, DesktopTransport, type DesktopBridge } from './desktop';

function fakeBridge() {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const handlers = new Map<string, (m: { event: string; payload: unknown }) => void>();
  const bridge: DesktopBridge = {
    invoke: async (command, args) => {
      calls.push([command, args]);
      return { ok: true };
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }
  };
  return { bridge, calls, handlers };
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>)[BRIDGE_PROPERTY];
  vi.resetModules();
});

describe('desktop transport', () => {
  it('passes arguments unchanged and hands listeners the payload only', async () => {
    const { bridge, calls, handlers } = fakeBridge();
    const transport = new DesktopTransport(bridge);
    await expect(transport.invoke('get_bus_events_page', { id: 'r1', sinceSeq: 3 })).resolves.toEqual({ ok: true });
    await transport.invoke('list_runs');
    expect(calls).toEqual([
      ['get_bus_events_page', { id: 'r1', sinceSeq: 3 }],
      ['list_runs', {}]
    ]);

    const seen: unknown[] = [];
    const unlisten = await transport.listen('bus-event', (p) => seen.push(p));
    handlers.get('bus-event')?.({ event: 'bus-event', payload: { type: 'text' } });
    expect(seen).toEqual([{ type: 'text' }]);
    unlisten();
    expect(handlers.has('bus-event')).toBe(false);
    expect(transport.isDesktop()).toBe(true);
  });

  it('is chosen once, when the window carries the bridge', async () => {
    (globalThis as Record<string, unknown>)[BRIDGE_PROPERTY] = fakeBridge().bridge;
    const { getTransport } = await import('./index');
    const first = getTransport();
    expect(first.isDesktop()).toBe(true);
    delete (globalThis as Record<string, unknown>)[BRIDGE_PROPERTY];
    expect(getTransport()).toBe(first);
  });
});
