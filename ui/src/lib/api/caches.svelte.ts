// Small client-side caches that several pages share: the CLI's model and command lists, the Codex
// model list, the CLI version information and the agents' session-persistence flags. A cache that
// fails to load logs the failure and keeps what it held.
import { log } from '$lib/debug/log';
import { raiseWindowEvent, WINDOW_EVENTS } from '$lib/browser/window-events';
import { invokeCommand } from './client';
import { homeDir, isDesktop } from './desktop-shell';
import type { AgentSettings, CliInfo, CodexModelChoice, CodexModels } from './types';

const TAG = 'api';

// A value loaded once per page (again only when forced); a load while another runs answers the value
// held at that moment instead of waiting.
class LoadOnce<T> {
  value = $state.raw<T | null>(null);
  private loaded = false;
  private loading = false;

  constructor(
    private readonly name: string,
    private readonly fetch: (force: boolean) => Promise<T>
  ) {}

  async load(force = false): Promise<T | null> {
    if (this.loading) return this.value;
    if (this.loaded && !force) return this.value;
    this.loading = true;
    try {
      this.value = await this.fetch(force);
      this.loaded = true;
    } catch (err) {
      log.warn(TAG, `${this.name} load failed`, err);
    } finally {
      this.loading = false;
    }
    return this.value;
  }

  reset(): void {
    this.value = null;
    this.loaded = false;
    this.loading = false;
  }
}

export const cliInfoCache = new LoadOnce<CliInfo>('cli info', (force) =>
  invokeCommand<CliInfo>('get_cli_info', { forceRefresh: force })
);

export const codexModelCache = new LoadOnce<CodexModels>('codex models', (force) =>
  invokeCommand<CodexModels>('get_codex_models', { forceRefresh: force })
);

interface LiveModelEntry {
  model?: unknown;
  id?: unknown;
  displayName?: unknown;
  description?: unknown;
  hidden?: unknown;
  isDefault?: unknown;
  supportedReasoningEfforts?: unknown;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

// The picker entries of a live "model_list" reply's `data`: hidden entries and entries with neither a
// model nor an id are skipped. Also answers the entry marked default.
export function codexModelsFromLiveList(data: unknown): CodexModels {
  const models: CodexModelChoice[] = [];
  let defaultModel: string | null = null;
  for (const raw of Array.isArray(data) ? (data as LiveModelEntry[]) : []) {
    if (!raw || typeof raw !== 'object' || raw.hidden === true) continue;
    const value = text(raw.model) ?? text(raw.id);
    if (value === null) continue;
    const efforts = Array.isArray(raw.supportedReasoningEfforts)
      ? (raw.supportedReasoningEfforts as Array<{ reasoningEffort?: unknown }>)
          .map((e) => text(e?.reasoningEffort))
          .filter((e): e is string => e !== null)
      : [];
    models.push({
      value,
      displayName: text(raw.displayName) ?? value,
      description: text(raw.description) ?? '',
      supportsEffort: efforts.length > 0,
      supportedEffortLevels: efforts
    });
    if (raw.isDefault === true) defaultModel = value;
  }
  return { models, defaultModel };
}

// Replaces the Codex model cache from a running session's list; a list without usable entries is
// ignored and the cache kept.
export function applyLiveCodexModelList(data: unknown): void {
  const live = codexModelsFromLiveList(data);
  if (live.models.length === 0) return;
  codexModelCache.value = live;
}

export interface ModelChoice {
  value: string;
  displayName: string;
  description?: string;
}

function choiceOf(model: unknown): ModelChoice | null {
  if (typeof model === 'string') return model === '' ? null : { value: model, displayName: model };
  if (!model || typeof model !== 'object') return null;
  const m = model as Record<string, unknown>;
  const value = text(m.value) ?? text(m.id) ?? text(m.model);
  if (value === null) return null;
  return { value, displayName: text(m.displayName) ?? text(m.display_name) ?? text(m.name) ?? value, description: text(m.description) ?? undefined };
}

// The models a picker offers: for Codex the Codex model cache; otherwise the active provider's models
// when it lists some (followed by the CLI's when `merge`), else the CLI's own.
export function modelChoices(agent: string, providerModels: readonly string[] | null, merge = false): ModelChoice[] {
  if (agent === 'codex') return [...(codexModelCache.value?.models ?? [])];
  const cli = (cliInfoCache.value?.models ?? []).map(choiceOf).filter((c): c is ModelChoice => c !== null);
  const provider = (providerModels ?? []).map(choiceOf).filter((c): c is ModelChoice => c !== null);
  if (provider.length === 0) return cli;
  if (!merge) return provider;
  const seen = new Set(provider.map((c) => c.value));
  return [...provider, ...cli.filter((c) => !seen.has(c.value))];
}

export interface CliVersionInfo {
  installed: string | null;
  channel: string | null;
  latest: string | null;
  stable: string | null;
}

interface AgentCliCheck {
  found?: boolean;
  version?: string | null;
}

class CliVersionCache {
  // Empty when the Claude CLI was not found (or nothing was loaded yet).
  info = $state.raw<CliVersionInfo | null>(null);
  codexVersion = $state.raw<string | null>(null);

