import { expect, send } from '../lib.mjs';

// "/doctor" chosen on the start screen runs the doctor there, as a chat does: its report shows below the
// composer, the composer empties, and no chat starts (nothing is sent to a model).
async function doctorStep({ page, base, socket, args, findings }) {
  const t = args.timeout;
  await page.goto(`${base}/chat`, { waitUntil: 'load', timeout: t });
  await page.waitForSelector('[data-testid="start-screen"]', { timeout: t });
  const runsBefore = socket.sent('start_run').length;
  await send(page, '/doctor');
  const report = page.locator('[data-testid="start-report"]');
  await report.waitFor({ timeout: 3 * t });
  const text = ((await report.textContent()) ?? '').replace(/\s+/g, ' ').trim();
  findings.doctor = { report: text.slice(0, 300), diagnostics: socket.sent('run_diagnostics').length, url: page.url() };
  expect(text.includes('Installation') && text.includes('System'), `the start screen's doctor report reads: ${text.slice(0, 300)}`);
  expect(findings.doctor.diagnostics > 0, 'the doctor did not ask for the diagnostics');
  expect(socket.sent('start_run').length === runsBefore && !new URL(page.url()).searchParams.get('run'), '"/doctor" on the start screen started a chat');
  expect((await page.locator('[data-testid="prompt-input"]').inputValue()) === '', 'the composer kept "/doctor"');
}

export const step = { name: 'doctor', backend: 'url', namedOnly: true, run: doctorStep };
