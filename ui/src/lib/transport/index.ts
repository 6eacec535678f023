// The page's one transport, chosen on first use: the desktop bridge when the window injected one,
// else the web server's WebSocket.
import { log } from '$lib/debug/log';
import { DesktopTransport, findDesktopBridge } from './desktop';
import type { Transport } from './types';
import { WebSocketTransport } from './websocket';

export type { EventHandler, SubscribeMode, Transport, Unlisten } from './types';

let instance: Transport | null = null;

export function getTransport(): Transport {
  if (instance) return instance;
  const bridge = findDesktopBridge();
  instance = bridge ? new DesktopTransport(bridge) : new WebSocketTransport();
  log.debug('transport', 'type', bridge ? 'desktop' : 'websocket');
  return instance;
}

// Replaces the page's transport (tests hand in a recording one); null chooses again on next use.
export function setTransport(transport: Transport | null): void {
  instance = transport;
}
