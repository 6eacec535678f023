import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { serverParams } from './server-params';
import { browserEnvironment, UPLOAD_THRESHOLD_CHARS, WebSocketTransport, type ConnectionState, type SocketLike, type WebSocketEnvironment } from './websocket';

// A socket whose server side the test plays: open it, drop it, push frames into it.
class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  onopen: SocketLike['onopen'] = null;
  onclose: SocketLike['onclose'] = null;
  onerror: SocketLike['onerror'] = null;
  onmessage: SocketLike['onmessage'] = null;
  constructor(readonly url: string) {}
  send(data: string): void {
    if (this.readyState !== 1) throw new Error('socket not open');
    this.sent.push(data);
  }
  close(code = 1005, reason = ''): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop(code = 1006, reason = ''): void {
    this.close(code, reason);
  }
  push(frame: unknown): void {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }
  frames(): Array<{ id: string; method: string; params: Record<string, unknown> }> {
    return this.sent.map((s) => JSON.parse(s));
  }
}

interface Harness {
  transport: WebSocketTransport;
  sockets: FakeSocket[];
  states: ConnectionState[];
  uploads: string[];
  failUpload(error: string): void;
  last(): FakeSocket;
}

// `signedIn` answers the transport's question whether the server still knows this browser.
function harness(protocol = 'http:', signedIn?: () => boolean | null): Harness {
  const sockets: FakeSocket[] = [];
  const uploads: string[] = [];
  let uploadFailure: string | null = null;
  const env: WebSocketEnvironment = {
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    location: { protocol, host: '127.0.0.1:4173' },
    checkSignedIn: signedIn ? async () => signedIn() : undefined,
    upload: async (content) => {
      if (uploadFailure !== null) throw new Error(uploadFailure);
      uploads.push(content);
      return `up-${uploads.length}`;
    }
  };
  const transport = new WebSocketTransport(env);
  const states: ConnectionState[] = [];
  transport.onConnectionChange((state) => states.push(state));
  const failUpload = (error: string) => {
    uploadFailure = error;
  };
  return { transport, sockets, states, uploads, failUpload, last: () => sockets[sockets.length - 1] };
}

