import { describe, expect, it } from 'vitest';
import { errorText, failureReason, isCommandMissing } from './errors';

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

describe('failure reasons', () => {
  it.each([
    [new Error('Search request failed: connection refused'), 'connection refused'],
    ['Error: Search request failed: timed out', 'timed out'],
    [new Error('Run abc not found'), 'Run abc not found'],
    ['history page task failed: boom', 'boom']
  ])('%s reads %s after the page says what failed', (error, reason) => expect(failureReason(error)).toBe(reason));
});
