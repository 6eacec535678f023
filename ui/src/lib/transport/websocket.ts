// The transport in a browser: JSON frames over the web server's WebSocket at "/ws", with reconnection
// and per-run subscriptions that resume from the last event seen, so no stored event is lost or
// delivered twice across a dropped connection.
import { log } from '$lib/debug/log';
import { t } from '$lib/i18n/index.svelte';
import { serverParams } from './server-params';
import type { EventHandler, SubscribeMode, Transport, Unlisten } from './types';

const CONNECTING = 0;
const OPEN = 1;

export const CONNECT_TIMEOUT_MS = 10_000;
export const REQUEST_TIMEOUT_MS = 15_000;
export const FIRST_RECONNECT_DELAY_MS = 1_000;
export const MAX_RECONNECT_DELAY_MS = 30_000;
// The server's close code for a session cookie or access token that is no longer valid, and the reason
// it gives when it closes because it is stopping (a restart: the page waits for it to come back).
export const UNAUTHORIZED_CLOSE_CODE = 4401;
export const SERVER_STOPPED_REASON = 'server_stopped';

// Where the connection stands, for the page to show: open; trying again after a loss; or refused until
// the user signs in again (the server's token changed, or it forgot this browser's session).
export type ConnectionState = 'connecting' | 'open' | 'retrying' | 'signed-out';

export interface SocketLike {
  readonly readyState: number;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: { code: number; reason?: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

// Base64 longer than this (a message's attachment, or a file saved for a later message) goes ahead
// through the server's upload, so that the message itself stays far below the WebSocket's message limit.
export const UPLOAD_THRESHOLD_CHARS = 1024 * 1024;

export interface WebSocketEnvironment {
  createSocket(url: string): SocketLike;
  location: { protocol: string; host: string };
  // Whether the server still knows this browser's session: false when it sends it to sign in, null when
  // it cannot be asked (it is down).
  checkSignedIn?(): Promise<boolean | null>;
  // Sends a file's Base64 to the server ahead of the message that uses it; resolves to its upload id.
  upload(contentBase64: string): Promise<string>;
}

function isLarge(attachment: unknown): boolean {
  const text = (attachment as { content_base64?: unknown } | null)?.content_base64;
  return typeof text === 'string' && text.length > UPLOAD_THRESHOLD_CHARS;
}

function hasLargeContent(params: Record<string, unknown>): boolean {
  return isLarge(params) || (Array.isArray(params.attachments) && params.attachments.some(isLarge));
}

// The upload's answer: its id, or an error naming why the file did not go (the server's own words, in
// JSON or as plain text).
async function uploadThroughServer(contentBase64: string): Promise<string> {
  const res = await fetch('/upload', {
    method: 'POST',
    body: contentBase64,
    headers: { 'Content-Type': 'text/plain' },
    credentials: 'same-origin'
  });
  const text = await res.text().catch(() => '');
  let body: { upload_id?: unknown; error?: unknown } | null = null;
  try {
    body = JSON.parse(text) as { upload_id?: unknown; error?: unknown };
  } catch {
    body = null;
  }
  if (res.ok && typeof body?.upload_id === 'string') return body.upload_id;
  const reason = typeof body?.error === 'string' ? body.error : text.trim() || `HTTP ${res.status}`;
  throw new Error(t('transport_uploadFailed', { reason }));
}

export function browserEnvironment(): WebSocketEnvironment {
  return {
    createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    location: globalThis.location,
    upload: uploadThroughServer,
    checkSignedIn: async () => {
      try {
        // Every page but the sign-in ones sends a browser without a valid session to "/login".
        const res = await fetch('/', { method: 'HEAD', redirect: 'manual', credentials: 'same-origin', cache: 'no-store' });
        return res.type !== 'opaqueredirect' && !(res.status >= 300 && res.status < 400);
      } catch {
        return null;
      }
    }
  };
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: Error): void;
}

interface Attempt {
  epoch: number;
  promise: Promise<void>;
}

const TAG = 'transport';

export class WebSocketTransport implements Transport {
  private ws: SocketLike | null = null;
  private connectPromise: Promise<void> | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectDelay = FIRST_RECONNECT_DELAY_MS;
  private shouldReconnect = true;
  private reqId = 0;
  private readonly pending = new Map<string, Pending>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private connection: ConnectionState = 'connecting';
  private readonly connectionHandlers = new Set<(state: ConnectionState) => void>();

  private readonly lastSeq = new Map<string, number>();
  private readonly subscribedRuns = new Set<string>();
  private readonly needsResubscribe = new Set<string>();
  private readonly suspendedRuns = new Set<string>();
  private readonly liveRecoveryRuns = new Set<string>();
  private readonly subscriptionEpochs = new Map<string, number>();
  private readonly subscriptionAttempts = new Map<string, Attempt>();

