// The project's commands, skills and agents as the chat page holds them: read again when the project
// folder or the agent changes, plus the skills of the shown live Codex session, and the skills chosen for
// the next Codex message.
import * as api from '$lib/api/commands';
import { listSessionSkills } from '$lib/api/control';
import type { SkillRef } from '$lib/api/types';
import { log } from '$lib/debug/log';
import { mergeSkills, namedOf, sessionSkillsOf, skillsOf, type MenuCommand, type SkillChoice } from './catalog';

const TAG = 'chat';

export class ChatCatalog {
  // Claude: the standalone skills; Codex: the enabled skills on disk and those of the live session.
  claudeSkills = $state.raw<SkillChoice[]>([]);
  codexSkills = $state.raw<SkillChoice[]>([]);
  sessionSkills = $state.raw<SkillChoice[]>([]);
  projectCommands = $state.raw<MenuCommand[]>([]);
  agents = $state.raw<MenuCommand[]>([]);
  chosen = $state.raw<SkillChoice[]>([]);
  private loadedFor: string | null = null;
  private sessionFor: string | null = null;

  // The skills a Codex message can carry: the session's own first, then those found on disk.
  get codexChoices(): SkillChoice[] {
    return mergeSkills(this.sessionSkills, this.codexSkills);
  }

  skillsFor(agent: string): SkillChoice[] {
    return agent === 'codex' ? this.codexChoices : this.claudeSkills;
  }

  // Reads the lists for a project folder (null: the personal ones only) once per folder and agent.
  async load(cwd: string | null, agent: string): Promise<void> {
    const key = `${agent}\n${cwd ?? ''}`;
    if (this.loadedFor === key) return;
    this.loadedFor = key;
    const read = async <T>(what: string, call: () => Promise<unknown>, parse: (reply: unknown) => T, empty: T): Promise<T> => {
      try {
        return parse(await call());
      } catch (err) {
        log.debug(TAG, `${what} unavailable`, err);
        return empty;
      }
    };
    if (agent === 'codex') {
      const skills = await read('codex skills', () => api.listCodexSkills(cwd), (r) => skillsOf(r, true), []);
      if (this.loadedFor !== key) return;
      this.codexSkills = skills;
      this.projectCommands = [];
      return;
    }
    const [skills, commands, agents] = await Promise.all([
      read('skills', () => api.listStandaloneSkills(cwd), (r) => skillsOf(r), []),
      read('project commands', () => api.listProjectCommands(cwd), namedOf, []),
      read('agents', () => api.listAgents(cwd), namedOf, [])
    ]);
    if (this.loadedFor !== key) return;
    this.claudeSkills = skills;
    this.projectCommands = commands;
    this.agents = agents;
  }

  // The live Codex session's skills, asked once per run.
  async loadSession(runId: string): Promise<void> {
    if (this.sessionFor === runId) return;
    this.sessionFor = runId;
    this.sessionSkills = [];
    try {
      const skills = sessionSkillsOf(await listSessionSkills(runId));
      if (this.sessionFor === runId) this.sessionSkills = skills;
    } catch (err) {
      log.debug(TAG, 'session skills unavailable', err);
    }
  }

  forgetSession(): void {
    this.sessionFor = null;
    this.sessionSkills = [];
  }

  choose(skill: SkillChoice): void {
    if (!this.chosen.some((s) => s.path === skill.path)) this.chosen = [...this.chosen, skill];
  }

  unchoose(path: string): void {
    this.chosen = this.chosen.filter((s) => s.path !== path);
  }

  // The chosen skills as a message sends them.
  chosenRefs(): SkillRef[] {
    return this.chosen.map(({ name, path }) => ({ name, path }));
  }
}
