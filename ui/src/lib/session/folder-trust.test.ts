import { describe, expect, it, vi } from 'vitest';
import { Cancelled } from './cancel';
import { folderTrustAsk, folderTrustKindKey, withFolderTrust, type FolderTrustAnswer } from './folder-trust';

const reply = {
  folderTrust: {
    agent: 'claude',
    folder: '/p',
    canTrust: true,
    files: ['/p/.claude/settings.json'],
    programs: [{ kind: 'hook', name: 'SessionStart', detail: 'touch x', file: '/p/.claude/settings.json' }],
    permissions: [],
    addresses: [],
    environment: []
  }
};

// A start that asks `asks` times, then starts (null, as the native side answers a start that went ahead).
function starts(asks: number) {
  let calls = 0;
  return vi.fn(async () => (calls++ < asks ? reply : null));
}

describe('the question about a folder', () => {
  it('is read from a start reply, and only from one that asks', () => {
    expect(folderTrustAsk(null)).toBeNull();
    expect(folderTrustAsk(true)).toBeNull();
    expect(folderTrustAsk({ other: 1 })).toBeNull();
    const ask = folderTrustAsk(reply);
    expect(ask?.folder).toBe('/p');
    expect(ask?.programs[0].detail).toBe('touch x');
    expect(folderTrustAsk({ folderTrust: { folder: '/h', canTrust: false } })?.canTrust).toBe(false);
    expect(folderTrustKindKey('mcp_server')).toBe('folderTrust_kind_mcp_server');
    expect(folderTrustKindKey('<b>')).toBe('folderTrust_kind_other');
  });

  it.each<[FolderTrustAnswer, boolean]>([
    ['trust', true],
    ['decline', false]
  ])('answered "%s", is stored and the start made again', async (choice, trusted) => {
    const start = starts(1);
    const answer = vi.fn(async () => undefined);
    const ask = vi.fn(async () => choice);
    await expect(withFolderTrust(start, ask, answer)).resolves.toBeNull();
    expect(ask).toHaveBeenCalledTimes(1);
    expect(answer).toHaveBeenCalledWith(trusted);
    expect(start).toHaveBeenCalledTimes(2);
  });

  it('is not put when the start went ahead, and a start left unanswered is cancelled', async () => {
    const ask = vi.fn(async (): Promise<FolderTrustAnswer> => 'cancel');
    const answer = vi.fn(async () => undefined);
    await expect(withFolderTrust(starts(0), ask, answer)).resolves.toBeNull();
    expect(ask).not.toHaveBeenCalled();
    await expect(withFolderTrust(starts(1), ask, answer)).rejects.toBeInstanceOf(Cancelled);
    expect(answer).not.toHaveBeenCalled();
  });

  it('fails rather than asking twice for one start', async () => {
    await expect(withFolderTrust(starts(2), async () => 'trust' as const, async () => undefined)).rejects.toThrow();
  });
});
