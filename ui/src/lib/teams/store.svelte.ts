// The teams store: the team list, the selected team's configuration, tasks and inboxes, reloaded
// every 60 s and on the team watcher's "team-update" and "task-update" events (desktop only: the
// events never reach a browser; see listeners.ts for their registration).
import * as api from '$lib/api/commands';
import { errorText } from '$lib/api/errors';
import { log } from '$lib/debug/log';
import { getTransport } from '$lib/transport';
import { registerTeamListeners } from './listeners';
import { taskColumns, type InboxMessage, type TeamConfig, type TeamSummary, type TeamTask } from './teams';

const RELOAD_MS = 60_000;
const WATCHER_COOLDOWN_MS = 10_000;

class TeamsStore {
  teams = $state.raw<TeamSummary[] | null>(null);
  error = $state<string | null>(null);
  selected = $state<string | null>(null);
  config = $state.raw<TeamConfig | null>(null);
  tasks = $state.raw<TeamTask[]>([]);
  inbox = $state.raw<InboxMessage[]>([]);
  // The member whose inbox is shown; null shows every member's.
  inboxMember = $state<string | null>(null);
  columns = $derived(taskColumns(this.tasks));
  private lastWatcherRefresh = 0;
  private users = 0;
  private stop: (() => void) | null = null;

  async loadTeams(): Promise<void> {
    try {
      const list = (await api.listTeams()) as TeamSummary[];
      this.teams = list;
      this.error = null;
      if (this.selected === null || !list.some((t) => t.name === this.selected)) {
        const first = list[0]?.name ?? null;
        if (first !== this.selected) await this.select(first);
      }
    } catch (err) {
      log.warn('teams', 'list_teams failed', err);
      this.error = errorText(err);
    }
  }

  async select(name: string | null): Promise<void> {
    this.selected = name;
    this.inboxMember = null;
    this.config = null;
    this.tasks = [];
    this.inbox = [];
    if (name !== null) await this.loadTeam(name);
  }

  async loadTeam(name: string): Promise<void> {
    const [config, tasks] = await Promise.all([
      api.getTeamConfig(name).catch((err) => (log.warn('teams', 'get_team_config failed', err), null)),
      api.listTeamTasks(name).catch((err) => (log.warn('teams', 'list_team_tasks failed', err), []))
    ]);
    if (this.selected !== name) return;
    this.config = config as TeamConfig | null;
    this.tasks = tasks as TeamTask[];
    await this.loadInbox();
  }

  async loadTasks(name: string): Promise<void> {
    const tasks = (await api.listTeamTasks(name).catch(() => null)) as TeamTask[] | null;
    if (tasks && this.selected === name) this.tasks = tasks;
  }

  async loadInbox(): Promise<void> {
    const team = this.selected;
    const member = this.inboxMember;
    if (team === null) return;
    try {
      const messages = (await (member === null ? api.getAllTeamInboxes(team) : api.getTeamInbox(team, member))) as InboxMessage[];
      if (this.selected === team && this.inboxMember === member) this.inbox = messages;
    } catch (err) {
      log.warn('teams', 'inbox failed', err);
    }
  }

  async showInbox(member: string | null): Promise<void> {
    this.inboxMember = member;
    await this.loadInbox();
  }

  async deleteTeam(name: string): Promise<void> {
    await api.deleteTeam(name);
    if (this.selected === name) await this.select(null);
    await this.loadTeams();
  }

  // The task's description is not in the list: loaded once when the task is opened.
  async taskDetail(team: string, id: string): Promise<TeamTask | null> {
    try {
      return (await api.getTeamTask(team, id)) as TeamTask;
    } catch (err) {
      log.warn('teams', 'get_team_task failed', err);
      return null;
    }
  }

  // Starts the reloads for a page or panel that shows teams; the returned function stops them.
  use(): () => void {
    if (this.users++ === 0) this.start();
    return () => {
      if (--this.users === 0) {
        this.stop?.();
        this.stop = null;
      }
    };
  }

  private start(): void {
    void this.loadTeams();
    const timer = setInterval(() => {
      if (Date.now() - this.lastWatcherRefresh >= WATCHER_COOLDOWN_MS) void this.loadTeams();
    }, RELOAD_MS);
    const transport = getTransport();
    const stopListening = transport.isDesktop()
      ? registerTeamListeners({
          listen: (event, handler) => transport.listen(event, handler),
          refresh: () => {
            this.lastWatcherRefresh = Date.now();
            void this.loadTeams();
          },
          handlers: {
            'team-update': (p) => {
              this.lastWatcherRefresh = Date.now();
              const { team_name, change } = (p ?? {}) as { team_name?: string; change?: string };
              if (team_name && team_name === this.selected) void (change === 'inbox' ? this.loadInbox() : this.loadTeam(team_name));
              void this.loadTeams();
            },
            'task-update': (p) => {
              this.lastWatcherRefresh = Date.now();
              const { team_name } = (p ?? {}) as { team_name?: string };
              if (team_name && team_name === this.selected) void this.loadTasks(team_name);
              void this.loadTeams();
            }
          }
        })
      : () => undefined;
    this.stop = () => {
      clearInterval(timer);
      stopListening();
    };
  }
}

export const teamsStore = new TeamsStore();
