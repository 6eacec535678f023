import { describe, expect, it } from 'vitest';
import { readMcpStatus } from './control';

describe('the session\'s MCP servers', () => {
  it('reads a Codex reply by its sign-in state and answer, with its tool count', () => {
    const info = { name: 'srv', version: '1.0' };
    const reply = {
      data: [
        { name: 'signed-out', authStatus: 'notLoggedIn', serverInfo: null, tools: {} },
        // A sign-in that is missing outranks an answer.
        { name: 'signed-out-but-up', authStatus: 'notLoggedIn', serverInfo: info, tools: { a: {} } },
        { name: 'up', authStatus: 'unsupported', serverInfo: info, tools: { read: {}, write: {} } },
        { name: 'down', authStatus: 'bearerToken', serverInfo: null, tools: {} },
        { name: 'never-named', authStatus: 'oAuth', tools: {} }
      ],
      nextCursor: null
    };
    expect(readMcpStatus(reply)).toEqual([
      { name: 'signed-out', status: 'needs-auth', tools: 0 },
      { name: 'signed-out-but-up', status: 'needs-auth', tools: 1 },
      { name: 'up', status: 'connected', tools: 2 },
      { name: 'down', status: 'failed', tools: 0 },
      { name: 'never-named', status: 'failed', tools: 0 }
    ]);
  });

  it('takes the statuses as given when not every entry is a Codex one, and reads Claude\'s reply', () => {
    const mixed = { data: [{ name: 'a', authStatus: 'oAuth', serverInfo: {} }, { name: 'b', status: 'pending' }] };
    expect(readMcpStatus(mixed).map((s) => `${s.name}:${s.status}`)).toEqual(['a:unknown', 'b:pending']);
    const claude = {
      subtype: 'success',
      request_id: 'r1',
      response: { mcpServers: [{ name: 'echo', status: 'connected', scope: 'project', tools: [{ name: 'echo' }] }, { name: 'auth', status: 'needs-auth' }] }
    };
    expect(readMcpStatus(claude)).toEqual([
      { name: 'echo', status: 'connected', server_type: undefined, scope: 'project', error: undefined, tools: 1 },
      { name: 'auth', status: 'needs-auth', server_type: undefined, scope: undefined, error: undefined }
    ]);
    expect(readMcpStatus({ data: [] })).toEqual([]);
    expect(readMcpStatus(null)).toEqual([]);
  });
});
