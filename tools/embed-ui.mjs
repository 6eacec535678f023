#!/usr/bin/env node
// Turns the interface's build output into the program's two embedded copies of it:
//   - the web view's table: every file under "/"-prefixed keys, Brotli-compressed;
//   - the web server's tree: the same files uncompressed, paths without the leading "/", each file but
//     the HTML pages (which get a fresh nonce per answer) also gzip-compressed for browsers without
//     Brotli; browsers with it get the web view's Brotli stream.
// HTML pages get a nonce placeholder on each style element (the server puts a fresh nonce there on
// every response) and their inline scripts are hashed in document order; every JavaScript file is
// hashed too. The policy adds those hashes to script-src.
//
// Usage: embed-ui.mjs <build folder> <output folder>
// Writes <output>/web_assets.bin (all bytes) and <output>/web_assets.cpp (the tables, which name the
// blob through .incbin). Files are rewritten only when their content changes, so an unchanged interface
// recompiles nothing.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const STYLE_NONCE_PLACEHOLDER = '__QD_STYLE_NONCE__';

const [buildDir, outDir] = process.argv.slice(2).map((p) => p && resolve(p));
if (!buildDir || !outDir) {
  console.error('usage: embed-ui.mjs <build folder> <output folder>');
  process.exit(2);
}
if (!existsSync(join(buildDir, 'index.html'))) {
  console.error(`embed-ui: ${buildDir} has no index.html; build the interface first`);
  process.exit(1);
}

// Every file and folder under the build folder, "/"-separated relative paths, in byte order.
function walk(dir, prefix, files, dirs) {
  for (const name of readdirSync(dir).sort()) {
    const full = join(dir, name);
    const rel = prefix ? `${prefix}/${name}` : name;
    if (statSync(full).isDirectory()) {
      dirs.push(rel);
      walk(full, rel, files, dirs);
    } else {
      files.push(rel);
    }
  }
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest();
const sourceExpression = (bytes) => `'sha256-${sha256(bytes).toString('base64')}'`;

// Marks style elements outside scripts and hashes the scripts that have content. The HTML parser
// turns CR LF and lone CR into LF before a script's text exists, so the hash is taken after that.
function prepareHtml(text) {
  const scriptRe = /(<script\b[^>]*>)([\s\S]*?)(<\/script\s*>)/gi;
  const markStyles = (s) => s.replace(/<style\b(?=[\s>/])/gi, `<style nonce="${STYLE_NONCE_PLACEHOLDER}"`);
  const hashes = [];
  let out = '';
  let last = 0;
  for (const m of text.matchAll(scriptRe)) {
    out += markStyles(text.slice(last, m.index)) + m[0];
    last = m.index + m[0].length;
    if (m[2].length > 0) hashes.push(sourceExpression(Buffer.from(m[2].replace(/\r\n?/g, '\n'), 'utf8')));
  }
  out += markStyles(text.slice(last));
  return { text: out, hashes };
}

const files = [];
const dirs = [];
walk(buildDir, '', files, dirs);

const chunks = [];
let offset = 0;
const place = (bytes) => {
  const at = offset;
  chunks.push(bytes);
  offset += bytes.length;
  return at;
};

const treeEntries = [];
const tableEntries = [];
const scriptHashes = [];
const pageHashes = [];
for (const rel of files) {
  let bytes = readFileSync(join(buildDir, rel));
  if (rel.endsWith('.html')) {
    const page = prepareHtml(bytes.toString('utf8'));
    bytes = Buffer.from(page.text, 'utf8');
    if (page.hashes.length > 0) pageHashes.push({ page: `/${rel}`, hashes: page.hashes });
  }
  if (rel.endsWith('.js')) scriptHashes.push(sourceExpression(bytes));
  treeEntries.push({ path: rel, bytes });
}
for (const { path, bytes } of treeEntries) {
  const compressed = brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length
    }
  });
  tableEntries.push({ key: `/${path}`, offset: place(compressed), size: compressed.length });
}
const tree = treeEntries.map(({ path, bytes }) => ({ path, offset: place(bytes), size: bytes.length }));
const treeGzip = treeEntries
  .filter(({ path }) => !path.endsWith('.html'))
  .map(({ path, bytes }) => {
    const compressed = gzipSync(bytes, { level: 9 });
    return { path, offset: place(compressed), size: compressed.length };
  });
