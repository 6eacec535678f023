import { describe, expect, it } from 'vitest';
import { nextTheme, themeClasses } from './theme.svelte';

describe('themes', () => {
  it.each([
    ['dark', false, { dark: true, highContrast: false }],
    ['light', true, { dark: false, highContrast: false }],
    ['system', true, { dark: true, highContrast: false }],
    ['system', false, { dark: false, highContrast: false }],
    ['high-contrast', true, { dark: false, highContrast: true }]
  ] as const)('%s with a dark system preference %s gives %j', (theme, systemDark, classes) => {
    expect(themeClasses(theme, systemDark)).toEqual(classes);
  });

  it('cycle dark, light, high contrast, system', () => {
    expect(['dark', 'light', 'high-contrast', 'system'].map((t) => nextTheme(t as never))).toEqual(['light', 'high-contrast', 'system', 'dark']);
  });
});
