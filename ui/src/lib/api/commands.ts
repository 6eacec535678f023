// One wrapper per native command (the catalogue's names, camelCased). Each builds the argument object
// through the catalogue, so keys that are always sent go out as null when the caller has none, and
// returns the native result unchanged. Wrappers never catch: a rejected call reaches the caller.
import { raiseWindowEvent, WINDOW_EVENTS } from '$lib/browser/window-events';
import { log } from '$lib/debug/log';
import { refreshAgentSettings } from './caches.svelte';
import { invokeCommand } from './client';
import type {
  AgentSettings,
  BusEventsPage,
  CliInfo,
  CodexModels,
  HistoryPage,
  HistorySummary,
  RunMeta,
  SkillRef,
  UserSettings,
  WireAttachment
} from './types';

// What `get_history_content_chunk` asks for when the caller names no size.
export const DEFAULT_CONTENT_CHUNK_BYTES = 262144;

// Runs and their events
export const listRuns = () => invokeCommand<RunMeta[]>('list_runs');
export const getRun = (id: string) =>
  invokeCommand<RunMeta>('get_run', { id });
export const startRun = (args: {
  prompt: string;
  cwd: string;
  agent: string;
  model: string | null;
  remoteHostName?: string | null;
  platformId?: string | null;
  executionPath?: string | null;
}) => invokeCommand<RunMeta>('start_run', args);
export const stopRun = (id: string) =>
  invokeCommand<unknown>('stop_run', { id });
export const renameRun = (id: string, name: string) =>
  invokeCommand<unknown>('rename_run', { id, name });
export const updateRunModel = (id: string, model: string) =>
  invokeCommand<unknown>('update_run_model', { id, model });
export const softDeleteRuns = (ids: string[]) =>
  invokeCommand<unknown>('soft_delete_runs', { ids });
export const searchPrompts = (query: string, limit: number) =>
  invokeCommand<unknown>('search_prompts', { query, limit });
export const listPromptFavorites = () => invokeCommand<unknown>('list_prompt_favorites');
export const searchRuns = (filters: unknown) =>
  invokeCommand<unknown>('search_runs', { filters });
export const getBusEventsPage = (id: string, sinceSeq: number, offset?: number | null) =>
  invokeCommand<BusEventsPage>('get_bus_events_page', { id, sinceSeq, offset });
export const getHistorySummary = (runId: string, refresh: boolean) =>
  invokeCommand<HistorySummary>('get_history_summary', { runId, refresh });
// Without a generation (nor a cursor) the newest page of the run's current generation, built when there
// is none yet, as the summary builds it.
export const getHistoryPage = (runId: string, generationId: string | null, beforeCursor?: string | number | null) =>
  invokeCommand<HistoryPage>('get_history_page', { runId, generationId, beforeCursor });
export const getHistoryContentChunk = (args: {
  runId: string;
  generationId: string;
  contentId: string;
  offset: number;
  maxBytes?: number;
}) =>
  invokeCommand<{ dataBase64: string; offset: number; nextOffset: number; eof: boolean }>('get_history_content_chunk', {
    ...args,
    maxBytes: args.maxBytes ?? DEFAULT_CONTENT_CHUNK_BYTES
  });
export const getSubhistoryPage = (args: {
  runId: string;
  generationId: string;
  subHistoryId: string;
  beforeCursor?: string | number | null;
}) => invokeCommand<HistoryPage>('get_subhistory_page', args);
export const getRunArtifacts = (id: string) =>
  invokeCommand<unknown>('get_run_artifacts', { id });
export const exportConversation = (runId: string) =>
  invokeCommand<string>('export_conversation', { runId });
export const writeHtmlExport = (path: string, content: string) =>
  invokeCommand<unknown>('write_html_export', { path, content });

