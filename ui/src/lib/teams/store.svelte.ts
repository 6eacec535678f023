// The teams of the agent CLI's team mode, shared by the sidebar's Teams tab and the teams page: the
// list, the selected team's configuration, tasks by status and inboxes, kept current by the team
// watcher's "team-update" and "task-update" events.
import * as api from '$lib/api/commands';
import { log } from '$lib/debug/log';
import { getTransport, type Unlisten } from '$lib/transport';

const TAG = 'teams';
// A periodic refresh is skipped this soon after the watcher refreshed.
export const WATCHER_COOLDOWN_MS = 10_000;
const LISTEN_ATTEMPTS = 3;
const LISTEN_WAITS_MS = [2000, 4000];
const FORCED_REFRESH_MS = 300;

export interface TeamSummary {
  name: string;
  description?: string;
  member_count?: number;
  task_count?: number;
  created_at?: number;
}

export interface TeamTask {
  id: string;
  subject?: string;
  description?: string;
  status?: string;
  owner?: string;
  [member: string]: unknown;
}

export interface TaskLists {
  pending: TeamTask[];
  inProgress: TeamTask[];
  completed: TeamTask[];
}

export function splitTasks(tasks: readonly TeamTask[]): TaskLists {
  const out: TaskLists = { pending: [], inProgress: [], completed: [] };
  for (const task of tasks) {
    if (task.status === 'completed') out.completed.push(task);
    else if (task.status === 'in_progress') out.inProgress.push(task);
    else out.pending.push(task);
  }
  return out;
}

// Registers a listener, trying again after 2 s and 4 s; gives up with a log entry after three failures.
export async function listenWithRetry(
  listen: () => Promise<Unlisten>,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms))
): Promise<Unlisten | null> {
  for (let attempt = 1; attempt <= LISTEN_ATTEMPTS; attempt++) {
    try {
      return await listen();
    } catch (err) {
      if (attempt === LISTEN_ATTEMPTS) {
        log.warn(TAG, 'listener registration given up', err);
        return null;
      }
      await wait(LISTEN_WAITS_MS[attempt - 1]);
    }
  }
  return null;
}

class TeamsStore {
  teams = $state.raw<TeamSummary[]>([]);
  selected = $state<string | null>(null);
  config = $state.raw<unknown>(null);
  tasks = $state.raw<TaskLists>({ pending: [], inProgress: [], completed: [] });
  inboxes = $state.raw<unknown>(null);
  memberInbox = $state.raw<unknown>(null);
  expandedTask = $state<string | null>(null);
  private lastWatcherRefresh = 0;
  private forcedTimer: ReturnType<typeof setTimeout> | null = null;

  async loadTeams(fromWatcher = false): Promise<void> {
    if (!fromWatcher && Date.now() - this.lastWatcherRefresh < WATCHER_COOLDOWN_MS) return;
    if (fromWatcher) this.lastWatcherRefresh = Date.now();
    try {
      const list = await api.listTeams();
      this.teams = Array.isArray(list) ? (list as TeamSummary[]) : [];
    } catch (err) {
      log.warn(TAG, 'list_teams failed', err);
    }
  }

  async select(name: string | null): Promise<void> {
    this.selected = name;
    this.config = null;
    this.tasks = { pending: [], inProgress: [], completed: [] };
    this.inboxes = null;
    this.memberInbox = null;
    if (name) await Promise.all([this.loadTeam(name), this.loadTasks(name), this.loadInboxes(name)]);
  }

  private async loadTeam(name: string): Promise<void> {
    try {
      this.config = await api.getTeamConfig(name);
    } catch (err) {
      log.warn(TAG, 'get_team_config failed', err);
    }
  }

  async loadTasks(name: string): Promise<void> {
    try {
      const list = await api.listTeamTasks(name);
      if (this.selected === name) this.tasks = splitTasks(Array.isArray(list) ? (list as TeamTask[]) : []);
    } catch (err) {
      log.warn(TAG, 'list_team_tasks failed', err);
    }
  }

  async loadInboxes(name: string): Promise<void> {
    try {
      const all = await api.getAllTeamInboxes(name);
      if (this.selected === name) this.inboxes = all;
    } catch (err) {
      log.warn(TAG, 'get_all_team_inboxes failed', err);
    }
  }

  async loadMemberInbox(name: string, member: string): Promise<void> {
    try {
      this.memberInbox = await api.getTeamInbox(name, member);
    } catch (err) {
      log.warn(TAG, 'get_team_inbox failed', err);
    }
  }

  // One forced refresh 300 ms after the last request for one.
  scheduleForcedRefresh(): void {
    if (this.forcedTimer !== null) clearTimeout(this.forcedTimer);
    this.forcedTimer = setTimeout(() => {
      this.forcedTimer = null;
      void this.loadTeams(true);
    }, FORCED_REFRESH_MS);
  }

  onTeamUpdate(payload: { team_name?: string; change?: string }): void {
    const name = payload?.team_name;
    if (name && name === this.selected) {
      if (payload.change === 'inbox') void this.loadInboxes(name);
      else void Promise.all([this.loadTeam(name), this.loadTasks(name), this.loadInboxes(name)]);
    }
    void this.loadTeams(true);
  }

  onTaskUpdate(payload: { team_name?: string }): void {
    const name = payload?.team_name;
    if (name && name === this.selected) void this.loadTasks(name);
    void this.loadTeams(true);
  }

  // Listens to the team watcher; returns the function that stops listening.
  watch(): () => void {
    let gone = false;
    const offs: Unlisten[] = [];
    const register = (event: string, handler: (payload: never) => void) =>
      listenWithRetry(() => getTransport().listen(event, (p) => handler(p as never))).then((off) => {
        if (!off) return;
        if (gone) off();
        else {
          offs.push(off);
          this.scheduleForcedRefresh();
        }
      });
    void register('team-update', (p: { team_name?: string; change?: string }) => this.onTeamUpdate(p));
    void register('task-update', (p: { team_name?: string }) => this.onTaskUpdate(p));
    return () => {
      gone = true;
      for (const off of offs) off();
      if (this.forcedTimer !== null) clearTimeout(this.forcedTimer);
    };
  }
}

export const teamsStore = new TeamsStore();
