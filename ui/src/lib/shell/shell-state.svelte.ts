// The frame's shared state: the run list and favourites, the project folders of the sidebar (removed,
// expanded), the current project, and which overlay is open. Loads never throw: a failed
// load keeps the previous list.
import * as api from '$lib/api/commands';
import type { RunMeta } from '$lib/api/types';
import { log } from '$lib/debug/log';
import { raiseWindowEvent, WINDOW_EVENTS } from '$lib/browser/window-events';
import { normalizeFolderPath } from '$lib/prefs/paths';
import { getPref, prefs, readRemovedCwds, setPref, type ChatFolder } from '$lib/prefs/prefs';
import { projectFolder, setProjectFolder } from '$lib/prefs/project';
import { folderKey, groupConversations, remoteHostOfFolder, type FolderGroup } from './conversations';

const TAG = 'shell';
// A window this narrow has no room for the side column beside the page: it lies over the page when open.
const NARROW_WIDTH = '(max-width: 800px)';

export type Overlay = 'palette' | 'shortcuts' | 'permissions' | 'import' | 'wizard' | 'info' | 'about' | 'folder' | null;

// What an informational box of the palette shows (git diff, doctor...).
export interface InfoBox {
  title: string;
  text: string;
}

class ShellState {
  runs = $state.raw<RunMeta[] | null>(null);
  runsError = $state<string | null>(null);
  favoriteRunIds = $state.raw<ReadonlySet<string>>(new Set());
  removed = $state.raw<string[]>([]);
  expanded = $state.raw<ReadonlySet<string>>(new Set());
  project = $state<string | null>(null);
  // Settles once the native side knows the last announced project: a browser's calls that name the
  // project as their working folder are refused until it does.
  opened: Promise<void> = Promise.resolve();
  sidebarOpen = $state(true);
  overlay = $state<Overlay>(null);
  info = $state.raw<InfoBox | null>(null);
  // The file the explorer shows, highlighted in the file tree.
  explorerFile = $state<string | null>(null);

  // The SSH host of the current project when its runs ran there: its files are not on this machine.
  projectHost: string | null = $derived(remoteHostOfFolder(this.runs ?? [], this.project));
  // The folder of the chat shown last (kept while other pages are visited, and over a reload of the
  // tab); none once the start screen shows or a project is chosen in the sidebar or the palette.
  shownChat = $state.raw<ChatFolder | null>(null);
  // The project whose files, git changes and memory the sidebar and the explorer show: the open chat's,
  // else the current project.
  viewedProject: string | null = $derived(this.shownChat?.cwd ?? this.project);
  viewedHost: string | null = $derived(this.shownChat ? this.shownChat.host : this.projectHost);
  private chatFolderTold = false;

  groups: FolderGroup[] = $derived(
    groupConversations({
      runs: this.runs ?? [],
      current: this.project,
      removed: this.removed
    })
  );

  // Reads the folders and the project kept in the browser's storage.
  restore(): void {
    this.project = projectFolder();
    // The chat page may have said what it shows before the frame read the tab's storage.
    if (!this.chatFolderTold) this.shownChat = getPref(prefs.shownChatFolder);
    this.announceProject();
    this.removed = readRemovedCwds();
    this.expanded = new Set(getPref(prefs.expandedProjects));
    // In a narrow window the side column starts hidden, over the page when opened, and a window made
    // that narrow hides it.
    this.sidebarOpen = !isNarrowWidth();
    globalThis.matchMedia?.(NARROW_WIDTH).addEventListener?.('change', (e) => {
      if (e.matches) this.sidebarOpen = false;
    });
  }

  // In a narrow window the side column covers the page: a pick in it closes it.
  closeSidebarOnPhone(): void {
    if (isNarrowWidth()) this.sidebarOpen = false;
  }

