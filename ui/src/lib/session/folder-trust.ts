// A folder's own agent configuration runs only in a folder the user trusted. A start in a folder whose
// configuration the user has not answered for starts nothing and replies with what that configuration
// would do; the chat shows it and waits for the answer, which goes to the native side before the same
// start is made again.
import { t } from '$lib/i18n/index.svelte';
import { Cancelled } from './cancel';

// One thing the configuration would do: `kind` a fixed word (see folderTrustKindKey), `name` what the
// file calls it, `detail` the command line, rule or address, `file` the file that says so.
export interface FolderConfigItem {
  kind: string;
  name: string;
  detail: string;
  file: string;
}

export interface FolderTrustAsk {
  agent: string;
  folder: string;
  // False where the CLI never records trust (Claude's home folder): only "Start without it" is offered.
  canTrust: boolean;
  files: string[];
  programs: FolderConfigItem[];
  permissions: FolderConfigItem[];
  addresses: FolderConfigItem[];
  environment: FolderConfigItem[];
}

export type FolderTrustAnswer = 'trust' | 'decline' | 'cancel';

const KINDS = new Set([
  'hook',
  'mcp_server',
  'notify',
  'status_line',
  'helper',
  'plugin',
  'marketplace',
  'allow',
  'mode',
  'directory',
  'sandbox',
  'approval',
  'mcp_approval',
  'provider',
  'env'
]);

// The catalogue key that names a kind; an unknown kind is shown by the generic label.
export function folderTrustKindKey(kind: string): string {
  return KINDS.has(kind) ? `folderTrust_kind_${kind}` : 'folderTrust_kind_other';
}

function items(value: unknown): FolderConfigItem[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((v): v is Record<string, unknown> => !!v && typeof v === 'object')
    .map((v) => ({
      kind: typeof v.kind === 'string' ? v.kind : '',
      name: typeof v.name === 'string' ? v.name : '',
      detail: typeof v.detail === 'string' ? v.detail : '',
      file: typeof v.file === 'string' ? v.file : ''
    }));
}

// The question a start's reply carries, or null for a start that went ahead.
export function folderTrustAsk(reply: unknown): FolderTrustAsk | null {
  if (!reply || typeof reply !== 'object') return null;
  const ask = (reply as Record<string, unknown>).folderTrust;
  if (!ask || typeof ask !== 'object') return null;
  const a = ask as Record<string, unknown>;
  return {
    agent: typeof a.agent === 'string' ? a.agent : '',
    folder: typeof a.folder === 'string' ? a.folder : '',
    canTrust: a.canTrust !== false,
    files: Array.isArray(a.files) ? a.files.filter((f): f is string => typeof f === 'string') : [],
    programs: items(a.programs),
    permissions: items(a.permissions),
    addresses: items(a.addresses),
    environment: items(a.environment)
  };
}

// Makes `start`; when it asks about the folder, puts the question to the user (`ask`), stores the answer
// (`answer`) and makes the start once more. A question left unanswered (the page moved on) cancels.
export async function withFolderTrust<T>(
  start: () => Promise<T>,
  ask: (question: FolderTrustAsk) => Promise<FolderTrustAnswer>,
  answer: (trust: boolean) => Promise<unknown>
): Promise<T> {
  const first = await start();
  const question = folderTrustAsk(first);
  if (!question) return first;
  const choice = await ask(question);
  if (choice === 'cancel') throw new Cancelled();
  await answer(choice === 'trust');
  const again = await start();
  // Answered, the folder is trusted or declined: a second question means the answer was not kept.
  if (folderTrustAsk(again)) throw new Error(t('folderTrust_notKept'));
  return again;
}
