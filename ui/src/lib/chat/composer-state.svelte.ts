// The composer's draft and everything that changes it: the text, its attachments, the paste blocks,
// the "@" mention and "/" command menus, the stash, and sending. The components under
// routes/chat/composer/ render this state; a change of what the composer does starts here.
import * as api from '$lib/api/commands';
import { codexModelCache, modelChoices } from '$lib/api/caches.svelte';
import { isDesktop } from '$lib/api/desktop-shell';
import { log } from '$lib/debug/log';
import { t } from '$lib/i18n/index.svelte';
import type { SessionStore } from '$lib/session/store.svelte';
import type { AttachmentView } from '$lib/session/types';
import { toasts } from '$lib/shell/toasts.svelte';
import { tick } from 'svelte';
import { commandMenu as buildCommandMenu, type MenuItem } from './catalog';
import type { ChatCommands } from './commands.svelte';
import {
  applyMention,
  classifyFile,
  expandPasteBlocks,
  extensionOf,
  isPasteBlock,
  limitError,
  listedEntries,
  livePasteBlocks,
  MAX_PASTE_BLOCKS,
  mentionAt,
  mentionChoices,
  pasteToken,
  saveReferences,
  type MentionEntry,
  type MentionQuery,
  type PasteBlock,
  type TextFile
} from './composer';
import type { ChatController } from './controller.svelte';
import { officeToText } from './office';
import { builtinMenu, quickActions } from './slash';

const TAG = 'chat';
const MAX_ATTACHMENTS = 8;

// What the composer is given by the page that shows it, read live from its component's props.
export interface ComposerProps {
  store: SessionStore;
  controller: ChatController;
  commands?: ChatCommands | null;
  onneedfolder?: () => void;
  // The project folder of the start screen, whose commands and skills the menu offers.
  folder?: string | null;
  // The start screen's own commands: true when it handled the typed command, which then starts no chat.
  onstartcommand?: (text: string) => Promise<boolean>;
}

export class ComposerState {
  text = $state('');
  attachments = $state.raw<AttachmentView[]>([]);
  textFiles = $state.raw<TextFile[]>([]);
  // Files passed by their path, saved as the message goes out.
  references = $state.raw<File[]>([]);
  pasteBlocks = $state.raw<PasteBlock[]>([]);
  processingFiles = $state(false);
  // The "@" mention or "/" command being typed, with what it may become.
  mention = $state<MentionQuery | null>(null);
  mentionList = $state.raw<MentionEntry[]>([]);
  menuIndex = $state(0);
  notice = $state<string | null>(null);
  // A draft put aside (the stash shortcut), restored by the same shortcut.
  stashed = $state<string | null>(null);
  sending = $state(false);
  dragging = $state(false);
  // The elements the draft works on, bound by the components that render them.
  field: HTMLTextAreaElement | undefined = undefined;
  fileInput: HTMLInputElement | undefined = undefined;
  modelSelect: HTMLSelectElement | undefined = undefined;

  private pasteSeq = 0;
  private mentionGeneration = 0;
  // Each agent keeps its effort in its own settings: the shown run's agent decides which is shown.
  private effortOf: string | null = null;

