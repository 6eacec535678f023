import { describe, expect, it } from 'vitest';
import { doctorReport } from './codex-doctor';

describe('the Codex doctor report', () => {
  it('reads the checks the CLI keeps by id, with its overall result', () => {
    const report = doctorReport({
      schemaVersion: 1,
      overallStatus: 'fail',
      checks: {
        'config.load': { id: 'config.load', status: 'ok', summary: 'config loaded', remediation: null },
        'auth.credentials': { id: 'auth.credentials', status: 'fail', summary: 'no Codex credentials were found', remediation: 'Run codex login.' },
        'path.aliases': { status: 'warning', summary: 'aliases missing' }
      }
    });
    expect(report).toEqual({
      overall: 'fail',
      checks: [
        { id: 'config.load', status: 'ok', summary: 'config loaded', remediation: null },
        { id: 'auth.credentials', status: 'fail', summary: 'no Codex credentials were found', remediation: 'Run codex login.' },
        { id: 'path.aliases', status: 'warn', summary: 'aliases missing', remediation: null }
      ]
    });
  });

  it('reads a list of checks with an ok flag, the worst check deciding the overall result', () => {
    expect(doctorReport({ checks: [{ name: 'auth', ok: false }, { name: 'config', ok: true }] })).toEqual({
      overall: 'fail',
      checks: [
        { id: 'auth', status: 'fail', summary: '', remediation: null },
        { id: 'config', status: 'ok', summary: '', remediation: null }
      ]
    });
    expect(doctorReport({ checks: [{ name: 'a', status: 'WARN' }, { name: 'b', status: 'passed' }] })?.overall).toBe('warn');
  });

  it.each([[null], ['text'], [[1, 2]], [{ version: '1' }], [{ checks: [] }], [{ checks: { a: 'ok' } }]])('has no report to show for %j', (value) => {
    expect(doctorReport(value)).toBeNull();
  });
});