// Lets pending promise continuations run.
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('command frames', () => {
  it('sends a command as a request with a req_N id and snake_case keys, and resolves with the reply', async () => {
    const h = harness();
    const reply = h.transport.invoke('get_bus_events_page', { id: 'r1', sinceSeq: 3, offset: 0 });
    expect(h.last().url).toBe('ws://127.0.0.1:4173/ws');
    h.last().open();
    await flush();
    expect(h.last().sent).toEqual([
      '{"id":"req_1","method":"get_bus_events_page","params":{"id":"r1","since_seq":3,"offset":0}}'
    ]);
    h.last().push({ id: 'req_1', result: { events: [] } });
    await expect(reply).resolves.toEqual({ events: [] });

    const second = h.transport.invoke('list_runs');
    await flush();
    expect(h.last().frames()[1]).toEqual({ id: 'req_2', method: 'list_runs', params: {} });
    h.last().push({ id: 'req_2', error: 'Run not found' });
    await expect(second).rejects.toThrow('Run not found');
  });

  it.each([
    ['get_run', { runId: 'a', beforeCursor: 5 }, { run_id: 'a', before_cursor: 5 }],
    ['save_config', { configJson: '{}' }, { config_json: '{}' }],
    ['add_mcp_server', { name: 'x', envVars: { API_TOKEN: 't', myVar: 1 } }, { name: 'x', env_vars: { API_TOKEN: 't', myVar: 1 } }],
    ['get_team_inbox', { teamName: 't', agentName: 'lead' }, { team_name: 't', member_name: 'lead' }],
    ['other_command', { agentName: 'lead' }, { agent_name: 'lead' }],
    ['update_user_settings', { patch: { uiZoom: 1.2 } }, { patch: { uiZoom: 1.2 } }]
  ])('%s renames %j to %j', (command, args, expected) => {
    expect(serverParams(command, args)).toEqual(expected);
  });

  it('sends large attachments ahead through the upload and names them in the message', async () => {
    const h = harness();
    const big = 'A'.repeat(UPLOAD_THRESHOLD_CHARS + 4);
    const small = { content_base64: 'aGk=', media_type: 'text/plain', filename: 'a.txt' };
    void h.transport.invoke('send_session_message', {
      runId: 'r1',
      message: 'read these',
      attachments: [small, { content_base64: big, media_type: 'application/pdf', filename: 'big.pdf' }]
    });
    await flush();
    h.last().open();
    await flush();
    expect(h.uploads).toEqual([big]);
    const frame = h.last().frames()[0];
    expect(frame.params.attachments).toEqual([
      small,
      { media_type: 'application/pdf', filename: 'big.pdf', upload_id: 'up-1' }
    ]);
    expect(h.last().sent[0].length).toBeLessThan(1000);
  });

  it('sends a large file saved for a later message ahead through the upload', async () => {
    const h = harness();
    const big = 'B'.repeat(UPLOAD_THRESHOLD_CHARS + 1);
    void h.transport.invoke('save_temp_attachment', { name: 'big.pdf', contentBase64: big });
    await flush();
    h.last().open();
    await flush();
    expect(h.uploads).toEqual([big]);
    expect(h.last().frames()[0].params).toEqual({ name: 'big.pdf', upload_id: 'up-1' });
  });

  it('sends nothing when an upload fails, and fails the call with the upload\'s error', async () => {
    const h = harness();
    h.failUpload('The file could not be sent: Upload refused');
    const big = 'C'.repeat(UPLOAD_THRESHOLD_CHARS + 1);
    const call = h.transport.invoke('send_session_message', {
      runId: 'r1',
      message: 'read it',
      attachments: [{ content_base64: big, media_type: 'image/png', filename: 'a.png' }]
    });
    await expect(call).rejects.toThrow('The file could not be sent: Upload refused');
    expect(h.sockets.flatMap((s) => s.sent)).toEqual([]);
  });

  it.each([
    [200, '{"upload_id":"u-9"}', null],
    [413, 'Failed to buffer the request body: length limit exceeded', 'The file could not be sent: Failed to buffer the request body: length limit exceeded'],
    [507, '{"error":"Upload refused: 9 bytes of uploads already wait for their messages"}', 'The file could not be sent: Upload refused: 9 bytes of uploads already wait for their messages'],
    [401, '{"error":"not signed in"}', 'The file could not be sent: not signed in'],
    [502, '', 'The file could not be sent: HTTP 502']
  ])('an upload answered %i with %j gives its id or the error %j', async (status, body, error) => {
    vi.stubGlobal('fetch', async () => new Response(body, { status }));
    try {
      const upload = browserEnvironment().upload('aGk=');
      if (error === null) await expect(upload).resolves.toBe('u-9');
      else await expect(upload).rejects.toThrow(error);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('connects with wss: from a page served over https', () => {
    const h = harness('https:');
    void h.transport.invoke('list_runs').catch(() => undefined);
    expect(h.last().url).toBe('wss://127.0.0.1:4173/ws');
  });
});

describe('connection life', () => {
  it('on close 4401 fails pending calls and waits, signed out, for a new sign-in; then resubscribes', async () => {
    const h = harness();
    const sub = h.transport.subscribeRun('r1', 0, 'live');
    h.last().open();
    await flush();
    h.last().push({ id: 'req_1', result: null });
    await sub;
    h.last().push({ event: 'bus-event', run_id: 'r1', seq: 7, payload: {} });
    const call = h.transport.invoke('list_runs');
    await flush();
    h.last().drop(4401, 'token_rotated');
    await expect(call).rejects.toThrow('WebSocket closed (code 4401)');
    expect(h.states).toEqual(['open', 'signed-out']);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.sockets).toHaveLength(1);

    const resumed = h.transport.resume();
    h.last().open();
    await resumed;
    await flush();
    expect(h.sockets).toHaveLength(2);
    expect(h.states.slice(2)).toEqual(['connecting', 'open']);
    expect(h.last().frames().map((f) => f.params)).toEqual([{ run_id: 'r1', last_seq: 7 }]);
  });

  it('waits for a stopping server to come back, and asks for a sign-in when the new one refuses the session', async () => {
    let signedIn: boolean | null = null;
    const h = harness('http:', () => signedIn);
    void h.transport.listen('bus-event', () => undefined);
    h.last().open();
    h.last().drop(4401, 'server_stopped');
    expect(h.states).toEqual(['open', 'retrying']);
    // Down: every attempt fails, and the server cannot be asked.
    await vi.advanceTimersByTimeAsync(1000);
    h.last().drop();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.sockets).toHaveLength(3);
    expect(h.states.at(-1)).toBe('retrying');
    // Up again, without this browser's session: the upgrade is refused and the page is sent to sign in.
    signedIn = false;
    h.last().drop();
    await flush();
    expect(h.states.at(-1)).toBe('signed-out');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.sockets).toHaveLength(3);
  });

  it('reconnects a dropped socket after 1 s, then 2 s, and starts again at 1 s after an open', async () => {
    const h = harness();
    void h.transport.listen('bus-event', () => undefined);
    h.last().open();
    h.last().drop();

    await vi.advanceTimersByTimeAsync(999);
    expect(h.sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.sockets).toHaveLength(2);

    h.last().drop(); // refused before it opened
    await vi.advanceTimersByTimeAsync(1999);
    expect(h.sockets).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.sockets).toHaveLength(3);

    h.last().open();
    h.last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.sockets).toHaveLength(4);
  });

  it('gives up on a socket that never opens after 10 s and backs off up to 30 s', async () => {
    const h = harness();
    const call = h.transport.invoke('list_runs');
    const failure = expect(call).rejects.toThrow('WebSocket connection timeout');
    await vi.advanceTimersByTimeAsync(10_000);
    await failure;
    // Each further attempt also times out after 10 s; the waits between them double up to 30 s.
    const starts: number[] = [];
    let count = h.sockets.length;
    for (let elapsed = 0; elapsed < 200_000; elapsed += 500) {
      await vi.advanceTimersByTimeAsync(500);
      if (h.sockets.length !== count) {
        count = h.sockets.length;
        starts.push(elapsed + 500);
      }
    }
    const gaps = starts.map((t, i) => t - (i === 0 ? 0 : starts[i - 1] + 10_000));
    expect(gaps.slice(0, 7)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  });

  it('rejects a command when the socket closes before the reply', async () => {
    const h = harness();
    const call = h.transport.invoke('list_runs');
    h.last().open();
    await flush();
    h.last().drop(1001);
    await expect(call).rejects.toThrow('WebSocket closed (code 1001)');
  });
});