// Live sessions
export const startSession = (args: {
  runId: string;
  mode: 'resume' | 'continue' | 'fork' | null;
  sessionId: string | null;
  initialMessage: string | null;
  attachments?: WireAttachment[] | null;
  platformId?: string | null;
  permissionModeOverride?: string | null;
}) => invokeCommand<unknown>('start_session', args);
// The user's answer about the run's folder's own agent configuration (see session/folder-trust.ts).
export const answerFolderTrust = (runId: string, trust: boolean) =>
  invokeCommand<unknown>('answer_folder_trust', { runId, trust });
// An empty skill list goes out as null.
export const sendSessionMessage = (args: {
  runId: string;
  message: string;
  attachments?: WireAttachment[] | null;
  skills?: SkillRef[] | null;
}) =>
  invokeCommand<unknown>('send_session_message', {
    ...args,
    skills: args.skills && args.skills.length > 0 ? args.skills : null
  });
export const sendSessionControl = (runId: string, subtype: string, params?: unknown) =>
  invokeCommand<unknown>('send_session_control', { runId, subtype, params });
export const stopSession = (runId: string) =>
  invokeCommand<unknown>('stop_session', { runId });
export const forkSession = (runId: string) =>
  invokeCommand<string>('fork_session', { runId });
export const sideQuestion = (runId: string, question: string) =>
  invokeCommand<string>('side_question', { runId, question });
export const approveSessionTool = (runId: string, toolName: string) =>
  invokeCommand<unknown>('approve_session_tool', { runId, toolName });
export const respondPermission = (args: {
  runId: string;
  requestId: string;
  behavior: 'allow' | 'deny' | string;
  updatedPermissions?: unknown;
  updatedInput?: unknown;
  denyMessage?: string | null;
  interrupt?: boolean | null;
}) => invokeCommand<unknown>('respond_permission', args);
export const respondHookCallback = (args: {
  runId: string;
  requestId: string;
  decision: string;
  updatedInput?: unknown;
}) =>
  invokeCommand<unknown>('respond_hook_callback', args);
export const respondElicitation = (args: { runId: string; requestId: string; action: string; content?: unknown }) =>
  invokeCommand<unknown>('respond_elicitation', args);
export const respondUserInput = (runId: string, requestId: string, answers: unknown) =>
  invokeCommand<unknown>('respond_user_input', { runId, requestId, answers });
export const startRepeatLoop = (args: {
  runId: string;
  prompt: string;
  maxIterations: number;
  completionPromise: string | null;
}) =>
  invokeCommand<unknown>('start_ralph_loop', args);
export const cancelRepeatLoop = (runId: string) =>
  invokeCommand<{ immediate: boolean; iteration: number }>('cancel_ralph_loop', { runId });
export const sendChatMessage = (args: {
  runId: string;
  message: string;
  attachments: WireAttachment[] | null;
  model: string | null;
  clientUuid?: string | null;
}) => invokeCommand<unknown>('send_chat_message', args);
export const syncCliSession = (runId: string) =>
  invokeCommand<SyncResult>('sync_cli_session', { runId });
// What a sync brought: the events stored, the Codex rollout files converted (their paths; left out when
// none), and whether some usage could not be rebuilt.
export interface SyncResult {
  newEvents: number;
  newRollouts?: string[];
  usageIncomplete?: boolean;
}
export const discoverCliSessions = (cwd: string, agent: string) =>
  invokeCommand<unknown>('discover_cli_sessions', { cwd, agent });
export const importCliSession = (sessionId: string, cwd: string, agent: string) =>
  invokeCommand<unknown>('import_cli_session', { sessionId, cwd, agent });
export const getCliInfo = (forceRefresh: boolean) =>
  invokeCommand<CliInfo>('get_cli_info', { forceRefresh }).catch((err: unknown) => {
    log.warn('api', 'getCliInfo error', err);
    throw err;
  });
export const getCodexModels = (forceRefresh: boolean) =>
  invokeCommand<CodexModels>('get_codex_models', { forceRefresh });
export const setCodexFeature = (name: string, enabled: boolean) =>
  invokeCommand<unknown>('set_codex_feature', { name, enabled });

