// The current project folder: kept in "qrl:project-cwd" and announced to the pages. The sidebar lists it
// while it is current; a folder once chosen stays there only through its chats.
import { normalizeFolderPath } from './paths';
import { getPref, prefs, setPref } from './prefs';
import { raiseWindowEvent, WINDOW_EVENTS } from '../browser/window-events';

export function projectFolder(): string | null {
  return getPref(prefs.projectCwd) ?? getPref(prefs.settingsCwd);
}

// Makes a folder the current project ("" clears it) and tells the shell and the pages.
export function setProjectFolder(folder: string): void {
  const cwd = normalizeFolderPath(folder) || (folder.trim() === '/' ? '/' : '');
  setPref(prefs.projectCwd, cwd || null);
  raiseWindowEvent(WINDOW_EVENTS.cwdChanged);
  raiseWindowEvent(WINDOW_EVENTS.projectChanged, { cwd });
}