describe('events', () => {
  it('gives a bus event its seq as _seq and keeps the highest seq per run', async () => {
    const h = harness();
    const seen: unknown[] = [];
    await h.transport.listen('bus-event', (p) => seen.push(p));
    h.last().open();
    h.last().push({ event: 'bus-event', run_id: 'r1', seq: 42, payload: { type: 'text', text: 'hi' } });
    h.last().push({ event: 'bus-event', run_id: 'r1', seq: 7, payload: { type: 'text', text: 'old' } });
    expect(seen[0]).toEqual({ type: 'text', text: 'hi', _seq: 42 });
    expect(h.transport.lastSeqOf('r1')).toBe(42);
  });

  it('keeps calling the other listeners when one throws, and ignores frames that are not JSON', async () => {
    const h = harness();
    const seen: unknown[] = [];
    await h.transport.listen('qrl:status-changed', () => {
      throw new Error('boom');
    });
    const unlisten = await h.transport.listen('qrl:status-changed', (p) => seen.push(p));
    h.last().open();
    h.last().push('not json {');
    h.last().push({ event: 'qrl:status-changed', payload: { running: 1 } });
    unlisten();
    h.last().push({ event: 'qrl:status-changed', payload: { running: 2 } });
    expect(seen).toEqual([{ running: 1 }]);
  });
});

