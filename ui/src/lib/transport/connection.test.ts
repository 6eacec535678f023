import { describe, expect, it, vi } from 'vitest';
import { afterDrop, afterRefusal, signIn, tokenOf } from './connection.svelte';

describe('signing in again in place', () => {
  it.each([
    ['a bare token', '  abc123 ', 'abc123'],
    ['a sign-in link', 'http://127.0.0.1:9476/login#token=abc123', 'abc123'],
    ['nothing', '   ', '']
  ])('takes the token of %s', (_name, input, token) => {
    expect(tokenOf(input)).toBe(token);
  });

  it.each([
    ['accepted', async () => new Response('{"ok":true}', { status: 200 }), null, 1],
    ['refused', async () => new Response('{"error":"invalid token"}', { status: 403 }), 'Invalid or expired token', 0],
    ['unreachable', async () => Promise.reject(new TypeError('Failed to fetch')), 'Connection error. Is the server running?', 0]
  ])('posts the token and reconnects only when %s', async (_name, answer, shown, resumes) => {
    const fetch = vi.fn(answer as unknown as typeof globalThis.fetch);
    const resume = vi.fn(async () => undefined);
    expect(await signIn('http://h/login#token=tok', { fetch, resume })).toBe(shown);
    expect(fetch).toHaveBeenCalledWith('/auth', expect.objectContaining({ method: 'POST', body: '{"token":"tok"}', credentials: 'same-origin' }));
    expect(resume).toHaveBeenCalledTimes(resumes);
  });
});

describe('a sign-in after a refusal', () => {
  it('reads the page again once the connection opens after being signed out, whatever came between', () => {
    const follow = (steps: Array<'connecting' | 'open' | 'retrying' | 'signed-out'>) => {
      let refused = false;
      return steps.map((next) => {
        const r = afterRefusal(refused, next);
        refused = r.refused;
        return r.signedInAgain;
      });
    };
    expect(follow(['open', 'retrying', 'open'])).toEqual([false, false, false]);
    expect(follow(['signed-out', 'connecting', 'open', 'retrying', 'open'])).toEqual([false, false, true, false, false]);
  });

  it('reads the server again each time the connection comes back, not at its first opening', () => {
    let dropped = false;
    const follow = (steps: Array<'connecting' | 'open' | 'retrying' | 'signed-out'>) =>
      steps.map((next) => {
        const r = afterDrop(dropped, next);
        dropped = r.dropped;
        return r.reopened;
      });
    expect(follow(['connecting', 'open', 'open'])).toEqual([false, false, false]);
    expect(follow(['retrying', 'connecting', 'open'])).toEqual([false, false, true]);
    expect(follow(['retrying', 'signed-out', 'connecting', 'open', 'retrying', 'open'])).toEqual([false, false, false, true, false, true]);
  });
});
