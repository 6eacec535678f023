#!/usr/bin/env bash
# The interface the way a user reaches it without a window: `quillmoor-desktop --headless` on a fresh home
# and a free port prints its login link; headless chromium opens it, signs in through the link's token,
# lands on the interface, whose WebSocket connects and gets `list_runs` answered by the real server, with
# no content security policy violation. A screenshot is kept under <build>/artifacts. Then the chat page
# through the same server with the fake `claude` (tools/ui-chat-headless.sh): a prompt on the start
# screen, a streamed reply, a permission request answered, a Markdown reply, a reload mid-reply; the
# usage, history, explorer, memory, teams and release notes pages on a prepared home
# (tools/ui-pages-headless.sh); the settings and extensions pages (tools/ui-settings-headless.sh): a
# provider saved and used, a remote host tested, an MCP server added from a loopback registry; and the
# application frame on a prepared home (tools/ui-shell-headless.sh): the setup wizard, the sidebar, the
# palette, a shortcut changed and reset, a CLI session imported; and a stored run of 200,000 events
# paged through in the chat page, across a dropped WebSocket (tools/ui-history-headless.sh).
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
. tools/headless-lib.sh
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/quillmoor-desktop"

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test-ui-headless: $*" >&2
  if [ -f "$work/stderr" ]; then tail -n 30 "$work/stderr" >&2; fi
  exit 1
}

bash tools/ui-deps.sh

mkdir "$work/home"
export QUILLMOOR_HOME="$work/home" HOME="$work/home"
store_free_port

start_headless

mkdir -p "$build_dir/artifacts"
out="$build_dir/artifacts/ui-browser-headless.json"
if ! timeout 120 node tools/ui-browser-check.mjs --url "$url" \
    --screenshot "$build_dir/artifacts/ui-headless-start-page.png" >"$out"; then
  cat "$out"
  fail "the browser check failed"
fi
grep -q '\[ws\] upgrade accepted' "$work/stderr" || fail "the page's WebSocket never reached the server"
grep -q '\[dispatch\] method=list_runs' "$work/stderr" || fail "list_runs never reached the dispatcher"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status"
bash tools/ui-chat-headless.sh "$build_dir" fake
bash tools/ui-pages-headless.sh "$build_dir"
bash tools/ui-history-headless.sh "$build_dir"
bash tools/ui-settings-headless.sh "$build_dir" fake
bash tools/ui-shell-headless.sh "$build_dir"
echo "test-ui-headless: ok"