  readonly hasDraft = $derived(
    this.text.trim() !== '' || this.attachments.length > 0 || this.textFiles.length > 0 || this.references.length > 0
  );
  readonly agent = $derived(this.store.agent === 'codex' ? 'codex' : 'claude');
  readonly shownBlocks = $derived(livePasteBlocks(this.text, this.pasteBlocks));
  readonly catalog = $derived(this.controller.catalog);
  // The command menu while the text is a lone "/word": the built-ins, the session's commands, the
  // project's commands and the agent's skills.
  readonly commandMenu = $derived.by(() => {
    const match = /^\/([^\s]*)$/.exec(this.text);
    if (!match) return [];
    return buildCommandMenu(match[1], {
      builtins: builtinMenu(this.agent).map((c) => ({ name: c.name, hint: c.hint, description: t(`slash_desc_${c.name}`) })),
      session: this.store.sessionCommands,
      project: this.catalog.projectCommands,
      skills: this.catalog.skillsFor(this.agent)
    });
  });
  // A remote run's project lies on its host: nothing of it can be read here.
  readonly remote = $derived(!!(this.store.run ? this.store.run.remote_host_name : this.store.remoteHostName));
  readonly projectCwd = $derived(this.store.run?.cwd ?? this.store.sessionCwd ?? this.folder ?? this.controller.startFolder());
  // The skills a Codex message can carry (chosen in the selector), on a run whose session takes them.
  readonly skillChoices = $derived(
    this.agent === 'codex' && this.store.run ? this.catalog.codexChoices.filter((s) => !this.catalog.chosen.some((c) => c.path === s.path)) : []
  );
  readonly chosenSkills = $derived(this.agent === 'codex' && this.store.run ? this.catalog.chosen : []);
  readonly quick = $derived(this.store.run && this.commands ? quickActions(this.agent, this.commands.menuNames()) : []);
  readonly efforts = $derived.by(() => {
    if (this.store.agent !== 'codex') return ['low', 'medium', 'high'];
    const model = codexModelCache.value?.models.find((m) => m.value === this.store.model);
    const levels = model?.supportedEffortLevels?.length ? model.supportedEffortLevels : ['minimal', 'low', 'medium', 'high'];
    // The kept effort stays shown even when the model's list (read again as the run changes) lacks it.
    const kept = this.controller.effort;
    return kept && !levels.includes(kept) ? [kept, ...levels] : levels;
  });
  readonly models = $derived.by(() => {
    const list = modelChoices(this.store.agent, null);
    const current = this.store.model;
    return current && !list.some((m) => m.value === current) ? [{ value: current, displayName: current }, ...list] : list;
  });

  // Made while a component initialises: the effects that keep the menus' lists in step live as long as it.
  constructor(private readonly props: () => ComposerProps) {
    $effect(() => {
      const cwd = this.remote ? null : this.projectCwd;
      void this.catalog.load(cwd, this.agent);
    });
    // Skills are chosen for one run's next message.
    $effect(() => {
      void this.store.currentRunId;
      this.catalog.chosen = [];
    });
    $effect(() => {
      const runId = this.store.currentRunId;
      if (this.agent === 'codex' && runId && this.store.sessionAlive && !this.remote) void this.catalog.loadSession(runId);
    });
    $effect(() => {
      const agent = this.store.agent;
      if (this.effortOf !== null && this.effortOf !== agent) void this.controller.loadEffort();
      this.effortOf = agent;
    });
  }

  get store(): SessionStore {
    return this.props().store;
  }

  get controller(): ChatController {
    return this.props().controller;
  }

  get commands(): ChatCommands | null {
    return this.props().commands ?? null;
  }

  get folder(): string | null {
    return this.props().folder ?? null;
  }

  focus(): void {
    this.field?.focus();
  }

  // ---- attachments ---------------------------------------------------------------------------------
  addAttachment(attachment: AttachmentView): boolean {
    if (this.attachments.length >= MAX_ATTACHMENTS) {
      this.notice = t('prompt_maxAttachments', { count: MAX_ATTACHMENTS });
      return false;
    }
    this.attachments = [...this.attachments, attachment];
    return true;
  }

  get attachmentsFull(): boolean {
    return this.attachments.length >= MAX_ATTACHMENTS;
  }

