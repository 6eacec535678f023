import { describe, expect, it, vi } from 'vitest';
import { signIn, tokenOf } from './connection.svelte';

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