  async loadRuns(): Promise<void> {
    try {
      const list = await api.listRuns();
      // User Timing marks: the run-list benchmark measures from this reply to the list's first paint.
      globalThis.performance?.clearMarks?.('qd-runs-reply');
      globalThis.performance?.mark?.('qd-runs-reply');
      this.runs = list;
      this.runsError = null;
    } catch (err) {
      log.warn(TAG, 'list_runs failed', err);
      if (this.runs === null) this.runsError = err instanceof Error ? err.message : String(err);
    }
  }

  async loadFavorites(): Promise<void> {
    try {
      const list = (await api.listPromptFavorites()) as Array<{ runId?: string }>;
      this.favoriteRunIds = new Set((Array.isArray(list) ? list : []).map((f) => f.runId ?? '').filter(Boolean));
    } catch (err) {
      log.warn(TAG, 'list_prompt_favorites failed', err);
    }
  }

  setProject(folder: string): void {
    setProjectFolder(folder);
    this.showChatFolder(null);
    this.project = projectFolder();
    this.announceProject();
    const path = normalizeFolderPath(folder);
    if (this.removed.includes(path)) {
      this.removed = this.removed.filter((p) => p !== path);
      setPref(prefs.removedCwds, this.removed);
    }
    if (path) this.expand(folderKey(path), true);
  }

  // Adopts a project chosen elsewhere (another page changed "qrl:project-cwd").
  adoptProject(): void {
    this.project = projectFolder();
    this.announceProject();
    if (this.project) this.expand(folderKey(normalizeFolderPath(this.project)), true);
  }

  // The chat page shows a run of this folder (null: no run, the start screen).
  showChatFolder(folder: ChatFolder | null): void {
    this.chatFolderTold = true;
    if (folder?.cwd !== this.shownChat?.cwd || folder?.host !== this.shownChat?.host) this.shownChat = folder;
    setPref(prefs.shownChatFolder, folder);
  }

  // Tells the native side that the user opened the project, so its files can be read and edited
  // before its first run. A folder it does not take as a project (the home folder, "/", a folder
  // on a remote host) is only logged.
  private announceProject(): void {
    const folder = this.project;
    if (!folder || folder === '/') return;
    this.opened = api
      .openProjectFolder(folder)
      .then(() => undefined)
      .catch((err) => log.debug(TAG, 'open_project_folder refused', folder, err));
  }

  // Takes a folder off the sidebar; its runs stay on disk.
  removeFolder(path: string): void {
    const folder = normalizeFolderPath(path);
    if (!folder) return;
    if (!this.removed.includes(folder)) this.removed = [...this.removed, folder];
    setPref(prefs.removedCwds, this.removed);
    if (this.project && normalizeFolderPath(this.project) === folder) {
      setPref(prefs.projectCwd, null);
      this.project = null;
      raiseWindowEvent(WINDOW_EVENTS.projectChanged, { cwd: '' });
    }
  }

  expand(key: string, open: boolean): void {
    if (this.expanded.has(key) === open) return;
    const next = new Set(this.expanded);
    if (open) next.add(key);
    else next.delete(key);
    this.expanded = next;
    this.saveExpanded();
  }

  // Keeps only folders that are still listed (once the run list is known).
  private saveExpanded(): void {
    const known = this.runs === null ? null : new Set(this.groups.map((g) => g.key));
    setPref(prefs.expandedProjects, [...this.expanded].filter((k) => known === null || known.has(k)));
  }

  // Soft-deletes every run of a conversation; tells the caller whether the shown run was among them.
  async deleteConversation(runIds: string[], shownRun: string | null): Promise<boolean> {
    await api.softDeleteRuns(runIds);
    raiseWindowEvent(WINDOW_EVENTS.runsChanged);
    return shownRun !== null && runIds.includes(shownRun);
  }

  open(overlay: Overlay): void {
    this.overlay = overlay;
  }

  close(): void {
    this.overlay = null;
  }

  showInfo(title: string, text: string): void {
    this.info = { title, text };
    this.overlay = 'info';
  }
}

function isNarrowWidth(): boolean {
  return !!globalThis.matchMedia?.(NARROW_WIDTH).matches;
}

export const shellState = new ShellState();