  async addFiles(files: FileList | File[] | null): Promise<void> {
    this.notice = null;
    for (const file of files ?? []) {
      const kind = classifyFile({ name: file.name, type: file.type, size: file.size });
      if (kind.kind === 'refused') {
        this.notice = kind.error;
        continue;
      }
      const refusal = limitError(kind.kind, { attachments: this.attachments.length, textFiles: this.textFiles.length });
      if (refusal) {
        this.notice = refusal;
        continue;
      }
      try {
        if (kind.kind === 'text') this.textFiles = [...this.textFiles, { name: file.name, content: await readAs(file, 'text') }];
        else if (kind.kind === 'office') {
          this.processingFiles = true;
          try {
            const content = await officeToText(extensionOf(file.name), await file.arrayBuffer());
            this.textFiles = [...this.textFiles, { name: file.name, content }];
          } catch (err) {
            log.warn(TAG, 'office conversion failed', file.name, err);
            this.notice = t('prompt_convertFailed', { name: file.name });
          } finally {
            this.processingFiles = false;
          }
        } else if (kind.kind === 'binary') {
          const contentBase64 = await readAs(file, 'base64');
          this.attachments = [...this.attachments, { name: file.name, type: kind.mediaType, size: file.size, contentBase64 }];
        } else {
          this.references = [...this.references, file];
        }
      } catch (err) {
        log.warn(TAG, 'attachment failed', file.name, err);
        this.notice = err instanceof Error ? err.message : String(err);
      }
    }
    if (this.fileInput) this.fileInput.value = '';
  }

  // Dropped paths become references in the text, folders and files counted apart.
  async addPathReferences(paths: string[]): Promise<void> {
    if (paths.length === 0) return;
    this.processingFiles = true;
    const folders: string[] = [];
    const files: string[] = [];
    try {
      for (let i = 0; i < paths.length; i += 5) {
        const batch = paths.slice(i, i + 5);
        const kinds = await Promise.all(batch.map((p) => api.checkIsDirectory(p).catch(() => false)));
        batch.forEach((p, j) => (kinds[j] ? folders : files).push(p));
      }
    } finally {
      this.processingFiles = false;
    }
    const quoted = [...folders, ...files].map((p) => (/\s/.test(p) ? `"${p}"` : p));
    const text = this.text;
    this.text = text ? `${text}${text.endsWith(' ') || text.endsWith('\n') ? '' : ' '}${quoted.join(' ')} ` : `${quoted.join(' ')} `;
    if (folders.length > 0) toasts.show(t('prompt_foldersReferenced', { count: folders.length }));
    if (files.length > 0) toasts.show(t('prompt_filesReferenced', { count: files.length }));
    this.focus();
  }

  removeAttachment(index: number): void {
    this.attachments = without(this.attachments, index);
  }

  removeTextFile(index: number): void {
    this.textFiles = without(this.textFiles, index);
  }

  removeReference(index: number): void {
    this.references = without(this.references, index);
  }

  // ---- drag and drop in a browser --------------------------------------------------------------------
  dragOver(event: DragEvent): void {
    if (!event.dataTransfer?.types.includes('Files')) return;
    event.preventDefault();
    this.dragging = true;
  }

  async drop(event: DragEvent): Promise<void> {
    this.dragging = false;
    if (!event.dataTransfer || event.dataTransfer.files.length === 0) return;
    event.preventDefault();
    // The desktop window reports the dropped paths itself.
    if (isDesktop()) return;
    await this.addFiles([...event.dataTransfer.files]);
  }

  // ---- "@" mentions and "/" commands ---------------------------------------------------------------
  async updateMention(): Promise<void> {
    const query = mentionAt(this.text, this.field?.selectionStart ?? this.text.length);
    this.mention = query;
    if (!query) return;
    const store = this.store;
    const cwd = store.run?.cwd ?? store.sessionCwd ?? this.controller.startFolder();
    if (!cwd || store.run?.remote_host_name) {
      this.mentionList = [];
      return;
    }
    const generation = ++this.mentionGeneration;
    const folder = query.folder.startsWith('/') ? query.folder : `${cwd.replace(/\/$/, '')}/${query.folder}`;
    try {
      const entries = listedEntries(await api.listDirectory(folder, true));
      if (generation !== this.mentionGeneration) return;
      this.mentionList = mentionChoices(entries, query.prefix);
      this.menuIndex = 0;
    } catch (err) {
      log.debug(TAG, 'mention listing failed', folder, err);
      if (generation === this.mentionGeneration) this.mentionList = [];
    }
  }

  get mentionShown(): boolean {
    return !!this.mention && this.mentionList.length > 0;
  }

