import { describe, expect, it } from 'vitest';
import { errorText, isCommandMissing } from './errors';

describe('a command this side does not have', () => {
  it.each([
    [new Error('Command get_changelog not found'), true],
    [new Error('unknown method: get_changelog'), true],
    [new Error('desktop only'), true],
    ['unknown method: get_changelog', true],
    [new Error('unknown method: list_runs'), false],
    [new Error('Failed to fetch changelog: timeout'), false]
  ])('%s → %s', (error, missing) => {
    expect(isCommandMissing(error, 'get_changelog')).toBe(missing);
  });

  it('shows an error as its message', () => {
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText('plain')).toBe('plain');
  });
});
