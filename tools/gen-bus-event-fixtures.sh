#!/usr/bin/env bash
# Regenerates the interface's bus-event fixtures: the recorded sessions of the real `claude` and the
# real Codex app server (tests/fixtures/captures) go through the project's own translators
# (qd_capture_bus_events) and come out as the bus events the interface receives, one JSON object a
# line. The session store's replay tests (ui/src/lib/session/replay.test.ts) read them.
#
#   tools/gen-bus-event-fixtures.sh [build dir] [output dir]
#
# The output dir defaults to the committed fixtures, ui/src/lib/session/fixtures.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
out_dir=${2:-ui/src/lib/session/fixtures}

cmake --build "$build_dir" --target qd_capture_bus_events >/dev/null
tool="$build_dir/tests/qd_capture_bus_events"
mkdir -p "$out_dir"
captures=tests/fixtures/captures
"$tool" claude "$captures/claude/basic-partial.transcript.jsonl" >"$out_dir/claude-basic-partial.bus.jsonl"
"$tool" claude "$captures/claude/deny-partial.transcript.jsonl" >"$out_dir/claude-deny-partial.bus.jsonl"
"$tool" codex "$captures/codex/appserver.transcript.jsonl" >"$out_dir/codex-appserver.bus.jsonl"