  async chooseMention(entry: MentionEntry): Promise<void> {
    if (!this.mention) return;
    const next = applyMention(this.text, this.mention, this.field?.selectionStart ?? this.text.length, entry);
    this.text = next.text;
    this.mention = null;
    this.mentionList = [];
    await tick();
    this.field?.setSelectionRange(next.caret, next.caret);
    this.focus();
    if (entry.isDir) void this.updateMention();
  }

  // A Codex skill from the menu is chosen in the skill selector; anything else is typed.
  chooseCommand(item: MenuItem): void {
    if (item.skill && this.agent === 'codex') {
      if (this.store.run) this.catalog.choose(item.skill);
      this.text = '';
    } else this.text = `/${item.name} `;
    this.focus();
  }

  async runQuickAction(name: string): Promise<void> {
    const commands = this.commands;
    if (!commands) return;
    if (!(await commands.run(`/${name}`))) await this.controller.send({ text: `/${name}`, attachments: [], textFiles: [], references: [] });
  }

  // ---- paste -----------------------------------------------------------------------------------------
  async paste(event: ClipboardEvent): Promise<void> {
    const data = event.clipboardData;
    if (!data) return;
    const files = [...data.files];
    if (files.length > 0) {
      event.preventDefault();
      await this.addFiles(files);
      return;
    }
    const pasted = data.getData('text/plain');
    if (!pasted) {
      if (isDesktop()) {
        event.preventDefault();
        await this.pasteClipboardFiles();
      }
      return;
    }
    if (!isPasteBlock(pasted)) return;
    event.preventDefault();
    if (livePasteBlocks(this.text, this.pasteBlocks).length >= MAX_PASTE_BLOCKS) {
      this.notice = t('prompt_maxPasteBlocks', { count: MAX_PASTE_BLOCKS });
      return;
    }
    const block = { seq: ++this.pasteSeq, content: pasted };
    this.pasteBlocks = [...livePasteBlocks(this.text, this.pasteBlocks), block];
    const token = pasteToken(block);
    const text = this.text;
    const start = this.field?.selectionStart ?? text.length;
    const end = this.field?.selectionEnd ?? start;
    this.text = text.slice(0, start) + token + text.slice(end);
    await tick();
    this.field?.setSelectionRange(start + token.length, start + token.length);
  }

  // A paste block leaves the draft with its token.
  removePasteBlock(block: PasteBlock): void {
    this.text = this.text.split(pasteToken(block)).join('');
  }

  // A paste without text on the desktop: the files copied in the file manager, if it answers quickly.
  private async pasteClipboardFiles(): Promise<void> {
    const listed = await Promise.race([
      api.getClipboardFiles().catch(() => null),
      new Promise<null>((resolve) => setTimeout(() => resolve(null), 250))
    ]);
    const paths = Array.isArray(listed) ? listed.filter((p): p is string => typeof p === 'string') : [];
    const files: File[] = [];
    for (const path of paths) {
      const name = path.split('/').pop() ?? path;
      const kind = classifyFile({ name, type: '', size: 0 });
      try {
        if (kind.kind === 'text') {
          const content = (await api.readClipboardFile(path, true)) as { content?: string } | string;
          files.push(new File([typeof content === 'string' ? content : (content.content ?? '')], name, { type: 'text/plain' }));
        } else {
          const read = (await api.readClipboardFile(path, false)) as { contentBase64?: string; content?: string; mediaType?: string } | string;
          const b64 = typeof read === 'string' ? read : (read.contentBase64 ?? read.content ?? '');
          const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
          files.push(new File([bytes], name, { type: typeof read === 'string' ? '' : (read.mediaType ?? '') }));
        }
      } catch (err) {
        log.warn(TAG, 'clipboard file unreadable', path, err);
      }
    }
    if (files.length > 0) await this.addFiles(files);
  }

  // ---- the draft as a whole --------------------------------------------------------------------------
  insert(value: string): void {
    this.text = this.text ? `${this.text}\n${value}` : value;
    this.focus();
  }

  // Puts the text aside, or brings a stashed text back (keeping what was typed meanwhile after it).
  toggleStash(): void {
    if (this.stashed !== null) {
      this.text = this.text.trim() ? `${this.stashed}\n${this.text}` : this.stashed;
      this.stashed = null;
    } else if (this.text.trim() !== '') {
      this.stashed = this.text;
      this.text = '';
    }
    this.focus();
  }