  constructor(private readonly env: WebSocketEnvironment = browserEnvironment()) {}

  isDesktop(): boolean {
    return false;
  }

  connectionState(): ConnectionState {
    return this.connection;
  }

  // Calls `handler` with every change of the connection's state; returns the unlisten function.
  onConnectionChange(handler: (state: ConnectionState) => void): Unlisten {
    this.connectionHandlers.add(handler);
    return () => this.connectionHandlers.delete(handler);
  }

  // Connects again after the user signed in anew; subscriptions resume from the last event seen.
  resume(): Promise<void> {
    this.shouldReconnect = true;
    this.reconnectDelay = FIRST_RECONNECT_DELAY_MS;
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.setConnection('connecting');
    return this.ensureConnected();
  }

  private setConnection(state: ConnectionState): void {
    if (this.connection === state) return;
    this.connection = state;
    log.debug(TAG, 'ws.connection', state);
    for (const handler of [...this.connectionHandlers]) {
      try {
        handler(state);
      } catch (err) {
        log.warn(TAG, 'ws.handlerError', 'connection', err);
      }
    }
  }

  // Stops reconnecting until the user signs in again.
  private signedOut(): void {
    this.shouldReconnect = false;
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.setConnection('signed-out');
  }

  // After an attempt that failed: a server that answers but no longer knows this browser wants a new
  // sign-in; otherwise try again later.
  private async afterFailedAttempt(): Promise<void> {
    if (!this.shouldReconnect) return;
    this.setConnection('retrying');
    const signedIn = this.env.checkSignedIn ? await this.env.checkSignedIn().catch(() => null) : null;
    if (!this.shouldReconnect || this.connection !== 'retrying') return;
    if (signedIn === false) this.signedOut();
    else this.scheduleReconnect();
  }

  // The highest event sequence number seen for a run.
  lastSeqOf(runId: string): number | undefined {
    return this.lastSeq.get(runId);
  }

