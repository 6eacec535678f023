// Permission modes and the answers to the prompts that a run raises: which buttons a permission
// request offers and what each sends, how a question tool's answers travel, and how a Codex
// permission profile reads.
import { t } from '$lib/i18n/index.svelte';

export interface PermissionMode {
  // The mode as the agent knows it.
  mode: string;
  // The user settings' name of the mode.
  setting: string;
  labelKey: string;
  shortKey: string;
  descriptionKey: string;
  // What the mode means for Codex, whose approval policy and sandbox it chooses.
  codexDescriptionKey: string;
}

export const PERMISSION_MODES: readonly PermissionMode[] = [
  { mode: 'default', setting: 'ask', labelKey: 'perm_mode_default', shortKey: 'perm_mode_default', descriptionKey: 'perm_mode_default_desc', codexDescriptionKey: 'perm_mode_codex_workspace_desc' },
  { mode: 'acceptEdits', setting: 'auto_read', labelKey: 'perm_mode_acceptEdits', shortKey: 'perm_mode_acceptEdits_short', descriptionKey: 'perm_mode_acceptEdits_desc', codexDescriptionKey: 'perm_mode_codex_workspace_desc' },
  { mode: 'bypassPermissions', setting: 'auto_all', labelKey: 'perm_mode_bypass', shortKey: 'perm_mode_bypass', descriptionKey: 'perm_mode_bypass_desc', codexDescriptionKey: 'perm_mode_codex_full_desc' },
  { mode: 'plan', setting: 'plan', labelKey: 'perm_mode_plan', shortKey: 'perm_mode_plan', descriptionKey: 'perm_mode_plan_desc', codexDescriptionKey: 'perm_mode_codex_readonly_desc' },
  { mode: 'auto', setting: 'auto', labelKey: 'perm_mode_auto', shortKey: 'perm_mode_auto', descriptionKey: 'perm_mode_auto_desc', codexDescriptionKey: 'perm_mode_codex_workspace_desc' },
  { mode: 'dontAsk', setting: 'dont_ask', labelKey: 'perm_mode_dontAsk', shortKey: 'perm_mode_dontAsk_short', descriptionKey: 'perm_mode_dontAsk_desc', codexDescriptionKey: 'perm_mode_codex_full_desc' }
];

export function findMode(mode: string | null | undefined): PermissionMode {
  return PERMISSION_MODES.find((m) => m.mode === mode) ?? PERMISSION_MODES[0];
}

// What a mode means for the agent: Codex reads it as an approval policy and a sandbox.
export function modeDescriptionKey(mode: PermissionMode, agent: string): string {
  return agent === 'codex' ? mode.codexDescriptionKey : mode.descriptionKey;
}

export function modeLabel(mode: string | null | undefined): string {
  return t(findMode(mode).labelKey);
}

// The settings' name of a mode.
export function settingOfMode(mode: string): string {
  return findMode(mode).setting;
}

