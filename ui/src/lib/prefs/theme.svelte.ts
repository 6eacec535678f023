// The theme: dark (the default), light, high contrast, or following the system; kept in "qrl:theme"
// and shown through classes on the document root ("dark", "theme-high-contrast", "scheme-…"), the same
// ones the page's start script sets before the interface loads.
import { getPref, prefs, setPref, THEMES, type Theme } from './prefs';

export function themeClasses(theme: Theme, systemDark: boolean): { dark: boolean; highContrast: boolean } {
  return { dark: theme === 'dark' || (theme === 'system' && systemDark), highContrast: theme === 'high-contrast' };
}

export function nextTheme(theme: Theme): Theme {
  return THEMES[(THEMES.indexOf(theme) + 1) % THEMES.length];
}

class ThemeState {
  theme = $state<Theme>('dark');
  private query: MediaQueryList | null = null;

  // Reads the stored theme, applies it and follows the system's changes.
  init(): () => void {
    this.theme = getPref(prefs.theme);
    this.query = globalThis.matchMedia?.('(prefers-color-scheme: dark)') ?? null;
    const onChange = () => this.apply();
    this.query?.addEventListener('change', onChange);
    this.apply();
    return () => this.query?.removeEventListener('change', onChange);
  }

  // Reads the stored theme again (a sign-in after a refusal, which the start may have missed).
  reload(): void {
    this.theme = getPref(prefs.theme);
    this.apply();
  }

  set(theme: Theme): void {
    this.theme = theme;
    setPref(prefs.theme, theme);
    this.apply();
  }

  cycle(): void {
    this.set(nextTheme(this.theme));
  }

  private apply(): void {
    const root = globalThis.document?.documentElement;
    if (!root) return;
    const { dark, highContrast } = themeClasses(this.theme, !!this.query?.matches);
    root.classList.toggle('dark', dark);
    root.classList.toggle('theme-high-contrast', highContrast);
    const scheme = getPref(prefs.colorScheme);
    root.classList.toggle('scheme-warm', scheme === 'warm');
    root.classList.toggle('scheme-neutral', scheme === 'neutral');
  }
}

export const themeState = new ThemeState();