// Settings
export const getUserSettings = () => invokeCommand<UserSettings>('get_user_settings');
// Pages already showing the settings (the start screen behind the setup wizard) hear of the change.
export const updateUserSettings = async (patch: unknown) => {
  const updated = await invokeCommand<UserSettings>('update_user_settings', { patch });
  raiseWindowEvent(WINDOW_EVENTS.userSettingsChanged, updated);
  return updated;
};
export const getAgentSettings = (agent: string) =>
  invokeCommand<AgentSettings>('get_agent_settings', { agent });
// The agent settings cache takes the new value afterwards.
export const updateAgentSettings = async (agent: string, patch: unknown) => {
  const updated = await invokeCommand<AgentSettings>('update_agent_settings', { agent, patch });
  await refreshAgentSettings(agent);
  return updated;
};

// Files, folders and git
export const listDirectory = (path: string, showHidden: boolean) =>
  invokeCommand<unknown>('list_directory', { path, showHidden });
export const checkIsDirectory = (path: string) =>
  invokeCommand<boolean>('check_is_directory', { path });
export const listRemoteDirectory = (hostName: string, path: string, showHidden?: boolean | null) =>
  invokeCommand<unknown>('list_remote_directory', { hostName, path, showHidden });
export const resolveRemoteHome = (hostName: string) =>
  invokeCommand<string>('resolve_remote_home', { hostName });
export const readFileBase64 = (path: string, cwd: string) =>
  invokeCommand<unknown>('read_file_base64', { path, cwd });
export const readTextFile = (path: string, cwd?: string | null) =>
  invokeCommand<string>('read_text_file', { path, cwd });
export const statTextFile = (path: string, cwd?: string | null) =>
  invokeCommand<unknown>('stat_text_file', { path, cwd });
export const writeTextFile = (path: string, content: string, cwd?: string | null) =>
  invokeCommand<unknown>('write_text_file', { path, content, cwd });
export const readTaskOutput = (path: string) =>
  invokeCommand<unknown>('read_task_output', { path });
export const openProjectFolder = (path: string) =>
  invokeCommand<unknown>('open_project_folder', { path });
export const listMemoryFiles = (cwd?: string | null) =>
  invokeCommand<unknown>('list_memory_files', { cwd });
export const agentsMdExists = (cwd: string) =>
  invokeCommand<boolean>('agents_md_exists', { cwd });
export const checkProjectInit = (cwd: string) =>
  invokeCommand<unknown>('check_project_init', { cwd });
export const getGitSummary = (cwd: string) =>
  invokeCommand<unknown>('get_git_summary', { cwd });
export const getGitBranch = (cwd: string) =>
  invokeCommand<string>('get_git_branch', { cwd });
export const getGitDiff = (cwd: string, staged: boolean, file?: string | null) =>
  invokeCommand<unknown>('get_git_diff', { cwd, staged, file });
export const getGitStatus = (cwd: string) =>
  invokeCommand<unknown>('get_git_status', { cwd });
export const getClipboardFiles = () => invokeCommand<unknown>('get_clipboard_files');
export const readClipboardFile = (path: string, asText: boolean) =>
  invokeCommand<unknown>('read_clipboard_file', { path, asText });
export const saveTempAttachment = (name: string, contentBase64: string) =>
  invokeCommand<string>('save_temp_attachment', { name, contentBase64 });
export const captureScreenshot = () => invokeCommand<unknown>('capture_screenshot');
export const updateScreenshotHotkey = (hotkey: string | null) =>
  invokeCommand<unknown>('update_screenshot_hotkey', { hotkey });
export const openPreviewWindow = (url: string, instanceId: string) =>
  invokeCommand<unknown>('open_preview_window', { url, instanceId });
export const closePreviewWindow = () => invokeCommand<unknown>('close_preview_window');

// Usage and updates
export const getUsageOverview = (days?: number | null) =>
  invokeCommand<unknown>('get_usage_overview', { days });
