import { describe, expect, it } from 'vitest';
import { contentBytes, contentText, cutOutput, previewText } from './history-content';

describe('cut history contents', () => {
  const cut = { preview: '"line one\\nline tw', truncated: true, contentId: 'a'.repeat(64), byteLength: 300000, encoding: 'json' };

  it('finds the cut output only', () => {
    expect(cutOutput(cut)).toBe(cut);
    expect(cutOutput({ ...cut, truncated: false })).toBeNull();
    expect(cutOutput({ preview: 'x', truncated: true })).toBeNull();
    expect(cutOutput(null)).toBeNull();
    expect(contentBytes(cut)).toBe(300000);
  });

  it.each([
    ['a cut JSON string loses its quoting', cut, 'line one\nline tw'],
    ['a half escape at the cut is dropped', { ...cut, preview: '"tab\\' }, 'tab'],
    ['a half unicode escape at the cut is dropped', { ...cut, preview: '"snow \\u26' }, 'snow '],
    ['a cut JSON object stays as stored', { ...cut, preview: '{"a":[1,2' }, '{"a":[1,2'],
    ['a text content is its preview', { ...cut, encoding: 'text', preview: '"quoted' }, '"quoted']
  ])('%s', (_name, content, shown) => {
    expect(previewText(content)).toBe(shown);
  });

  it('decodes a whole JSON content like a whole output', () => {
    expect(contentText(cut, '"all\\nof it"')).toBe('all\nof it');
    expect(contentText(cut, '{"a":1}')).toBe('{\n  "a": 1\n}');
    expect(contentText({ ...cut, encoding: 'text' }, '"kept"')).toBe('"kept"');
    expect(contentText(cut, 'not json')).toBe('not json');
  });
});
