// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { pageStyleNonce, PipeFeed, stderrText, terminalText, withStyleNonce } from './pipe-terminal';

describe('pipe terminal', () => {
  it('turns line ends into the terminal\'s and colours only the shown run\'s standard error', () => {
    expect(terminalText('a\nb\r\nc')).toBe('a\r\nb\r\nc');
    expect(stderrText({ run_id: 'r1', type: 'stderr', text: 'boom\n' }, 'r1')).toBe('\x1b[31mboom\x1b[0m\r\n');
    expect([
      stderrText({ run_id: 'r1', type: 'stdout', text: 'x' }, 'r1'),
      stderrText({ run_id: 'r2', type: 'stderr', text: 'x' }, 'r1'),
      stderrText({ run_id: 'r1', type: 'stderr', text: 'x' }, null),
      stderrText(null, 'r1')
    ]).toEqual([null, null, null, null]);
  });

  it('keeps the run\'s text for a view attached later or made again, until another run is shown', () => {
    const feed = new PipeFeed();
    feed.write('one ');
    feed.write('');
    const seen: string[] = [];
    const off = feed.attach((t) => seen.push(t));
    feed.write('two');
    off();
    feed.write('three');
    expect(seen).toEqual(['one ', 'two']);
    const again: string[] = [];
    feed.attach((t) => again.push(t));
    expect(again).toEqual(['one ', 'two', 'three']);
    feed.clear();
    const next: string[] = [];
    feed.attach((t) => next.push(t));
    expect(next).toEqual([]);
  });

  it('bounds what it keeps, dropping the oldest text', () => {
    const feed = new PipeFeed();
    const chunk = 'x'.repeat(400_000);
    for (let i = 0; i < 4; i++) feed.write(`${i}${chunk}`);
    const seen: string[] = [];
    feed.attach((t) => seen.push(t[0]));
    expect(seen).toEqual(['2', '3']);
  });

  it('gives the style elements made meanwhile the page\'s nonce, and only those', () => {
    const own = document.createElement('style');
    own.setAttribute('nonce', 'n123');
    document.head.appendChild(own);
    expect(pageStyleNonce(document)).toBe('n123');
    const made = withStyleNonce(document, 'n123', () => [document.createElement('style'), document.createElement('div')]);
    expect(made.map((el) => el.getAttribute('nonce'))).toEqual(['n123', null]);
    expect(document.createElement('style').getAttribute('nonce')).toBeNull();
    expect(Object.prototype.hasOwnProperty.call(document, 'createElement')).toBe(false);
    expect(withStyleNonce(document, null, () => document.createElement('style').getAttribute('nonce'))).toBeNull();
  });
});