export const getGlobalUsageOverview = (days?: number | null) =>
  invokeCommand<unknown>('get_global_usage_overview', { days });
export const clearUsageCache = () => invokeCommand<unknown>('clear_usage_cache');
export const getHeatmapDaily = (scope: string) =>
  invokeCommand<unknown>('get_heatmap_daily', { scope });
export const getBillingEntries = () => invokeCommand<unknown>('get_billing_entries');
export const getChangelog = () => invokeCommand<unknown>('get_changelog');
export const checkForUpdates = () => invokeCommand<unknown>('check_for_updates');

// CLI configuration, sign-in and diagnostics
export const checkAgentCli = (agent: string) =>
  invokeCommand<unknown>('check_agent_cli', { agent });
export const checkAuthStatus = () => invokeCommand<unknown>('check_auth_status');
export const checkCodexAuth = () => invokeCommand<unknown>('check_codex_auth');
export const runCodexDoctor = () => invokeCommand<unknown>('run_codex_doctor');
export const runDiagnostics = (cwd: string) =>
  invokeCommand<unknown>('run_diagnostics', { cwd });
export const getCliDistTags = () => invokeCommand<{ latest?: string | null; stable?: string | null }>('get_cli_dist_tags');
export const checkSshKey = () => invokeCommand<unknown>('check_ssh_key');
export const generateSshKey = () => invokeCommand<unknown>('generate_ssh_key');
export const testRemoteHost = (args: {
  host: string;
  user: string;
  port?: number | null;
  keyPath?: string | null;
  remoteClaudePath?: string | null;
}) => invokeCommand<unknown>('test_remote_host', args);
export const detectLocalProxy = (proxyId: string, baseUrl: string) =>
  invokeCommand<unknown>('detect_local_proxy', { proxyId, baseUrl });
export const testApiConnectivity = (args: {
  apiKey: string;
  baseUrl: string;
  authEnvVar: string;
  model: string;
}) => invokeCommand<unknown>('test_api_connectivity', args);
export const detectInstallMethods = (agent = 'claude') => invokeCommand<unknown>('detect_install_methods', { agent });
export const runClaudeLogin = () => invokeCommand<unknown>('run_claude_login');
export const runCodexLogin = () => invokeCommand<unknown>('run_codex_login');
export const runCodexLogout = () => invokeCommand<unknown>('run_codex_logout');
export const getAuthOverview = () => invokeCommand<unknown>('get_auth_overview');
export const removeCliApiKey = () => invokeCommand<unknown>('remove_cli_api_key');
export const getCliConfig = () => invokeCommand<unknown>('get_cli_config');
export const getProjectCliConfig = (cwd: string) =>
  invokeCommand<unknown>('get_project_cli_config', { cwd });
export const updateCliConfig = (patch: unknown) =>
  invokeCommand<unknown>('update_cli_config', { patch });
export const getCliPermissions = (cwd?: string | null) =>
  invokeCommand<unknown>('get_cli_permissions', { cwd });
export const updateCliPermissions = (args: {
  scope: string;
  category: string;
  rules: unknown;
  cwd?: string | null;
}) => invokeCommand<unknown>('update_cli_permissions', args);
export const getCodexConfig = () => invokeCommand<unknown>('get_codex_config');
export const getProjectCodexConfig = (cwd: string) =>
  invokeCommand<unknown>('get_project_codex_config', { cwd });
export const updateCodexConfig = (patch: unknown) =>
  invokeCommand<unknown>('update_codex_config', { patch });
export const getCodexHooks = () => invokeCommand<unknown>('get_codex_hooks');
export const updateCodexHooks = (hooks: unknown) =>
  invokeCommand<unknown>('update_codex_hooks', { hooks });
export const cliShimStatus = () => invokeCommand<unknown>('cli_shim_status');
export const installCliShim = () => invokeCommand<unknown>('install_cli_shim');