  async load(): Promise<CliVersionInfo | null> {
    // The registry's tags need the network; the installed versions do not, so one failing answer
    // leaves the others standing.
    const settled = <T,>(p: Promise<T>): Promise<T | null> =>
      p.catch((err: unknown) => {
        log.warn(TAG, 'cli version load failed', err);
        return null;
      });
    try {
      const [claude, codex, tags, config] = await Promise.all([
        settled(invokeCommand<AgentCliCheck>('check_agent_cli', { agent: 'claude' })),
        settled(invokeCommand<AgentCliCheck>('check_agent_cli', { agent: 'codex' })),
        settled(invokeCommand<{ latest?: string | null; stable?: string | null }>('get_cli_dist_tags')),
        settled(invokeCommand<{ autoUpdatesChannel?: string | null }>('get_cli_config'))
      ]);
      this.codexVersion = codex?.version ?? null;
      this.info = claude?.found
        ? {
            installed: claude.version ?? null,
            channel: config?.autoUpdatesChannel ?? null,
            latest: tags?.latest ?? null,
            stable: tags?.stable ?? null
          }
        : null;
    } catch (err) {
      log.warn(TAG, 'cli version load failed', err);
    }
    return this.info;
  }

  // A live session reported the version it runs.
  observe(version: string): void {
    if (this.info && this.info.installed !== version) this.info = { ...this.info, installed: version };
  }
}

export const cliVersionCache = new CliVersionCache();

// The user's own home folder, so that folders inside it (and only it) read as "~": the window asks
// its shell; a browser asks the listing of "~", which answers with the folder's path. Until it is
// known, folders are shown whole; a folder in another account's home is never shortened.
class UserHome {
  path = $state.raw<string | null>(null);
  private asked = false;

  ensure(): void {
    if (this.asked) return;
    this.asked = true;
    void this.load();
  }

  private async load(): Promise<void> {
    try {
      const home = isDesktop()
        ? await homeDir()
        : ((await invokeCommand<{ path?: unknown } | null>('list_directory', { path: '~', showHidden: false }))?.path ?? null);
      if (typeof home === 'string' && home.startsWith('/')) this.path = home.replace(/\/+$/, '') || '/';
    } catch (err) {
      log.warn(TAG, 'home folder unknown', err);
    }
  }
}

export const userHome = new UserHome();

const PERSISTENCE_AGENTS = ['claude', 'codex'] as const;

class AgentSettingsCache {
  private flags = $state.raw<Record<string, boolean>>({});
  private loaded = $state.raw(false);

  // Until the first load has finished every agent counts as not persisting its sessions.
  noSessionPersistence(agent: string): boolean {
    if (!this.loaded) return true;
    return this.flags[agent] ?? false;
  }

  async load(): Promise<void> {
    await Promise.all(PERSISTENCE_AGENTS.map((agent) => this.refresh(agent, false)));
    this.loaded = true;
  }

  async refresh(agent: string, announce = true): Promise<void> {
    try {
      const settings = await invokeCommand<AgentSettings>('get_agent_settings', { agent });
      this.flags = { ...this.flags, [agent]: settings?.no_session_persistence === true };
      if (announce) raiseWindowEvent(WINDOW_EVENTS.agentSettingsChanged, { agent });
    } catch (err) {
      log.warn(TAG, 'agent settings load failed', agent, err);
    }
  }

  reset(): void {
    this.flags = {};
    this.loaded = false;
  }
}

export const agentSettingsCache = new AgentSettingsCache();

export function refreshAgentSettings(agent: string): Promise<void> {
  return agentSettingsCache.refresh(agent);
}