  async invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
    let params = serverParams(command, args);
    if (hasLargeContent(params)) params = await this.withLargeContentUploaded(params);
    await this.ensureConnected();
    const id = this.nextId();
    log.debug(TAG, 'ws.invoke', command, id);
    return new Promise<T>((resolve, reject) => {
      const ws = this.ws;
      if (!ws || ws.readyState !== OPEN) {
        reject(new Error('WebSocket not connected'));
        return;
      }
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.sendFrame(ws, { id, method: command, params }, id);
    });
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    let handlers = this.listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      this.listeners.set(event, handlers);
    }
    handlers.add(handler);
    this.ensureConnected().catch((err) => log.debug(TAG, 'ws.listenConnectFailed', event, err));
    const set = handlers;
    return () => {
      set.delete(handler);
      if (set.size === 0 && this.listeners.get(event) === set) this.listeners.delete(event);
    };
  }

  async subscribeRun(runId: string, lastSeq = 0, mode: SubscribeMode = 'history'): Promise<void> {
    const effective = Math.max(this.lastSeq.get(runId) ?? 0, lastSeq);
    const epoch = (this.subscriptionEpochs.get(runId) ?? 0) + 1;
    this.subscriptionEpochs.set(runId, epoch);
    this.subscribedRuns.add(runId);
    this.lastSeq.set(runId, effective);
    if (mode === 'live') this.liveRecoveryRuns.add(runId);
    else this.liveRecoveryRuns.delete(runId);
    this.suspendedRuns.delete(runId);
    this.needsResubscribe.delete(runId);
    log.debug(TAG, 'ws.subscribe', runId, effective, mode, epoch);
    try {
      await this.ensureConnected();
      if (!this.isCurrent(runId, epoch)) throw cancelled(runId);
      await this.confirmSubscription(runId, effective, epoch);
    } catch (err) {
      if (this.isCurrent(runId, epoch)) {
        if (mode === 'live') this.needsResubscribe.add(runId);
        else this.suspendedRuns.add(runId);
      }
      throw err;
    }
  }

  unsubscribeRun(runId: string): void {
    this.subscriptionEpochs.set(runId, (this.subscriptionEpochs.get(runId) ?? 0) + 1);
    this.subscribedRuns.delete(runId);
    this.needsResubscribe.delete(runId);
    this.suspendedRuns.delete(runId);
    this.liveRecoveryRuns.delete(runId);
    this.lastSeq.delete(runId);
    this.subscriptionAttempts.delete(runId);
    const ws = this.ws;
    if (!ws || ws.readyState !== OPEN) return;
    this.sendFrame(ws, { id: this.nextId(), method: '_unsubscribe', params: { run_id: runId } }, null);
  }

  // Content too large to travel inside a message is sent ahead; the message names its upload. Nothing is
  // sent when an upload fails: the call fails with the upload's error.
  private async withLargeContentUploaded(params: Record<string, unknown>): Promise<Record<string, unknown>> {
    const uploaded = async (item: unknown): Promise<unknown> => {
      if (!isLarge(item)) return item;
      const { content_base64, ...rest } = item as { content_base64: string } & Record<string, unknown>;
      return { ...rest, upload_id: await this.env.upload(content_base64) };
    };
    const out = (await uploaded(params)) as Record<string, unknown>;
    if (!Array.isArray(out.attachments)) return out;
    return { ...out, attachments: await Promise.all(out.attachments.map(uploaded)) };
  }

  private nextId(): string {
    this.reqId += 1;
    return `req_${this.reqId}`;
  }

  private isCurrent(runId: string, epoch: number): boolean {
    return this.subscriptionEpochs.get(runId) === epoch && this.subscribedRuns.has(runId);
  }

  // Sends a frame; a failed send fails the request it belongs to (if tracked) and closes the socket,
  // which leads to a fresh connection.
  private sendFrame(ws: SocketLike, frame: object, trackedId: string | null): void {
    try {
      ws.send(JSON.stringify(frame));
    } catch (err) {
      log.warn(TAG, 'ws.sendFailed', err);
      if (trackedId !== null) {
        const entry = this.pending.get(trackedId);
        this.pending.delete(trackedId);
        entry?.reject(err instanceof Error ? err : new Error(String(err)));
      }
      ws.close();
    }
  }

  // Sends a request that fails after REQUEST_TIMEOUT_MS; it does not wait for a connection.
  private request(method: string, params: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const ws = this.ws;
      if (!ws || ws.readyState !== OPEN) {
        reject(new Error('WebSocket not connected'));
        return;
      }
      const id = this.nextId();
      const timer = setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(`WebSocket request timed out: ${method}`));
      }, REQUEST_TIMEOUT_MS);
      this.pending.set(id, {
        resolve: (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        reject: (err) => {
          clearTimeout(timer);
          reject(err);
        }
      });
      this.sendFrame(ws, { id, method, params }, id);
    });
  }

  private confirmSubscription(runId: string, lastSeq: number, epoch: number): Promise<void> {
    const inFlight = this.subscriptionAttempts.get(runId);
    if (inFlight && inFlight.epoch === epoch) return inFlight.promise;
    // An older epoch's request still in flight ends (or is voided) before this one is sent.
    const previous = inFlight?.promise;
    const promise = (async () => {
      if (previous) await previous.catch(() => undefined);
      if (!this.isCurrent(runId, epoch)) throw cancelled(runId);
      try {
        await this.request('_subscribe', { run_id: runId, last_seq: lastSeq });
      } catch (err) {
        if (this.isCurrent(runId, epoch)) {
          this.needsResubscribe.add(runId);
          this.ws?.close();
        }
        throw err;
      }
      if (!this.isCurrent(runId, epoch)) throw cancelled(runId);
      this.needsResubscribe.delete(runId);
    })();
    const attempt = { epoch, promise };
    this.subscriptionAttempts.set(runId, attempt);
    const clear = () => {
      if (this.subscriptionAttempts.get(runId) === attempt) this.subscriptionAttempts.delete(runId);
    };
    promise.then(clear, clear);
    return promise;
  }

  private resubscribeAll(): void {
    for (const runId of [...this.needsResubscribe]) {
      if (!this.subscribedRuns.has(runId) || this.suspendedRuns.has(runId)) {
        this.needsResubscribe.delete(runId);
        continue;
      }
      const epoch = this.subscriptionEpochs.get(runId);
      if (epoch === undefined) continue;
      log.debug(TAG, 'ws.resubscribe', runId, this.lastSeq.get(runId) ?? 0);
      this.confirmSubscription(runId, this.lastSeq.get(runId) ?? 0, epoch).catch((err) =>
        log.debug(TAG, 'ws.resubscribeFailed', runId, err)
      );
    }
  }

  private async ensureConnected(): Promise<void> {
    if (this.ws && this.ws.readyState === OPEN) return;
    await this.connect();
  }

  private connect(): Promise<void> {
    if (this.connectPromise) return this.connectPromise;
    const scheme = this.env.location.protocol === 'https:' ? 'wss:' : 'ws:';
    const url = `${scheme}//${this.env.location.host}/ws`;
    log.debug(TAG, 'ws.connecting', url);

    const attempt = new Promise<void>((resolve, reject) => {
      let settled = false;
      const ws = this.env.createSocket(url);
      this.ws = ws;
      const settle = (error?: Error) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (error) reject(error);
        else resolve();
      };
      const timer = setTimeout(() => {
        if (this.ws === ws && ws.readyState === CONNECTING) {
          settle(new Error('WebSocket connection timeout'));
          ws.close();
        }
      }, CONNECT_TIMEOUT_MS);

      ws.onopen = () => {
        if (this.ws !== ws) {
          ws.close();
          settle(new Error('WebSocket connection superseded'));
          return;
        }
        log.debug(TAG, 'ws.open');
        this.reconnectDelay = FIRST_RECONNECT_DELAY_MS;
        this.setConnection('open');
        settle();
        this.resubscribeAll();
      };
      ws.onerror = (event) => log.debug(TAG, 'ws.error', event);
      ws.onmessage = (event) => this.handleMessage(event.data);
      ws.onclose = (event) => {
        const code = event.code;
        settle(new Error(`WebSocket closed before connection opened (code ${code})`));
        if (this.ws !== ws) return;
        log.debug(TAG, 'ws.closed', code);
        this.ws = null;
        for (const runId of this.subscribedRuns) {
          if (!this.suspendedRuns.has(runId)) this.needsResubscribe.add(runId);
        }
        const waiting = [...this.pending.values()];
        this.pending.clear();
        for (const entry of waiting) entry.reject(new Error(`WebSocket closed (code ${code})`));
        // The page stays, with its conversation and draft: a stopping server is waited for, a refused
        // session is signed in again in place.
        if (code === UNAUTHORIZED_CLOSE_CODE && event.reason !== SERVER_STOPPED_REASON) {
          this.signedOut();
          return;
        }
        if (this.shouldReconnect) this.setConnection('retrying');
        this.scheduleReconnect();
      };
    });

    this.connectPromise = attempt;
    const done = () => {
      if (this.connectPromise === attempt) this.connectPromise = null;
    };
    attempt.then(done, (err) => {
      done();
      log.warn(TAG, 'ws.connectFailed', err);
      void this.afterFailedAttempt();
    });
    return attempt;
  }

  private scheduleReconnect(): void {
    if (!this.shouldReconnect || this.reconnectTimer !== null) return;
    const delay = Math.min(this.reconnectDelay, MAX_RECONNECT_DELAY_MS);
    log.debug(TAG, 'ws.reconnecting', delay);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.reconnectDelay = Math.min(this.reconnectDelay * 2, MAX_RECONNECT_DELAY_MS);
      // A failed attempt goes on through `afterFailedAttempt`.
      this.ensureConnected().catch(() => undefined);
    }, delay);
  }

  private handleMessage(data: unknown): void {
    const text = typeof data === 'string' ? data : String(data);
    let frame: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(text);
      if (parsed === null || typeof parsed !== 'object') return;
      frame = parsed as Record<string, unknown>;
    } catch {
      log.warn(TAG, 'ws.badFrame', text.slice(0, 200));
      return;
    }

    if (typeof frame.id === 'string' && this.pending.has(frame.id)) {
      const entry = this.pending.get(frame.id) as Pending;
      this.pending.delete(frame.id);
      if (frame.error) entry.reject(new Error(String(frame.error)));
      else entry.resolve(frame.result);
      return;
    }
    if (typeof frame.event !== 'string') return;

    if (frame.event === '_full_reload') {
      const runId = frame.run_id;
      if (typeof runId !== 'string') return;
      this.lastSeq.delete(runId);
      this.needsResubscribe.delete(runId);
      this.liveRecoveryRuns.delete(runId);
      this.suspendedRuns.add(runId);
      this.dispatch('_full_reload', { run_id: runId });
      return;
    }

    const seq = frame.seq;
    if (typeof seq === 'number' && typeof frame.run_id === 'string') {
      if (seq > (this.lastSeq.get(frame.run_id) ?? -Infinity)) this.lastSeq.set(frame.run_id, seq);
    }
    let payload = frame.payload;
    if (frame.event === 'bus-event' && typeof seq === 'number' && isObject(payload)) {
      payload = { ...payload, _seq: seq };
    }
    this.dispatch(frame.event, payload);
  }

  private dispatch(event: string, payload: unknown): void {
    const handlers = this.listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (err) {
        log.warn(TAG, 'ws.handlerError', event, err);
      }
    }
  }
}

function cancelled(runId: string): Error {
  return new Error(`WebSocket subscription cancelled: ${runId}`);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}