const blob = Buffer.concat(chunks);
if (blob.length > 0xffffffff) throw new Error('embed-ui: the interface exceeds 4 GiB');

// Keys in byte order: the C++ side finds them by binary search.
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
tableEntries.sort((a, b) => byteOrder(a.key, b.key));
tree.sort((a, b) => byteOrder(a.path, b.path));
treeGzip.sort((a, b) => byteOrder(a.path, b.path));
dirs.sort(byteOrder);
pageHashes.sort((a, b) => byteOrder(a.page, b.page));

const lit = (s) => JSON.stringify(s);
const blobPath = join(outDir, 'web_assets.bin');

const cpp = `// Generated by tools/embed-ui.mjs from the interface's build output. Do not edit.
#include "platform/embedded_assets_data.hpp"

// The bytes themselves are assembled in, not compiled: .incbin keeps a large interface cheap to build.
__asm__(".pushsection .rodata.qd_web_assets,\\"a\\",@progbits\\n"
        ".globl qd_web_assets_blob\\n"
        ".hidden qd_web_assets_blob\\n"
        ".balign 16\\n"
        "qd_web_assets_blob:\\n"
        ".incbin ${lit(blobPath).replace(/"/g, '\\"')}\\n"
        ".byte 0\\n"
        ".popsection\\n");

extern "C" __attribute__((visibility("hidden"))) const char qd_web_assets_blob[];

namespace qd::embedded_data {

namespace {

const FileEntry kTable[] = {
${tableEntries.map((e) => `    {${lit(e.key)}, ${e.offset}, ${e.size}},`).join('\n')}
};

const FileEntry kTree[] = {
${tree.map((e) => `    {${lit(e.path)}, ${e.offset}, ${e.size}},`).join('\n')}
};

const FileEntry kTreeGzip[] = {
${treeGzip.map((e) => `    {${lit(e.path)}, ${e.offset}, ${e.size}},`).join('\n') || '    {"", 0, 0},'}
};

const std::string_view kDirectories[] = {
    ${dirs.length ? dirs.map(lit).join(',\n    ') : '""'}
};

const std::string_view kScriptHashes[] = {
    ${scriptHashes.length ? scriptHashes.map(lit).join(',\n    ') : '""'}
};

${pageHashes.map((p, i) => `const std::string_view kPage${i}[] = {${p.hashes.map(lit).join(', ')}};`).join('\n')}
const PageHashes kPages[] = {
${pageHashes.map((p, i) => `    {${lit(p.page)}, kPage${i}},`).join('\n') || '    {"", {}},'}
};

}  // namespace

// Changes whenever any embedded byte changes, so no compiler cache reuses an object built for other bytes.
const std::string_view kContentDigest = ${lit(sha256(blob).toString('hex'))};

std::string_view blob() { return {qd_web_assets_blob, ${blob.length}}; }
std::span<const FileEntry> table_files() { return kTable; }
std::span<const FileEntry> tree_files() { return kTree; }
std::span<const FileEntry> tree_gzip_files() { return std::span(kTreeGzip).first(${treeGzip.length}); }
std::span<const std::string_view> tree_directories() { return std::span(kDirectories).first(${dirs.length}); }
std::span<const std::string_view> script_hashes() { return std::span(kScriptHashes).first(${scriptHashes.length}); }
std::span<const PageHashes> page_inline_hashes() { return std::span(kPages).first(${pageHashes.length}); }
std::string_view style_nonce_placeholder() { return ${lit(STYLE_NONCE_PLACEHOLDER)}; }
std::string_view content_digest() { return kContentDigest; }

}  // namespace qd::embedded_data
`;

// Replaces a file only when its bytes change (through a temporary name, so a reader never sees half).
function writeIfChanged(path, bytes) {
  if (existsSync(path) && readFileSync(path).equals(bytes)) return;
  writeFileSync(`${path}.tmp`, bytes);
  renameSync(`${path}.tmp`, path);
}

mkdirSync(outDir, { recursive: true });
writeIfChanged(blobPath, blob);
writeIfChanged(join(outDir, 'web_assets.cpp'), Buffer.from(cpp, 'utf8'));
