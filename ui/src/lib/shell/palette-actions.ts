// What each palette entry does. The context carries the current run, agent and project and the
// frame's own ways to show things, so the actions stay testable without a page.
import * as api from '$lib/api/commands';
import { chooseSavePath, isDesktop } from '$lib/api/desktop-shell';
import { onWindowEvent, raiseWindowEvent, WINDOW_EVENTS } from '$lib/browser/window-events';
import { log } from '$lib/debug/log';
import { exportFileName, REVIEW_PROMPT, runInfoText } from './palette';

export const EXPORT_ACK_MS = 500;

export interface PaletteContext {
  runId: string | null;
  agent: string;
  // The project the sidebar's git view shows: the open chat's, else the current one.
  project: string | null;
  t: (key: string, params?: Record<string, unknown>) => string;
  navigate(href: string): void;
  showInfo(title: string, text: string): void;
  openPermissions(): void;
  openFolderChooser(): void;
  openAbout(): void;
  // Runs a registered shortcut callback (the chat page's model picker); false when none is registered.
  runBinding(command: string): boolean;
  notify(text: string, tone?: 'info' | 'error'): void;
}

function needRun(ctx: PaletteContext): string | null {
  if (!ctx.runId) ctx.notify(ctx.t('palette_noRun'), 'error');
  return ctx.runId;
}

function needProject(ctx: PaletteContext): string | null {
  if (!ctx.project) ctx.notify(ctx.t('palette_noProject'), 'error');
  return ctx.project;
}

// Saves a text with the desktop's save dialog, or as a download in a browser.
async function saveText(name: string, content: string, filterName: string, extension: string): Promise<boolean> {
  const chosen = await chooseSavePath({ defaultPath: name, filters: [{ name: filterName, extensions: [extension] }] }).catch(() => null);
  if (chosen) {
    await api.writeTextFile(chosen, content);
    return true;
  }
  if (typeof document === 'undefined' || isDesktop()) return false;
  const url = URL.createObjectURL(new Blob([content], { type: 'text/markdown' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return true;
}

// Asks the chat page to export itself as HTML; resolves whether it answered within 500 ms.
export function requestHtmlExport(wait = EXPORT_ACK_MS): Promise<boolean> {
  return new Promise((resolve) => {
    const off = onWindowEvent(WINDOW_EVENTS.exportHtmlAck, () => {
      clearTimeout(timer);
      off();
      resolve(true);
    });
    const timer = setTimeout(() => {
      off();
      log.warn('palette', 'chat page is not open: no HTML export');
      resolve(false);
    }, wait);
    raiseWindowEvent(WINDOW_EVENTS.exportHtml);
  });
}

export async function runPaletteAction(id: string, ctx: PaletteContext): Promise<void> {
  const { t } = ctx;
  switch (id) {
    case 'switch-model':
    case 'set-model':
      if (!ctx.runBinding('app:modelPicker')) ctx.navigate('/chat');
      return;
    case 'compact':
    case 'review': {
      const runId = needRun(ctx);
      if (runId) await api.sendSessionMessage({ runId, message: id === 'compact' ? '/compact' : REVIEW_PROMPT });
      return;
    }
    case 'toggle-plan': {
      const settings = await api.getAgentSettings('claude');
      await api.updateAgentSettings('claude', { plan_mode: !settings.plan_mode });
      ctx.notify(t(settings.plan_mode ? 'palette_planOff' : 'palette_planOn'));
      return;
    }
    case 'export-chat': {
      const runId = needRun(ctx);
      if (!runId) return;
      const markdown = await api.exportConversation(runId);
      if (await saveText(exportFileName(runId), markdown, 'Markdown', 'md')) ctx.notify(t('palette_exported'));
      return;
    }
    case 'export-chat-html':
      if (!(await requestHtmlExport())) ctx.notify(t('palette_chatNotOpen'), 'error');
      return;
    case 'new-claude':
      ctx.navigate('/chat?agent=claude');
      return;
    case 'stop-run': {
      const runId = needRun(ctx);
      if (runId) await api.stopRun(runId);
      return;
    }
    case 'git-diff': {
      const cwd = needProject(ctx);
      if (!cwd) return;
      const diff = String((await api.getGitDiff(cwd, false)) ?? '');
      ctx.showInfo(t('palette_git-diff'), diff.trim() ? diff : t('palette_noChanges'));
      return;
    }
    case 'git-status': {
      const cwd = needProject(ctx);
      if (!cwd) return;
      const status = String((await api.getGitStatus(cwd)) ?? '');
      ctx.showInfo(t('palette_git-status'), status.trim() ? status : t('palette_workingTreeClean'));
      return;
    }
    case 'token-cost': {
      const runId = needRun(ctx);
      if (!runId) return;
      const artifacts = (await api.getRunArtifacts(runId)) as Parameters<typeof runInfoText>[0];
      ctx.showInfo(t('palette_runInfo'), runInfoText(artifacts, t));
      return;
    }
    case 'go-chat':
    case 'go-explorer':
    case 'go-plugins':
    case 'go-memory':
    case 'go-usage':
    case 'go-history':
    case 'go-teams':
    case 'go-release-notes':
    case 'go-settings':
      ctx.navigate(`/${id.slice(3)}`);
      return;
    case 'set-cwd':
      ctx.openFolderChooser();
      return;
    case 'configure-tools':
      ctx.navigate('/settings');
      return;
    case 'permissions':
      ctx.openPermissions();
      return;
    case 'doctor': {
      const lines: string[] = [];
      for (const agent of ['claude', 'codex']) {
        try {
          const check = (await api.checkAgentCli(agent)) as { found?: boolean; version?: string };
          lines.push(`${agent}: ${check.found ? t('palette_installed', { version: check.version ?? '' }).trim() : t('palette_notFound')}`);
        } catch (err) {
          lines.push(`${agent}: ${err instanceof Error ? err.message : String(err)}`);
        }
      }
      ctx.showInfo(t('palette_doctor'), lines.join('\n'));
      return;
    }
    case 'version':
      ctx.openAbout();
      return;
    default:
      log.warn('palette', 'unknown entry', id);
  }
}
