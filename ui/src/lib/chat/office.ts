// Word and Excel files become text in the page, so the agent reads them like any text file. The
// libraries are loaded on first use: most conversations never attach one.

export const OFFICE_EXTENSIONS: ReadonlySet<string> = new Set(['docx', 'xlsx']);

// The document's text, paragraphs on lines of their own.
export async function docxToText(data: ArrayBuffer): Promise<string> {
  const mammoth = await import('mammoth');
  const extract = mammoth.extractRawText ?? (mammoth as unknown as { default: typeof mammoth }).default.extractRawText;
  // The page's build of the library reads `arrayBuffer`; under Node (the tests) it reads `buffer`.
  const nodeBuffer = (globalThis as { Buffer?: { from(data: ArrayBuffer): unknown } }).Buffer?.from(data);
  const result = await extract({ arrayBuffer: data, buffer: nodeBuffer } as Parameters<typeof mammoth.extractRawText>[0]);
  return result.value.replace(/\n{3,}/g, '\n\n').trim();
}

function cellText(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (value instanceof Date) return value.toISOString();
  if (typeof value !== 'object') return String(value);
  const v = value as Record<string, unknown>;
  // Formulas give their result, rich text its runs, links their text.
  if ('result' in v) return cellText(v.result);
  if (Array.isArray(v.richText)) return v.richText.map((r) => String((r as { text?: unknown }).text ?? '')).join('');
  if ('text' in v) return cellText(v.text);
  if ('error' in v) return String(v.error);
  return JSON.stringify(value);
}

// Every sheet under its name, one row a line, cells separated by tabs.
export async function xlsxToText(data: ArrayBuffer): Promise<string> {
  const module = await import('exceljs');
  const ExcelJS = (module as unknown as { default?: typeof module }).default ?? module;
  const workbook = new ExcelJS.Workbook();
  await workbook.xlsx.load(data);
  const parts: string[] = [];
  workbook.eachSheet((sheet) => {
    const rows: string[] = [];
    sheet.eachRow({ includeEmpty: false }, (row) => {
      const values = Array.isArray(row.values) ? row.values.slice(1) : [];
      rows.push(values.map(cellText).join('\t').trimEnd());
    });
    parts.push(`## ${sheet.name}\n${rows.join('\n')}`);
  });
  return parts.join('\n\n').trim();
}

// The text of a Word or Excel file by its extension.
export function officeToText(ext: string, data: ArrayBuffer): Promise<string> {
  return ext === 'docx' ? docxToText(data) : xlsxToText(data);
}
