import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FORCED_REFRESH_DELAY_MS, registerTeamListeners } from './listeners';

// A bridge whose registrations fail the first `failures[event]` times.
function bridge(failures: Record<string, number>) {
  const attempts: Record<string, number[]> = {};
  const removed: string[] = [];
  const listen = vi.fn(async (event: string) => {
    (attempts[event] ??= []).push(Date.now());
    if ((failures[event] ?? 0) >= attempts[event].length) throw new Error('bridge not ready');
    return () => void removed.push(event);
  });
  return { listen, attempts, removed };
}

const handlers = { 'team-update': () => undefined, 'task-update': () => undefined };

describe('the team watcher listeners', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it.each([
    // failures before success → the attempts' times (2 s, then 4 s apart); a third failure gives up
    [0, [0]],
    [1, [0, 2000]],
    [2, [0, 2000, 6000]],
    [5, [0, 2000, 6000]]
  ])('retries a registration that failed %i times', async (failures, times) => {
    const b = bridge({ 'task-update': failures });
    const refresh = vi.fn();
    registerTeamListeners({ listen: b.listen, handlers, refresh });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(b.attempts['task-update']).toEqual(times);
    expect(b.attempts['team-update']).toEqual([0]);
  });

  it('reloads the teams once per burst of registrations, 300 ms after each', async () => {
    const b = bridge({ 'task-update': 1 });
    const refresh = vi.fn();
    registerTeamListeners({ listen: b.listen, handlers, refresh });
    // Both first attempts settle together: their successes share one reload.
    await vi.advanceTimersByTimeAsync(FORCED_REFRESH_DELAY_MS - 1);
    expect(refresh).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(refresh).toHaveBeenCalledTimes(1);
    // The retried one succeeds at 2 s and asks for its own.
    await vi.advanceTimersByTimeAsync(2000 + FORCED_REFRESH_DELAY_MS);
    expect(refresh).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it('stops retrying and reloading once stopped, and removes what it registered', async () => {
    const b = bridge({ 'task-update': 1 });
    const refresh = vi.fn();
    const stop = registerTeamListeners({ listen: b.listen, handlers, refresh });
    await vi.advanceTimersByTimeAsync(1);
    stop();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(b.attempts['task-update']).toEqual([0]);
    expect(refresh).not.toHaveBeenCalled();
    expect(b.removed).toEqual(['team-update']);
  });

  it('removes a listener whose registration lands after the stop', async () => {
    let settle: (off: () => void) => void = () => undefined;
    const removed: string[] = [];
    const listen = vi.fn(() => new Promise<() => void>((resolve) => (settle = resolve)));
    const stop = registerTeamListeners({ listen, handlers: { 'team-update': () => undefined }, refresh: vi.fn() });
    stop();
    settle(() => void removed.push('team-update'));
    await vi.advanceTimersByTimeAsync(1);
    expect(removed).toEqual(['team-update']);
  });
});
