// The update banner's rule: ask once a few seconds after start; show a version not dismissed in this
// browser session. The about box asks when the user does.
import { getPref, prefs, setPref } from '../prefs/prefs';

export const UPDATE_CHECK_DELAY_MS = 3000;

export interface UpdateInfo {
  hasUpdate?: boolean;
  latestVersion?: string;
  currentVersion?: string;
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

// What the about box's manual check says. The native check never fails: a service it could not reach
// or read answers "no update" with no latest version, which the box reports as the failure it was.
export type ManualCheck =
  | { kind: 'latest'; version: string }
  | { kind: 'update'; version: string; url: string }
  | { kind: 'failed' };

export function manualCheckOutcome(info: UpdateInfo | null, runningVersion: string): ManualCheck {
  if (!info?.latestVersion) return { kind: 'failed' };
  if (info.hasUpdate) return { kind: 'update', version: info.latestVersion, url: info.downloadUrl ?? '' };
  return { kind: 'latest', version: info.currentVersion || runningVersion };
}
