// Context snapshots: the agent's own report of what fills its context window (captured from an internal
// context-usage turn), read into the model, the token use and the categories with their shares, kept one
// per turn.

export interface ContextCategory {
  name: string;
  tokens: string;
  percentage: number;
}

export interface ContextTable {
  title: string;
  headers: string[];
  rows: string[][];
}

export interface ContextSnapshot {
  turnIndex: number;
  ts: number;
  model: string;
  usedTokens: string;
  maxTokens: string;
  percentage: number;
  categories: ContextCategory[];
  tables: ContextTable[];
}

const unbold = (s: string) => s.replace(/\*\*/g, '').trim();

function cells(line: string): string[] | null {
  const trimmed = line.trim();
  if (!trimmed.startsWith('|')) return null;
  return trimmed.replace(/^\||\|$/g, '').split('|').map(unbold);
}

const isSeparator = (row: string[]) => row.every((c) => /^:?-{2,}:?$/.test(c) || c === '');

// The snapshot in `content`, or null when it lacks the model, the token line or any category.
export function parseContextSnapshot(content: string, turnIndex: number, ts: number): ContextSnapshot | null {
  const lines = content.split('\n');
  let model = '';
  let used = '';
  let max = '';
  let percentage = NaN;
  const categories: ContextCategory[] = [];
  const tables: ContextTable[] = [];
  let section: string | null = null;
  let table: ContextTable | null = null;
  for (const raw of lines) {
    const line = unbold(raw);
    const heading = /^###\s+(.+)$/.exec(raw.trim());
    if (heading) {
      section = unbold(heading[1]);
      table = null;
      continue;
    }
    const modelMatch = /^[-*\s]*Model:\s*(.+)$/i.exec(line);
    if (modelMatch && !model) model = modelMatch[1].trim();
    const tokens = /^[-*\s]*Tokens:\s*([\d.,]+\s*[kKmM]?)\s*\/\s*([\d.,]+\s*[kKmM]?)\s*\((\d+(?:\.\d+)?)%\)/.exec(line);
    if (tokens) {
      used = tokens[1].trim();
      max = tokens[2].trim();
      percentage = Number(tokens[3]);
    }
    const row = cells(raw);
    if (!row) {
      table = null;
      continue;
    }
    if (isSeparator(row)) continue;
    if (section && section !== 'Estimated usage by category') {
      if (!table) {
        table = { title: section, headers: row, rows: [] };
        tables.push(table);
      } else table.rows.push(row);
      continue;
    }
    if (row.length === 3 && row[0] !== 'Category') {
      const pct = /^(\d+(?:\.\d+)?)%$/.exec(row[2]);
      if (pct) categories.push({ name: row[0], tokens: row[1], percentage: Number(pct[1]) });
    }
  }
  if (!model || !used || Number.isNaN(percentage) || categories.length === 0) return null;
  return { turnIndex, ts, model, usedTokens: used, maxTokens: max, percentage, categories, tables };
}

// The kept snapshots with `next` added: one per turn, a newer one replacing an older of its turn.
export function keepSnapshot(list: readonly ContextSnapshot[], next: ContextSnapshot): ContextSnapshot[] {
  return [...list.filter((s) => s.turnIndex !== next.turnIndex), next].sort((a, b) => a.turnIndex - b.turnIndex);
}

// How each share moved from one snapshot to the next (percentage points).
export function snapshotChange(before: ContextSnapshot, after: ContextSnapshot): { total: number; categories: Record<string, number> } {
  const categories: Record<string, number> = {};
  for (const c of after.categories) {
    const old = before.categories.find((b) => b.name === c.name);
    categories[c.name] = Math.round((c.percentage - (old?.percentage ?? 0)) * 10) / 10;
  }
  return { total: Math.round((after.percentage - before.percentage) * 10) / 10, categories };
}
