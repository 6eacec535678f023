#!/usr/bin/env node
// Writes a scenario for the fake `claude` (tests/fakes) that answers like the real CLI in stream-JSON
// mode, built from what the real CLI printed (tests/fixtures/captures/claude/basic-partial), so that
// `quillmoor-desktop --headless` can be driven from a browser without a model:
//   a message with "[[bash]]"      the captured Bash turn: text, a tool call, the `can_use_tool` request;
//                                  after the answer, the tool's result and a closing text
//   a message with "[[markdown]]"  the Markdown reply of tools/ui-fake-backend.mjs, a line at a time
//   a message with "[[long]]"      a long reply streamed slowly, a word at a time
//   any other message              "Hello from the fake model."
//   a control request              answered with success
// Streamed pieces are paced by `sleep_ms` steps so that a turn is visibly in progress.
//
//   ui-claude-scenario.mjs [--delta-ms N] [--long-delta-ms N] > scenario.jsonl
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { root } from './ui-browser-lib.mjs';
import { LONG_WORDS, MARKDOWN_REPLY } from './ui-fake-backend.mjs';

const CAPTURE = join(root, 'tests', 'fixtures', 'captures', 'claude', 'basic-partial.transcript.jsonl');

// The capture's lines by turn: each turn is what the CLI printed after one user line (the permission
// answer it was sent stays in place as {"in": line}).
function capturedTurns() {
  const turns = [];
  for (const raw of readFileSync(CAPTURE, 'utf8').split('\n')) {
    if (raw.trim() === '') continue;
    const { dir, line } = JSON.parse(raw);
    if (dir === 'in' && line.type === 'user') turns.push([]);
    else if (turns.length > 0) turns[turns.length - 1].push(dir === 'in' ? { in: line } : line);
  }
  return turns.map((t) => {
    // What follows the result line (answers to control requests of the capture) is not part of the turn.
    const end = t.findIndex((l) => l.type === 'result');
    return t.slice(0, end + 1);
  });
}

const isTextDelta = (l) => l.type === 'stream_event' && l.event?.delta?.type === 'text_delta';

// A copy with fresh line uuids and the turn's own message ids, so that turns never share an id.
function renamed(line, tag) {
  const text = JSON.stringify(line).replace(/msg_0+(\d+)/g, (_, n) => `msg_${tag}${n.padStart(24 - tag.length, '0')}`);
  const copy = JSON.parse(text);
  if ('uuid' in copy && copy.type !== 'user') copy.uuid = randomUUID();
  return copy;
}

// The steps that print one captured turn, each streamed piece after a pause; the permission answer the
// capture holds becomes a wait for ours.
function turnSteps(lines, tag, deltaMs) {
  const steps = [];
  for (const line of lines) {
    if (line.in) {
      steps.push({ expect: '"control_response"' });
      continue;
    }
    if (isTextDelta(line) && deltaMs > 0) steps.push({ sleep_ms: deltaMs });
    steps.push({ print: renamed(line, tag) });
  }
  return steps;
}

// The captured text turn with its text replaced by `pieces`, streamed one piece at a time.
function textTurnLines(template, pieces) {
  const text = pieces.join('');
  const out = [];
  let deltaDone = false;
  for (const line of template) {
    if (isTextDelta(line)) {
      if (deltaDone) continue;
      deltaDone = true;
      for (const piece of pieces) out.push({ ...line, event: { ...line.event, delta: { type: 'text_delta', text: piece } } });
      continue;
    }
    if (line.type === 'assistant') out.push({ ...line, message: { ...line.message, content: [{ type: 'text', text }] } });
    else if (line.type === 'result') out.push({ ...line, result: text });
    else out.push(line);
  }
  return out;
}

export function claudeScenario({ deltaMs = 100, longDeltaMs = 90 } = {}) {
  const [hello, bash] = capturedTurns();
  const markdown = textTurnLines(hello, MARKDOWN_REPLY.split(/(?<=\n)/));
  const long = textTurnLines(
    hello,
    Array.from({ length: LONG_WORDS }, (_, i) => `word${i + 1}${i % 12 === 11 ? '\n\n' : ' '}`)
  );
  const success = { type: 'control_response', response: { subtype: 'success', request_id: '$in.request_id', response: {} } };
  const rules = [
    { match: '"type":"control_request"', then: [{ reply: success }] },
    { match: '[[bash]]', then: turnSteps(bash, 'b', deltaMs) },
    { match: '[[markdown]]', then: turnSteps(markdown, 'm', deltaMs / 2) },
    { match: '[[long]]', then: turnSteps(long, 'l', longDeltaMs) },
    { match: '"type":"user"', then: turnSteps(hello, 'h', deltaMs) }
  ];
  return JSON.stringify({ serve: rules }) + '\n';
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const opts = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    if (argv[i] === '--delta-ms') opts.deltaMs = Number(argv[i + 1]);
    else if (argv[i] === '--long-delta-ms') opts.longDeltaMs = Number(argv[i + 1]);
    else throw new Error(`unknown option ${argv[i]}`);
  }
  process.stdout.write(claudeScenario(opts));
}
