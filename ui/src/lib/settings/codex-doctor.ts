// The Codex CLI's own health report (`codex doctor --json`, passed through unchanged) as an overall
// result and one line per check. The CLI keeps its checks in a map by id; older builds print a list
// with an `ok` flag. A report of neither shape is shown as its JSON.
export type DoctorStatus = 'ok' | 'warn' | 'fail' | 'unknown';

export interface DoctorCheck {
  id: string;
  status: DoctorStatus;
  summary: string;
  remediation: string | null;
}

export interface DoctorReport {
  overall: DoctorStatus;
  checks: DoctorCheck[];
}

const SPELLINGS: Record<string, DoctorStatus> = {
  ok: 'ok',
  pass: 'ok',
  passed: 'ok',
  warn: 'warn',
  warning: 'warn',
  fail: 'fail',
  failed: 'fail',
  error: 'fail'
};

const RANK: Record<DoctorStatus, number> = { ok: 0, unknown: 1, warn: 2, fail: 3 };

function statusOf(value: unknown, ok: unknown): DoctorStatus {
  if (typeof value === 'string') return SPELLINGS[value.toLowerCase()] ?? 'unknown';
  if (typeof ok === 'boolean') return ok ? 'ok' : 'fail';
  return 'unknown';
}

const text = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value : null);

function checkOf(raw: unknown, fallbackId: string): DoctorCheck | null {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const c = raw as Record<string, unknown>;
  return {
    id: text(c.id) ?? text(c.name) ?? fallbackId,
    status: statusOf(c.status, c.ok),
    summary: text(c.summary) ?? text(c.message) ?? '',
    remediation: text(c.remediation)
  };
}

// The report, or null when the value has no checks to show.
export function doctorReport(value: unknown): DoctorReport | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const report = value as Record<string, unknown>;
  const raw = report.checks;
  let entries: Array<[string, unknown]>;
  if (Array.isArray(raw)) entries = raw.map((c, i) => [String(i + 1), c]);
  else if (raw !== null && typeof raw === 'object') entries = Object.entries(raw);
  else return null;
  const checks = entries.map(([id, c]) => checkOf(c, id)).filter((c): c is DoctorCheck => c !== null);
  if (checks.length === 0) return null;
  const stated = report.overallStatus ?? report.overall_status ?? report.status;
  // Without a stated overall result the worst check decides.
  const overall =
    typeof stated === 'string' ? statusOf(stated, undefined) : checks.reduce<DoctorStatus>((w, c) => (RANK[c.status] > RANK[w] ? c.status : w), 'ok');
  return { overall, checks };
}
