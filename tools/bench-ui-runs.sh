#!/usr/bin/env bash
# The sidebar's run list with QD_BENCH_UI_RUNS runs (default 10,000) in 40 folders, measured in chromium
# against `quillmoor-desktop --headless` on a fresh home (tools/bench-ui-runs.mjs prints the figures).
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
. tools/headless-lib.sh
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/quillmoor-desktop"
runs=${QD_BENCH_UI_RUNS:-10000}

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "bench-ui-runs: $*" >&2
  exit 1
}

bash tools/ui-deps.sh
mkdir "$work/home"
export QUILLMOOR_HOME="$work/home" HOME="$work/home"
node tools/ui-shell-home.mjs --home "$work/home" --runs "$runs" >"$work/seed.json"
node -e 'const s=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));console.log(JSON.stringify(s.folders.map((f)=>"cwd:"+f)))' \
  "$work/seed.json" >"$work/folders.json"
store_free_port
printf '{"id":1,"cmd":"update_user_settings","args":{"patch":{"onboarding_completed":true}}}\n' |
  timeout 60 "$bin" --stdio >"$work/settings-reply" 2>/dev/null || fail "could not store the settings"

start_headless
timeout 300 node tools/bench-ui-runs.mjs --url "$url" --runs "$runs" --folders "$work/folders.json"
kill -TERM "$pid"
wait "$pid" || true
pid=""