describe('run subscriptions', () => {
  function subscribeFrames(s: FakeSocket) {
    return s.frames().filter((f) => f.method === '_subscribe');
  }

  it('subscribes again after a reconnect from the highest seq seen', async () => {
    const h = harness();
    const sub = h.transport.subscribeRun('r1', 3);
    h.last().open();
    await flush();
    expect(subscribeFrames(h.last())).toEqual([{ id: 'req_1', method: '_subscribe', params: { run_id: 'r1', last_seq: 3 } }]);
    h.last().push({ id: 'req_1', result: null });
    await sub;
    h.last().push({ event: 'bus-event', run_id: 'r1', seq: 9, payload: {} });

    h.last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    h.last().open();
    await flush();
    expect(subscribeFrames(h.last()).map((f) => f.params)).toEqual([{ run_id: 'r1', last_seq: 9 }]);
  });

  it('a full reload suspends the run: reconnects leave it alone until it is subscribed again', async () => {
    const h = harness();
    const reloads: unknown[] = [];
    await h.transport.listen('_full_reload', (p) => reloads.push(p));
    const sub = h.transport.subscribeRun('r1', 0, 'live');
    h.last().open();
    await flush();
    h.last().push({ id: 'req_1', result: null });
    await sub;
    h.last().push({ event: '_full_reload', run_id: 'r1' });
    h.last().push({ event: '_full_reload' });
    expect(reloads).toEqual([{ run_id: 'r1' }]);

    h.last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    h.last().open();
    await flush();
    expect(subscribeFrames(h.last())).toEqual([]);
    void h.transport.subscribeRun('r1', 5).catch(() => undefined);
    await flush();
    expect(subscribeFrames(h.last()).map((f) => f.params)).toEqual([{ run_id: 'r1', last_seq: 5 }]);
  });

  it('sends only the newest of two quick subscriptions of one run', async () => {
    const h = harness();
    const first = h.transport.subscribeRun('r1', 1);
    const second = h.transport.subscribeRun('r1', 4);
    h.last().open();
    await expect(first).rejects.toThrow('WebSocket subscription cancelled: r1');
    await flush();
    expect(subscribeFrames(h.last()).map((f) => f.params)).toEqual([{ run_id: 'r1', last_seq: 4 }]);
    h.last().push({ id: h.last().frames()[0].id, result: null });
    await expect(second).resolves.toBeUndefined();
  });

  it('waits for the older request of a run before sending a newer epoch', async () => {
    const h = harness();
    const first = h.transport.subscribeRun('r1', 1);
    h.last().open();
    await flush();
    const second = h.transport.subscribeRun('r1', 2);
    await flush();
    expect(subscribeFrames(h.last())).toHaveLength(1);
    h.last().push({ id: 'req_1', result: null });
    await expect(first).rejects.toThrow('WebSocket subscription cancelled: r1');
    await flush();
    expect(subscribeFrames(h.last()).map((f) => f.params)).toEqual([
      { run_id: 'r1', last_seq: 1 },
      { run_id: 'r1', last_seq: 2 }
    ]);
    h.last().push({ id: 'req_2', result: null });
    await expect(second).resolves.toBeUndefined();
  });

  it('a history subscription that times out is suspended; unsubscribing sends _unsubscribe', async () => {
    const h = harness();
    const sub = h.transport.subscribeRun('r2');
    const failure = expect(sub).rejects.toThrow('WebSocket request timed out: _subscribe');
    h.last().open();
    await vi.advanceTimersByTimeAsync(15_000);
    await failure;
    // The failed confirmation closes the socket; the reconnect must not resubscribe a suspended run.
    await vi.advanceTimersByTimeAsync(1000);
    h.last().open();
    await flush();
    expect(subscribeFrames(h.last())).toEqual([]);

    h.transport.unsubscribeRun('r2');
    expect(h.last().frames().at(-1)).toMatchObject({ method: '_unsubscribe', params: { run_id: 'r2' } });
  });
});
