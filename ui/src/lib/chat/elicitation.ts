// The form of an MCP server's input request, built from its requested schema (a flat JSON schema
// object of text, number, boolean and choice fields), and the content sent back.

export type FieldKind = 'text' | 'number' | 'integer' | 'boolean' | 'choice';

export interface FormField {
  name: string;
  label: string;
  description: string;
  kind: FieldKind;
  required: boolean;
  options: Array<{ value: string; label: string }>;
  initial: string | boolean;
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function formFields(schema: unknown): FormField[] {
  const s = record(schema);
  const properties = record(s?.properties);
  if (!properties) return [];
  const required = new Set(Array.isArray(s?.required) ? s.required.filter((r): r is string => typeof r === 'string') : []);
  return Object.entries(properties).map(([name, raw]) => {
    const p = record(raw) ?? {};
    const choices = Array.isArray(p.enum) ? p.enum.map(String) : null;
    const names = Array.isArray(p.enumNames) ? p.enumNames.map(String) : [];
    const kind: FieldKind = choices
      ? 'choice'
      : p.type === 'boolean'
        ? 'boolean'
        : p.type === 'integer'
          ? 'integer'
          : p.type === 'number'
            ? 'number'
            : 'text';
    const fallback = kind === 'boolean' ? false : '';
    const initial = p.default === undefined || p.default === null ? fallback : kind === 'boolean' ? p.default === true : String(p.default);
    return {
      name,
      label: typeof p.title === 'string' && p.title !== '' ? p.title : name,
      description: typeof p.description === 'string' ? p.description : '',
      kind,
      required: required.has(name),
      options: (choices ?? []).map((value, i) => ({ value, label: names[i] ?? value })),
      initial
    };
  });
}

export type FormValues = Record<string, string | boolean>;

// The content to send, or the names of the required fields left empty or not numbers.
export function formContent(fields: readonly FormField[], values: FormValues): { content: Record<string, unknown> } | { invalid: string[] } {
  const content: Record<string, unknown> = {};
  const invalid: string[] = [];
  for (const f of fields) {
    const value = values[f.name] ?? f.initial;
    if (f.kind === 'boolean') {
      content[f.name] = value === true;
      continue;
    }
    const text = String(value).trim();
    if (text === '') {
      if (f.required) invalid.push(f.name);
      continue;
    }
    if (f.kind === 'number' || f.kind === 'integer') {
      const n = Number(text);
      if (!Number.isFinite(n) || (f.kind === 'integer' && !Number.isInteger(n))) invalid.push(f.name);
      else content[f.name] = n;
      continue;
    }
    content[f.name] = text;
  }
  return invalid.length > 0 ? { invalid } : { content };
}
