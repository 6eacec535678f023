#!/usr/bin/env bash
# The explorer, history, memory, release notes, teams and usage pages end to end: a home prepared by
# tools/ui-pages-home.py (runs of both agents imported from their CLIs' files, a usage corpus, a team,
# memory files, a git repository), `quillmoor-desktop --headless` on it, and chromium signed in through
# the printed link walking the pages (tools/ui-pages-check.mjs). Screenshots in both languages and the
# server's log are kept in <build>/artifacts/pages. The interface's packages must be in place
# (tools/test-ui-headless.sh, which runs this, installs them first under the real home).
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
. tools/headless-lib.sh
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/quillmoor-desktop"
artifacts="$build_dir/artifacts/pages"

work=$(mktemp -d)
pid=""
changelog_pid=""
cleanup() {
  if [ -n "$changelog_pid" ]; then kill "$changelog_pid" 2>/dev/null || true; wait "$changelog_pid" 2>/dev/null || true; fi
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -f "$work/stderr" ] && [ -d "$artifacts" ]; then cp "$work/stderr" "$artifacts/server.log"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "ui-pages-headless: $*" >&2
  if [ -f "$work/stderr" ]; then tail -n 30 "$work/stderr" >&2; fi
  exit 1
}

mkdir -p "$work/home" "$work/codex-home" "$artifacts"
export QUILLMOOR_HOME="$work/home" HOME="$work/home" CODEX_HOME="$work/codex-home"
project=$(timeout 180 python3 tools/ui-pages-home.py "$bin" "$work/home" "$work/codex-home") || fail "could not prepare the home"

store_free_port

# The release notes come from a changelog served on loopback: nothing in a test goes to the internet.
mkdir -p "$work/changelog"
printf '# Changelog\n\n## 2.1.346\n\n- Pages can be opened from the palette\n\n## 2.1.300\n\n- An older change\n' \
  >"$work/changelog/CHANGELOG.md"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/changelog" 0 >"$work/changelog.log" 2>&1 &
changelog_pid=$!
for _ in $(seq 100); do grep -q 'port [0-9]' "$work/changelog.log" && break; sleep 0.05; done
changelog_port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/changelog.log" | head -n 1)
[ -n "$changelog_port" ] || fail "the changelog server did not start: $(cat "$work/changelog.log")"
set_user_setting changelog_url "http://127.0.0.1:$changelog_port/CHANGELOG.md"

start_headless
out="$artifacts/ui-pages.json"
if ! timeout 300 node tools/ui-pages-check.mjs --url "$url" --project "$project" --artifacts "$artifacts" >"$out"; then
  cat "$out"
  fail "the page checks failed"
fi
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status"
echo "ui-pages-headless: ok"