// Web server
export const getWebServerStatus = () => invokeCommand<unknown>('get_web_server_status');
export const getWebServerToken = () => invokeCommand<string>('get_web_server_token');
export const regenerateWebServerToken = () => invokeCommand<string>('regenerate_web_server_token');
export const restartWebServer = (config: unknown) =>
  invokeCommand<unknown>('restart_web_server', { config });
export const getLocalIp = (preferV6: boolean) =>
  invokeCommand<string | null>('get_local_ip', { preferV6 });

// Teams
export const listTeams = () => invokeCommand<unknown>('list_teams');
export const getTeamConfig = (name: string) =>
  invokeCommand<unknown>('get_team_config', { name });
export const listTeamTasks = (teamName: string) =>
  invokeCommand<unknown>('list_team_tasks', { teamName });
export const getTeamTask = (teamName: string, taskId: string) =>
  invokeCommand<unknown>('get_team_task', { teamName, taskId });
export const getTeamInbox = (teamName: string, agentName: string) =>
  invokeCommand<unknown>('get_team_inbox', { teamName, agentName });
export const getAllTeamInboxes = (name: string) =>
  invokeCommand<unknown>('get_all_team_inboxes', { name });
export const deleteTeam = (name: string) =>
  invokeCommand<unknown>('delete_team', { name });

// Plugins and marketplaces
export const listMarketplaces = () => invokeCommand<unknown>('list_marketplaces');
export const listMarketplacePlugins = () => invokeCommand<unknown>('list_marketplace_plugins');
export const addMarketplace = (source: string) =>
  invokeCommand<unknown>('add_marketplace', { source });
export const removeMarketplace = (name: string) =>
  invokeCommand<unknown>('remove_marketplace', { name });
export const updateMarketplace = (name?: string | null) =>
  invokeCommand<unknown>('update_marketplace', { name });
export const listInstalledPlugins = () => invokeCommand<unknown>('list_installed_plugins');
export const installPlugin = (name: string, scope: string, cwd: string) =>
  invokeCommand<unknown>('install_plugin', { name, scope, cwd });
export const uninstallPlugin = (name: string, scope: string, cwd: string) =>
  invokeCommand<unknown>('uninstall_plugin', { name, scope, cwd });
export const enablePlugin = (name: string, scope: string, cwd: string) =>
  invokeCommand<unknown>('enable_plugin', { name, scope, cwd });
export const disablePlugin = (name: string, scope: string, cwd: string) =>
  invokeCommand<unknown>('disable_plugin', { name, scope, cwd });
export const updatePlugin = (name: string, scope: string, cwd: string) =>
  invokeCommand<unknown>('update_plugin', { name, scope, cwd });
export const listCodexInstalledPlugins = () => invokeCommand<unknown>('list_codex_installed_plugins');
export const toggleCodexPlugin = (pluginId: string, enabled: boolean) =>
  invokeCommand<unknown>('toggle_codex_plugin', { pluginId, enabled });

// Skills and commands
export const listProjectCommands = (cwd?: string | null) =>
  invokeCommand<unknown>('list_project_commands', { cwd });
export const listStandaloneSkills = (cwd?: string | null) =>
  invokeCommand<unknown>('list_standalone_skills', { cwd });
// A missing folder goes out as an empty text.
export const getSkillContent = (path: string, cwd?: string | null) =>
  invokeCommand<unknown>('get_skill_content', { path, cwd: cwd ?? '' });
export const createSkill = (args: {
  name: string;
  description: string;
  content: string;
  scope: string;
  cwd?: string | null;
}) => invokeCommand<unknown>('create_skill', args);
export const updateSkill = (path: string, content: string, cwd?: string | null) =>
  invokeCommand<unknown>('update_skill', { path, content, cwd });
export const deleteSkill = (path: string, cwd?: string | null) =>
  invokeCommand<unknown>('delete_skill', { path, cwd });
