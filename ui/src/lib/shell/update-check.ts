// The update banner's rule: ask once a few seconds after start; show a version not dismissed in this
// browser session.
import { getPref, prefs, setPref } from '../prefs/prefs';

export const UPDATE_CHECK_DELAY_MS = 3000;

export interface UpdateInfo {
  hasUpdate?: boolean;
  latestVersion?: string;
  downloadUrl?: string;
}

export function shownUpdate(info: UpdateInfo | null): { version: string; url: string } | null {
  if (!info?.hasUpdate || !info.latestVersion) return null;
  if (getPref(prefs.updateDismissed(info.latestVersion))) return null;
  return { version: info.latestVersion, url: info.downloadUrl ?? '' };
}

export function dismissUpdate(version: string): void {
  setPref(prefs.updateDismissed(version), true);
}