  // The model picker shortcut: the model list takes the focus and opens where the browser can.
  openModelPicker(): void {
    const select = this.modelSelect;
    if (!select) return;
    select.focus();
    try {
      select.showPicker?.();
    } catch {
      // Opening needs a user gesture in some browsers; the focused list still answers the arrow keys.
    }
  }

  async send(): Promise<void> {
    if (this.sending || !this.hasDraft) return;
    this.sending = true;
    this.notice = null;
    this.mention = null;
    const typed = this.text;
    const blocks = this.pasteBlocks;
    const commands = this.commands;
    try {
      const startCommand = this.props().onstartcommand;
      const runCommand = commands ? (text: string) => commands.run(text) : startCommand;
      if (runCommand && typed.trim().startsWith('/') && this.attachments.length === 0 && this.textFiles.length === 0) {
        if (await runCommand(typed.trim())) {
          this.text = '';
          this.pasteBlocks = [];
          return;
        }
      }
      const files = this.references;
      let paths: string[] = [];
      if (files.length > 0) {
        this.processingFiles = true;
        let saved: Awaited<ReturnType<typeof saveReferences>>;
        try {
          saved = await saveReferences(files, async (file) => api.saveTempAttachment(file.name, await readAs(file, 'base64')));
        } finally {
          this.processingFiles = false;
        }
        if ('error' in saved) {
          this.notice = saved.error;
          return;
        }
        paths = saved.paths;
      }
      const draft = { text: expandPasteBlocks(typed, livePasteBlocks(typed, blocks)), attachments: this.attachments, textFiles: this.textFiles, references: paths };
      this.text = '';
      this.attachments = [];
      this.textFiles = [];
      this.references = [];
      this.pasteBlocks = [];
      const outcome = await this.controller.send(draft);
      if (outcome === 'need-folder' || outcome === 'failed') {
        this.attachments = draft.attachments;
        this.textFiles = draft.textFiles;
        this.references = files;
        this.text = typed;
        this.pasteBlocks = blocks;
        if (outcome === 'need-folder') this.props().onneedfolder?.();
      }
    } finally {
      this.sending = false;
    }
  }

  // Enter sends, Shift+Enter starts a new line, Escape interrupts a running turn; an open menu takes
  // the arrows, Tab and (for mentions) Enter first.
  keydown(event: KeyboardEvent): void {
    if (event.isComposing || event.keyCode === 229) return;
    const mentionShown = this.mentionShown;
    const menuLength = mentionShown ? this.mentionList.length : this.commandMenu.length;
    if (menuLength > 0) {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        this.menuIndex = (this.menuIndex + (event.key === 'ArrowDown' ? 1 : menuLength - 1)) % menuLength;
        return;
      }
      if (event.key === 'Tab' || (event.key === 'Enter' && mentionShown)) {
        event.preventDefault();
        if (mentionShown) void this.chooseMention(this.mentionList[this.menuIndex] ?? this.mentionList[0]);
        else this.chooseCommand(this.commandMenu[this.menuIndex] ?? this.commandMenu[0]);
        return;
      }
      if (event.key === 'Escape' && this.mention) {
        event.preventDefault();
        this.mention = null;
        this.mentionList = [];
        return;
      }
    }
    if (event.key === 'Enter' && !event.shiftKey && !event.altKey) {
      event.preventDefault();
      void this.send();
    } else if (event.key === 'Escape' && this.store.running) {
      event.preventDefault();
      void this.controller.interrupt();
    }
  }
}

function without<T>(list: T[], index: number): T[] {
  return list.filter((_, i) => i !== index);
}

function readAs(file: File, how: 'text' | 'base64'): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error ?? new Error(file.name));
    reader.onload = () => {
      const result = String(reader.result ?? '');
      resolve(how === 'text' ? result : result.slice(result.indexOf(',') + 1));
    };
    if (how === 'text') reader.readAsText(file);
    else reader.readAsDataURL(file);
  });
}
