#!/usr/bin/env bash
# A long stored run in the chat page end to end: a finished run of 200,000 events written into a fresh
# home (tools/ui-history-home.py), `quillmoor-desktop --headless` on it, and chromium signed in through
# the printed link opening the run at its newest turn, paging back through its history, expanding a cut
# tool output, opening sub-agents, across a dropped WebSocket (tools/ui-history-check.mjs). Screenshots
# and the server's log are kept in <build>/artifacts/history. The interface's packages must be in place
# (tools/test-ui-headless.sh, which runs this, installs them first under the real home).
set -euo pipefail
build_dir=${1:-build}
events=${QD_HISTORY_E2E_EVENTS:-200000}
cd "$(dirname "$0")/.."
. tools/headless-lib.sh
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/quillmoor-desktop"
artifacts="$build_dir/artifacts/history"

# In memory where there is room: the run's history is tens of thousands of small files, which some
# disks take a minute to delete.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -f "$work/stderr" ] && [ -d "$artifacts" ]; then cp "$work/stderr" "$artifacts/server.log"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "ui-history-headless: $*" >&2
  if [ -f "$work/stderr" ]; then tail -n 30 "$work/stderr" >&2; fi
  exit 1
}

mkdir -p "$work/home" "$artifacts"
export QUILLMOOR_HOME="$work/home" HOME="$work/home"
prepare_history_home "$events"
start_headless
out="$artifacts/ui-history.json"
if ! timeout 300 node tools/ui-history-check.mjs --url "$url" --run "$run" --turns "$turns" --artifacts "$artifacts" >"$out"; then
  cat "$out"
  fail "the history checks failed"
fi
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status"
echo "ui-history-headless: ok"
