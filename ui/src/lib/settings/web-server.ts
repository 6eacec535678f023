// The built-in web server's form: field checks, the configuration sent to `restart_web_server`, and
// the access link another device opens.

export const LOCAL_BIND = '127.0.0.1';
export const LAN_BIND = '0.0.0.0';
const WILDCARD_BINDS = new Set(['0.0.0.0', '::', '[::]']);
const V6_WILDCARD_BINDS = new Set(['::', '[::]']);

export interface WebServerForm {
  enabled: boolean;
  port: string;
  bind: string;
  tunnelUrl: string;
  allowedOrigins: string[];
}

export interface WebServerConfig {
  enabled: boolean;
  port: number;
  bind: string;
  allowed_origins: string[] | null;
  tunnel_url: string | null;
}

export type Check = { ok: true } | { ok: false; error: 'port' | 'tunnel' | 'origin' };

export function parsePort(text: string): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const port = Number(text.trim());
  return port >= 1024 && port <= 65535 ? port : null;
}

function httpUrl(text: string): URL | null {
  try {
    const url = new URL(text.trim());
    return url.protocol === 'http:' || url.protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}

// The origin of an allowed-origin entry (scheme, host and port only), or null when it is not http(s).
export function originOf(text: string): string | null {
  return httpUrl(text)?.origin ?? null;
}

// Adds an origin to the list: reduced to its origin, never twice. Null when the entry is not http(s).
export function addOrigin(list: readonly string[], entry: string): string[] | null {
  const origin = originOf(entry);
  if (origin === null) return null;
  return list.includes(origin) ? [...list] : [...list, origin];
}

export function checkForm(form: WebServerForm): Check {
  if (parsePort(form.port) === null) return { ok: false, error: 'port' };
  if (form.tunnelUrl.trim() !== '' && httpUrl(form.tunnelUrl) === null) return { ok: false, error: 'tunnel' };
  if (form.allowedOrigins.some((o) => originOf(o) === null)) return { ok: false, error: 'origin' };
  return { ok: true };
}

// What "Apply & Restart" (or the switch) sends; disabling sends the empty form the server expects.
export function restartConfig(form: WebServerForm): WebServerConfig {
  if (!form.enabled) return { enabled: false, port: 0, bind: '', allowed_origins: null, tunnel_url: null };
  const tunnel = form.tunnelUrl.trim();
  return {
    enabled: true,
    port: parsePort(form.port) ?? 0,
    bind: form.bind,
    allowed_origins: form.allowedOrigins.length > 0 ? [...form.allowedOrigins] : null,
    tunnel_url: tunnel === '' ? null : tunnel
  };
}

export function isWildcardBind(bind: string): boolean {
  return WILDCARD_BINDS.has(bind);
}

export function prefersV6(bind: string): boolean {
  return V6_WILDCARD_BINDS.has(bind);
}

// The address to open on another device. The token always travels in the fragment ("#token="), which
// the login page reads and which never reaches a server or a proxy's log, also through a tunnel.
// Null when the server listens on every interface and no LAN address is known.
export function accessLink(args: { bind: string; port: number; token: string; tunnelUrl?: string | null; lanIp?: string | null }): string | null {
  const fragment = `/login#token=${encodeURIComponent(args.token)}`;
  const tunnel = args.tunnelUrl ? httpUrl(args.tunnelUrl) : null;
  if (tunnel) return `${tunnel.origin}${fragment}`;
  let host = args.bind;
  if (isWildcardBind(args.bind)) {
    if (!args.lanIp) return null;
    host = args.lanIp;
  }
  if (host.includes(':') && !host.startsWith('[')) host = `[${host}]`;
  return `http://${host}:${args.port}${fragment}`;
}

// A token shown masked until the user asks to see it.
export function maskToken(token: string): string {
  if (token.length <= 4) return '••••';
  return `${'•'.repeat(8)}${token.slice(-4)}`;
}