export const listCodexSkills = (cwd?: string | null) =>
  invokeCommand<unknown>('list_codex_skills', { cwd });
export const createCodexSkill = (args: {
  name: string;
  description: string;
  content: string;
  scope: string;
  cwd?: string | null;
}) => invokeCommand<unknown>('create_codex_skill', args);
export const deleteCodexSkill = (path: string, cwd?: string | null) =>
  invokeCommand<unknown>('delete_codex_skill', { path, cwd });
export const toggleCodexSkill = (skillPath: string, enabled: boolean, cwd?: string | null) =>
  invokeCommand<unknown>('toggle_codex_skill', { skillPath, enabled, cwd });
export const checkCommunityHealth = () => invokeCommand<unknown>('check_community_health');
export const searchCommunitySkills = (query: string, limit?: number | null) =>
  invokeCommand<unknown>('search_community_skills', { query, limit });
export const getCommunitySkillDetail = (source: string, skillId: string) =>
  invokeCommand<unknown>('get_community_skill_detail', { source, skillId });
export const installCommunitySkill = (args: {
  source: string;
  skillId: string;
  scope: string;
  cwd?: string | null;
}) => invokeCommand<unknown>('install_community_skill', args);

// MCP servers
export const listConfiguredMcpServers = (cwd?: string | null) =>
  invokeCommand<unknown>('list_configured_mcp_servers', { cwd });
export const addMcpServer = (args: {
  name: string;
  transport: string;
  scope: string;
  cwd?: string | null;
  configJson?: string | null;
  url?: string | null;
  envVars?: Record<string, string> | null;
  headers?: Record<string, string> | null;
}) => invokeCommand<unknown>('add_mcp_server', args);
export const removeMcpServer = (name: string, scope: string, cwd?: string | null) =>
  invokeCommand<unknown>('remove_mcp_server', { name, scope, cwd });
export const toggleMcpServerConfig = (args: {
  name: string;
  enabled: boolean;
  scope: string;
  cwd?: string | null;
}) => invokeCommand<unknown>('toggle_mcp_server_config', args);
export const getDisabledMcpServers = () => invokeCommand<unknown>('get_disabled_mcp_servers');
export const broadcastMcpToggle = (serverName: string, enabled: boolean) =>
  invokeCommand<number>('broadcast_mcp_toggle', { serverName, enabled });
export const listCodexMcpServers = (cwd?: string | null) =>
  invokeCommand<unknown>('list_codex_mcp_servers', { cwd });
export const addCodexMcpServer = (name: string, config: unknown) =>
  invokeCommand<unknown>('add_codex_mcp_server', { name, config });
export const removeCodexMcpServer = (name: string, scope: string, cwd?: string | null) =>
  invokeCommand<unknown>('remove_codex_mcp_server', { name, scope, cwd });
export const checkMcpRegistryHealth = () => invokeCommand<unknown>('check_mcp_registry_health');
export const searchMcpRegistry = (query: string, limit?: number | null, cursor?: string | null) =>
  invokeCommand<unknown>('search_mcp_registry', { query, limit, cursor });

// Agent definition files
export const listAgents = (cwd?: string | null) =>
  invokeCommand<unknown>('list_agents', { cwd });
export const listCodexAgents = () => invokeCommand<unknown>('list_codex_agents');
export const readAgentFile = (scope: string, fileName: string, cwd?: string | null) =>
  invokeCommand<unknown>('read_agent_file', { scope, fileName, cwd });
export const createAgentFile = (args: {
  scope: string;
  fileName: string;
  content: string;
  cwd?: string | null;
}) => invokeCommand<unknown>('create_agent_file', args);
export const updateAgentFile = (args: {
  scope: string;
  fileName: string;
  content: string;
  cwd?: string | null;
}) => invokeCommand<unknown>('update_agent_file', args);
export const deleteAgentFile = (scope: string, fileName: string, cwd?: string | null) =>
  invokeCommand<unknown>('delete_agent_file', { scope, fileName, cwd });
