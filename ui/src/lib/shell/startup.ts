// What the frame does with the user settings at start-up: the configured working folder, the zoom,
// whether the setup wizard opens, and the patch that migrates an older single API key.
import { clampZoom } from '../api/desktop-shell';
import { normalizeFolderPath } from '../prefs/paths';
import { migratedCredential } from './providers';

export interface StartupPlan {
  settingsCwd: string | null;
  zoom: number;
  openWizard: boolean;
  migration: Record<string, unknown> | null;
}

export function startupPlan(settings: Record<string, unknown>): StartupPlan {
  const cwd = typeof settings.working_directory === 'string' ? normalizeFolderPath(settings.working_directory) : '';
  const zoom = typeof settings.ui_zoom === 'number' ? clampZoom(settings.ui_zoom) : 1;
  const credential = migratedCredential(settings);
  return {
    settingsCwd: cwd || null,
    zoom,
    openWizard: settings.onboarding_completed === false,
    migration: credential ? { platform_credentials: [credential], active_platform_id: credential.platform_id } : null
  };
}

// Whether a click on a link should go to the system browser: a plain left click on an http(s) link
// of another origin.
export function isExternalClick(
  event: { button: number; metaKey: boolean; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; defaultPrevented: boolean },
  href: string | null,
  origin: string
): boolean {
  if (!href || event.defaultPrevented || event.button !== 0) return false;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return false;
  try {
    const url = new URL(href, origin);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.origin !== origin;
  } catch {
    return false;
  }
}