// The next mode in the list (after the last one, the first).
export function nextMode(mode: string | null | undefined): string {
  const at = PERMISSION_MODES.findIndex((m) => m.mode === mode);
  return PERMISSION_MODES[(at + 1) % PERMISSION_MODES.length].mode;
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// One way to answer a permission request.
export interface PermissionChoice {
  id: string;
  label: string;
  behavior: 'allow' | 'deny';
  // The suggestions sent as `updatedPermissions` (null for none).
  permissions: unknown[] | null;
  interrupt?: boolean;
  // The mode a chosen "setMode" suggestion switches to.
  mode?: string;
  tone: 'primary' | 'plain' | 'danger';
}

function ruleText(rule: unknown): string {
  const r = record(rule);
  if (!r) return '';
  const name = typeof r.toolName === 'string' ? r.toolName : '';
  const content = typeof r.ruleContent === 'string' && r.ruleContent !== '' ? `(${r.ruleContent})` : '';
  return name + content;
}

// The buttons of a permission request: Allow, then one per understood suggestion (the first allow
// rule, a mode switch, a folder, hook context), then Deny and "Deny & Stop".
export function permissionChoices(suggestions: readonly unknown[] | undefined): PermissionChoice[] {
  const out: PermissionChoice[] = [{ id: 'allow', label: t('perm_allow'), behavior: 'allow', permissions: null, tone: 'primary' }];
  let ruleOffered = false;
  (suggestions ?? []).forEach((raw, index) => {
    const s = record(raw);
    if (!s) return;
    switch (s.type) {
      case 'addRules': {
        if (ruleOffered || s.behavior !== 'allow' || !Array.isArray(s.rules) || s.rules.length === 0) return;
        ruleOffered = true;
        out.push({
          id: `rule-${index}`,
          label: t('perm_alwaysAllow', { rule: ruleText(s.rules[0]) }),
          behavior: 'allow',
          permissions: [raw],
          tone: 'plain'
        });
        return;
      }
      case 'setMode': {
        if (typeof s.mode !== 'string') return;
        out.push({
          id: `mode-${index}`,
          label: t('perm_switchMode', { mode: modeLabel(s.mode) }),
          behavior: 'allow',
          permissions: [raw],
          mode: s.mode,
          tone: 'plain'
        });
        return;
      }
      case 'addDirectories': {
        const dirs = Array.isArray(s.directories) ? s.directories.filter((d): d is string => typeof d === 'string') : [];
        if (dirs.length === 0) return;
        out.push({ id: `dir-${index}`, label: t('perm_addDirectory', { dir: dirs.join(', ') }), behavior: 'allow', permissions: [raw], tone: 'plain' });
        return;
      }
      case 'additionalContext':
        out.push({ id: `context-${index}`, label: t('perm_applyHookContext'), behavior: 'allow', permissions: [raw], tone: 'plain' });
        return;
    }
  });
  out.push({ id: 'deny', label: t('perm_deny'), behavior: 'deny', permissions: null, tone: 'plain' });
  out.push({ id: 'deny-stop', label: t('perm_denyStop'), behavior: 'deny', permissions: null, interrupt: true, tone: 'danger' });
  return out;
}

export interface PermissionAnswer {
  runId: string;
  requestId: string;
  behavior: 'allow' | 'deny';
  updatedPermissions: unknown[] | null;
  updatedInput: unknown;
  denyMessage: string | null;
  interrupt: boolean | null;
}

// The arguments of `respond_permission` for a choice.
export function permissionAnswer(runId: string, requestId: string, input: unknown, choice: PermissionChoice, denyMessage?: string): PermissionAnswer {
  return {
    runId,
    requestId,
    behavior: choice.behavior,
    updatedPermissions: choice.permissions,
    updatedInput: input ?? {},
    denyMessage: choice.behavior === 'deny' && denyMessage ? denyMessage : null,
    interrupt: choice.interrupt ? true : null
  };
}

// ---- questions -----------------------------------------------------------------------------------

export interface QuestionOption {
  label: string;
  description: string;
}

export interface Question {
  id: string;
  header: string;
  question: string;
  options: QuestionOption[];
  multiSelect: boolean;
}

// The questions of a question tool's input.
export function questionsOf(input: unknown): Question[] {
  const list = record(input)?.questions;
  if (!Array.isArray(list)) return [];
  return list
    .map(record)
    .filter((q): q is Record<string, unknown> => q !== null && typeof q.question === 'string')
    .map((q, i) => ({
      id: typeof q.id === 'string' && q.id !== '' ? q.id : String(i),
      header: typeof q.header === 'string' ? q.header : '',
      question: q.question as string,
      options: (Array.isArray(q.options) ? q.options : [])
        .map(record)
        .filter((o): o is Record<string, unknown> => o !== null && typeof o.label === 'string')
        .map((o) => ({ label: o.label as string, description: typeof o.description === 'string' ? o.description : '' })),
      multiSelect: q.multiSelect === true
    }));
}

// What the user chose for one question: options and, for "Other...", a text of their own.
export interface QuestionChoice {
  selected: string[];
  other: string | null;
}

// One question's answer text: the chosen options and the "Other" text, joined with ", ".
export function answerOf(choice: QuestionChoice): string {
  const parts = [...choice.selected];
  const other = choice.other?.trim();
  if (other) parts.push(other);
  return parts.join(', ');
}

export function questionAnswered(choice: QuestionChoice | undefined): boolean {
  return !!choice && answerOf(choice) !== '';
}

// The tool input extended by the answers, for a question that arrived as a permission request:
// `answers` maps each question's text to its answer; with several questions the "Other" texts are
// added as `annotations`.
export function answeredQuestionInput(input: unknown, questions: readonly Question[], choices: Record<string, QuestionChoice>): Record<string, unknown> {
  const answers: Record<string, string> = {};
  const annotations: Record<string, { notes: string }> = {};
  for (const q of questions) {
    const choice = choices[q.id] ?? { selected: [], other: null };
    answers[q.question] = answerOf(choice);
    const note = choice.other?.trim();
    if (questions.length > 1 && note) annotations[q.question] = { notes: note };
  }
  const out: Record<string, unknown> = { ...(record(input) ?? {}), answers };
  if (Object.keys(annotations).length > 0) out.annotations = annotations;
  return out;
}

// ---- Codex permission profiles --------------------------------------------------------------------

function specialTarget(value: unknown): string | null {
  const v = record(value);
  switch (v?.kind) {
    case 'root':
      return t('perm_profile_root');
    case 'minimal':
      return t('perm_profile_minimal');
    case 'tmpdir':
      return t('perm_profile_tmpdir');
    case 'slash_tmp':
      return '/tmp';
    case 'project_roots': {
      const sub = typeof v.subpath === 'string' && v.subpath !== '' ? v.subpath : null;
      return sub ? `${t('perm_profile_projectRoots')}/${sub}` : t('perm_profile_projectRoots');
    }
    case 'unknown':
      return typeof v.path === 'string' ? v.path : null;
    default:
      return null;
  }
}

function entryTarget(path: unknown): string | null {
  const p = record(path);
  if (!p) return null;
  if (p.type === 'path' && typeof p.path === 'string') return p.path;
  if (p.type === 'glob_pattern' && typeof p.pattern === 'string') return `glob ${p.pattern}`;
  if (p.type === 'special') return specialTarget(p.value);
  return null;
}

const ACCESS_KEYS: Record<string, string> = { read: 'perm_profile_read', write: 'perm_profile_write', deny: 'perm_profile_denyRead' };

// The lines that describe a Codex permission request's profile (and its working folder). A profile
// with anything not understood adds its raw JSON as a last line.
export function permissionProfileLines(input: unknown): string[] {
  const o = record(input);
  const profile = record(o?.permissions);
  if (!profile) return [];
  const lines: string[] = [];
  let unknown = false;
  for (const key of Object.keys(profile)) if (key !== 'network' && key !== 'fileSystem') unknown = true;
  const network = profile.network;
  if (network !== undefined && network !== null) {
    const n = record(network);
    if (!n) unknown = true;
    else if (n.enabled === true) lines.push(t('perm_profile_network'));
  }
  const fs = profile.fileSystem;
  if (fs !== undefined && fs !== null) {
    const f = record(fs);
    if (!f) unknown = true;
    else {
      for (const key of Object.keys(f)) if (!['entries', 'read', 'write', 'globScanMaxDepth'].includes(key)) unknown = true;
      for (const [key, access] of [['read', 'read'], ['write', 'write']] as const) {
        const list = f[key];
        if (list === undefined || list === null) continue;
        if (!Array.isArray(list)) unknown = true;
        else
          for (const path of list) {
            if (typeof path === 'string') lines.push(t(ACCESS_KEYS[access], { target: path }));
            else unknown = true;
          }
      }
      if (Array.isArray(f.entries)) {
        for (const raw of f.entries) {
          const entry = record(raw);
          const target = entryTarget(entry?.path);
          const accessKey = typeof entry?.access === 'string' ? ACCESS_KEYS[entry.access] : undefined;
          if (target === null || !accessKey) unknown = true;
          else lines.push(t(accessKey, { target }));
        }
      } else if (f.entries !== undefined && f.entries !== null) unknown = true;
      if (typeof f.globScanMaxDepth === 'number') lines.push(t('perm_profile_globDepth', { depth: f.globScanMaxDepth }));
      else if (f.globScanMaxDepth !== undefined && f.globScanMaxDepth !== null) unknown = true;
    }
  }
  if (typeof o?.cwd === 'string' && o.cwd !== '') lines.push(t('perm_profile_cwd', { path: o.cwd }));
  if (unknown) lines.push(t('perm_profile_raw', { profile: JSON.stringify(profile) }));
  return lines;
}
