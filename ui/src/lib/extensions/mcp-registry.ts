// Turning a server of the public MCP registry into the calls that add it to either agent: a remote
// endpoint is added as HTTP, else the first package as a local command pinned to the version the
// registry lists.

export interface RegistryVariable {
  name: string;
  description?: string | null;
  value?: string | null;
  isRequired?: boolean;
  isSecret?: boolean;
}

export interface RegistryPackage {
  registryType: string;
  identifier: string;
  version?: string | null;
  environmentVariables?: RegistryVariable[];
}

export interface RegistryRemote {
  type: string;
  url: string;
  headers?: RegistryVariable[];
}

export interface RegistryServer {
  name: string;
  description: string;
  title?: string | null;
  version: string;
  packages?: RegistryPackage[];
  remotes?: RegistryRemote[];
  repository?: { url?: string | null; source?: string | null } | null;
}

export type InstallPlan =
  | { kind: 'http'; url: string; headers: RegistryVariable[] }
  | { kind: 'package'; command: 'npx' | 'uvx'; args: string[]; env: RegistryVariable[] };

export const NO_ENDPOINT = 'No package or remote endpoint found for this server';

// A version the registry lists that is a plain version, not a range or a tag like "latest".
function pinnable(version: string | null | undefined): version is string {
  return !!version && /^[0-9A-Za-z][0-9A-Za-z.+-]*$/.test(version) && version !== 'latest';
}

export function installPlan(server: RegistryServer): InstallPlan | null {
  const remote = server.remotes?.find((r) => r.url);
  if (remote) return { kind: 'http', url: remote.url, headers: remote.headers ?? [] };
  const pkg = server.packages?.[0];
  if (!pkg) return null;
  const python = pkg.registryType === 'pypi';
  const version = pinnable(pkg.version) ? pkg.version : null;
  const spec = version ? (python ? `${pkg.identifier}==${version}` : `${pkg.identifier}@${version}`) : pkg.identifier;
  return {
    kind: 'package',
    command: python ? 'uvx' : 'npx',
    args: python ? [spec] : ['-y', spec],
    env: pkg.environmentVariables ?? []
  };
}

// The variables or headers the user filled in; empty values are left out.
export function filledValues(values: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(values)) if (value.trim() !== '') out[name] = value.trim();
  return out;
}

// The form's starting values: each variable's default.
export function defaultValues(vars: readonly RegistryVariable[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const v of vars) out[v.name] = v.value ?? '';
  return out;
}

// The name a registry server gets in the agents' files: the last part of its registry name.
export function localName(server: RegistryServer): string {
  const tail = server.name.split('/').pop() ?? server.name;
  return tail || server.name;
}

// Codex server names: letters, digits, "_" and "-" only; runs of "-" collapse, no "-" at the ends.
export function codexServerName(name: string): string {
  return name
    .replace(/[^A-Za-z0-9_-]/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
}

export function claudeAddArgs(plan: InstallPlan, name: string, scope: string, cwd: string | null, values: Record<string, string>) {
  const filled = filledValues(values);
  if (plan.kind === 'http') {
    return { name, transport: 'http', scope, cwd, url: plan.url, headers: Object.keys(filled).length ? filled : null, configJson: null, envVars: null };
  }
  const config: Record<string, unknown> = { type: 'stdio', command: plan.command, args: plan.args };
  if (Object.keys(filled).length) config.env = filled;
  return { name, transport: 'stdio', scope, cwd, configJson: JSON.stringify(config), url: null, envVars: null, headers: null };
}

export function codexAddConfig(plan: InstallPlan, values: Record<string, string>): Record<string, unknown> {
  const filled = filledValues(values);
  if (plan.kind === 'http') return { url: plan.url, ...(Object.keys(filled).length ? { http_headers: filled } : {}) };
  return { command: plan.command, args: plan.args, ...(Object.keys(filled).length ? { env: filled } : {}) };
}

// The secrets an install would write in clear into a file that lives in the project (Claude's
// project scope is the project's `.mcp.json`, often committed): the filled secret variables or headers.
export function secretsInProjectFile(agent: 'claude' | 'codex', scope: string, secretNames: ReadonlySet<string>, values: Record<string, string>): string[] {
  if (agent !== 'claude' || scope !== 'project') return [];
  return Object.keys(filledValues(values)).filter((name) => secretNames.has(name));
}
