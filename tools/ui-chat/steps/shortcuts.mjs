import { Failure, expect, waitIdle, waitFor } from '../lib.mjs';

// The page's shortcuts away from the composer, through the shell's key registry: the task panel, the
// permission mode (kept with the run over a reload against a server), verbose output and fast mode in
// the CLI settings, the model picker, the shortcut help
// (Escape closes it), the undo that opens the rewind on an idle session, and the HTML export.
async function shortcutsStep(page, socket, runId, args, findings) {
  const t = args.timeout;
  const out = (findings.shortcuts = {});
  await waitIdle(page, t);
  const away = () => page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await away();
  // A browser keeps Ctrl+T and Ctrl+O: there the task panel and fast mode are on Alt+T and Alt+M.
  await page.keyboard.press('Alt+t');
  await page.locator('[data-testid="side-panel"] nav button.active', { hasText: 'Tasks' }).waitFor({ timeout: t });
  await page.keyboard.press('Alt+t');
  await page.locator('[data-testid="side-panel"]').waitFor({ state: 'detached', timeout: t });

  const mode = page.locator('[data-testid="mode-select"]');
  const before = await mode.inputValue();
  await page.keyboard.press('Shift+Tab');
  await page.waitForFunction((b) => document.querySelector('[data-testid="mode-select"]')?.value !== b, before, { timeout: t });
  out.mode = [before, await mode.inputValue()];
  if (args.url) {
    // The server keeps the mode the live session was switched to with the run: the page opened again
    // shows it, though no process reports it.
    await page.reload({ waitUntil: 'load' });
    await waitIdle(page, t);
    await page.waitForFunction((m) => document.querySelector('[data-testid="mode-select"]')?.value === m, out.mode[1], { timeout: t }).catch(async () => {
      throw new Failure(`the reopened chat's mode picker shows ${await mode.inputValue()}, not the kept ${out.mode[1]}`);
    });
  }
  await mode.selectOption(before);
  await away();

  const cliPatches = () => socket.sent('update_cli_config').map((p) => p.patch ?? p);
  await page.keyboard.press('Alt+o');
  await waitFor(() => cliPatches().some((p) => p.verbose === true), t, 'the verbose shortcut did not switch verbose output on');
  await page.getByText('Verbose output enabled').first().waitFor({ timeout: t });
  await page.keyboard.press('Alt+o');
  await waitFor(() => cliPatches().some((p) => p.verbose === false), t, 'the verbose shortcut did not switch verbose output off');
  await page.keyboard.press('Alt+m');
  await waitFor(() => cliPatches().some((p) => p.fastMode === true), t, 'the fast-mode shortcut did not switch fast mode on');
  await page.keyboard.press('Alt+m');
  await waitFor(() => cliPatches().some((p) => p.fastMode === false), t, 'the fast-mode shortcut did not switch fast mode off');
  out.cliPatches = cliPatches();

  // A browser keeps Ctrl+P (and Ctrl+N, Ctrl+S): there the model picker is on Alt+P.
  await page.keyboard.press('Control+p');
  expect((await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))) !== 'model-select', 'Ctrl+P is bound in a browser');
  await page.keyboard.press('Alt+p');
  out.modelPickerFocused = await page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
  expect(out.modelPickerFocused === 'model-select', `the model picker shortcut focused ${out.modelPickerFocused}`);
  await page.keyboard.press('Escape');
  await away();

  await page.keyboard.press('?');
  await page.waitForSelector('[data-testid="shortcut-help"]', { timeout: t });
  const keyOf = (command) => page.locator(`[data-testid="shortcut-help"] [data-testid="binding"][data-command="${command}"] [data-testid="binding-key"]`).textContent();
  out.help = [await keyOf('app:newChat'), await keyOf('app:modelPicker'), await keyOf('chat:stashPrompt')];
  expect(JSON.stringify(out.help) === JSON.stringify(['Alt+N', 'Alt+P', 'Alt+S']), `the shortcut help offers ${JSON.stringify(out.help)}`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="shortcut-help"]', { state: 'detached', timeout: t });

  // Undo on the idle live session opens the rewind; the dialog is left without rewinding.
  await page.keyboard.press('Control+Shift+Minus');
  await page.waitForSelector('[data-testid="rewind-dialog"]', { timeout: t });
  await page.locator('[data-testid="rewind-dialog"] footer button').first().click();
  await page.waitForSelector('[data-testid="rewind-dialog"]', { state: 'detached', timeout: t });

  const [download] = await Promise.all([page.waitForEvent('download', { timeout: t }), page.keyboard.press('Control+Shift+H')]);
  out.exported = download.suggestedFilename();
  expect(/\.html$/.test(out.exported), `the export shortcut saved ${out.exported}`);
  expect(socket.sent('send_session_control').filter((c) => c.subtype === 'rewind_files').length === 0, 'the undo shortcut rewound files');
}

export const step = { name: 'shortcuts', run: (c) => shortcutsStep(c.page, c.socket, c.runId, c.args, c.findings) };
