// Remote SSH hosts as the settings keep them (`remote_hosts`): the form's checks and the list edits.

export interface RemoteHost {
  name: string;
  host: string;
  user: string;
  port: number;
  key_path?: string;
  remote_cwd?: string;
  remote_claude_path?: string;
  forward_api_key: boolean;
}

export interface RemoteHostForm {
  name: string;
  host: string;
  user: string;
  port: string;
  keyPath: string;
  remoteCwd: string;
  remoteClaudePath: string;
  forwardApiKey: boolean;
}

export const EMPTY_HOST_FORM: RemoteHostForm = {
  name: '',
  host: '',
  user: '',
  port: '22',
  keyPath: '',
  remoteCwd: '',
  remoteClaudePath: '',
  forwardApiKey: false
};

export function formOf(host: RemoteHost): RemoteHostForm {
  return {
    name: host.name,
    host: host.host,
    user: host.user,
    port: String(host.port ?? 22),
    keyPath: host.key_path ?? '',
    remoteCwd: host.remote_cwd ?? '',
    remoteClaudePath: host.remote_claude_path ?? '',
    forwardApiKey: host.forward_api_key === true
  };
}

export type HostFormError = 'required' | 'port';

// The record a form describes, or what is wrong with it (name, host and user are required).
export function hostOf(form: RemoteHostForm): RemoteHost | HostFormError {
  const name = form.name.trim();
  const host = form.host.trim();
  const user = form.user.trim();
  if (!name || !host || !user) return 'required';
  const portText = form.port.trim() || '22';
  if (!/^\d+$/.test(portText) || Number(portText) < 1 || Number(portText) > 65535) return 'port';
  const out: RemoteHost = { name, host, user, port: Number(portText), forward_api_key: form.forwardApiKey };
  if (form.keyPath.trim()) out.key_path = form.keyPath.trim();
  if (form.remoteCwd.trim()) out.remote_cwd = form.remoteCwd.trim();
  if (form.remoteClaudePath.trim()) out.remote_claude_path = form.remoteClaudePath.trim();
  return out;
}

// The list after saving `host`: the entry named `replacing` (or of the same name) is replaced in place,
// otherwise the host is appended.
export function upsertHost(list: readonly RemoteHost[], host: RemoteHost, replacing: string | null = null): RemoteHost[] {
  const target = replacing ?? host.name;
  const index = list.findIndex((h) => h.name === target);
  if (index < 0) return [...list, host];
  const out = [...list];
  out[index] = host;
  return out;
}

export function removeHost(list: readonly RemoteHost[], name: string): RemoteHost[] {
  return list.filter((h) => h.name !== name);
}

// The command that puts the public key on the host.
export function copyIdCommand(pubKeyPath: string, host: RemoteHostForm, copyIdAvailable: boolean): string {
  const port = host.port.trim() && host.port.trim() !== '22' ? ` -p ${host.port.trim()}` : '';
  const target = `${host.user.trim() || 'user'}@${host.host.trim() || 'host'}`;
  if (copyIdAvailable) return `ssh-copy-id -i ${pubKeyPath}${port} ${target}`;
  return `cat ${pubKeyPath} | ssh${port} ${target} 'mkdir -p ~/.ssh && chmod 700 ~/.ssh && cat >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys'`;
}

// The line shown for a failed connection test. The server's texts already say what failed ("SSH failed
// (exit 255): …", "SSH connection timed out (15s)") and are shown as they are; only a bare cause gets
// the page's own prefix.
export function sshFailureText(error: string | null | undefined, prefixed: (error: string) => string): string {
  const text = (error ?? '').trim();
  return /^SSH\b/.test(text) ? text : prefixed(text);
}
