// The browser's connection to the server as the page shows it, and signing in again in place when the
// server no longer accepts this browser's session (a new token, or a restart that forgot it), so that
// the conversation and the draft on the page survive.
import { t } from '$lib/i18n/index.svelte';
import { log } from '$lib/debug/log';
import { getTransport } from './index';
import type { Unlisten } from './types';
import { WebSocketTransport, type ConnectionState } from './websocket';

// The token of what the user pasted: the token itself, or a sign-in link that carries it after "#token=".
export function tokenOf(input: string): string {
  const text = input.trim();
  const at = text.indexOf('#token=');
  return at >= 0 ? text.slice(at + '#token='.length).trim() : text;
}

export interface SignInDeps {
  fetch: typeof fetch;
  resume(): Promise<void>;
}

// Signs in with a token the way the sign-in page does; null on success (the connection is resumed),
// else the text to show.
export async function signIn(input: string, deps: SignInDeps): Promise<string | null> {
  const token = tokenOf(input);
  if (!token) return null;
  let res: Response;
  try {
    res = await deps.fetch('/auth', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token }),
      credentials: 'same-origin'
    });
  } catch (err) {
    log.warn('transport', 'sign-in failed', err);
    return t('conn_connectionError');
  }
  if (!res.ok) return t('conn_invalidToken');
  deps.resume().catch((err) => log.debug('transport', 'reconnect after sign-in failed', err));
  return null;
}

// Follows the connection for a sign-in after the server had refused this browser (the connection opens
// again after being signed out, whatever came between): what the page read at its start (the
// settings, the preferences) was refused then and is read again.
export function afterRefusal(refused: boolean, next: ConnectionState): { refused: boolean; signedInAgain: boolean } {
  if (next === 'signed-out') return { refused: true, signedInAgain: false };
  if (next === 'open') return { refused: false, signedInAgain: refused };
  return { refused, signedInAgain: false };
}

// Follows the connection for its opening again after a drop (retrying or signed out, whatever came
// between); its first opening is none: what the page holds of the server's state may then be stale.
export function afterDrop(dropped: boolean, next: ConnectionState): { dropped: boolean; reopened: boolean } {
  if (next === 'retrying' || next === 'signed-out') return { dropped: true, reopened: false };
  if (next === 'open') return { dropped: false, reopened: dropped };
  return { dropped, reopened: false };
}

class ConnectionStatus {
  state = $state<ConnectionState>('open');
  // Called after each sign-in that followed a refusal.
  onSignedInAgain: () => void = () => undefined;
  private reconnected = new Set<() => void>();
  private refused = false;
  private dropped = false;

  // Follows the page's transport; in the desktop window there is nothing to follow.
  watch(): Unlisten {
    const transport = getTransport();
    if (!(transport instanceof WebSocketTransport)) return () => undefined;
    this.state = transport.connectionState();
    return transport.onConnectionChange((state) => {
      const followed = afterRefusal(this.refused, state);
      const back = afterDrop(this.dropped, state);
      this.refused = followed.refused;
      this.dropped = back.dropped;
      this.state = state;
      if (followed.signedInAgain) this.onSignedInAgain();
      if (back.reopened) for (const listener of [...this.reconnected]) listener();
    });
  }

  // Calls `listener` each time the connection opens again after a drop; answers the function that stops.
  whenReconnected(listener: () => void): Unlisten {
    this.reconnected.add(listener);
    return () => this.reconnected.delete(listener);
  }

  signIn(input: string): Promise<string | null> {
    const transport = getTransport();
    const resume = transport instanceof WebSocketTransport ? () => transport.resume() : async () => undefined;
    return signIn(input, { fetch: globalThis.fetch.bind(globalThis), resume });
  }
}

export const connectionStatus = new ConnectionStatus();
