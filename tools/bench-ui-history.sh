#!/usr/bin/env bash
# Opening a long finished run in chromium: a run of QD_BENCH_HISTORY_EVENTS stored events (default
# 200,000) in a fresh home, the way the history check writes it (tools/ui-history-home.py), served by
# `quillmoor-desktop --headless`; tools/bench-ui-history.mjs times each open from the navigation to the
# newest entries on screen, through the history store and through the catch-up replay, and prints the
# figures beside their targets.
set -euo pipefail
build_dir=${1:-build}
events=${QD_BENCH_HISTORY_EVENTS:-200000}
cd "$(dirname "$0")/.."
. tools/headless-lib.sh
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/quillmoor-desktop"

# In memory where there is room: the run's history is tens of thousands of small files.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "bench-ui-history: $*" >&2
  if [ -f "$work/stderr" ]; then tail -n 30 "$work/stderr" >&2; fi
  exit 1
}

bash tools/ui-deps.sh
mkdir -p "$work/home"
export QUILLMOOR_HOME="$work/home" HOME="$work/home"
prepare_history_home "$events"
# The log level a user runs with: a debug line per request would be part of every page's time.
headless_log=info
start_headless
timeout 900 node tools/bench-ui-history.mjs --url "$url" --run "$run" --turns "$turns" --events "$events" ||
  fail "the benchmark failed"
kill -TERM "$pid"
wait "$pid" || true
pid=""
