#!/usr/bin/env bash
# Runs every benchmark program; each prints its own ratios against the machine's raw baseline.
set -euo pipefail
build_dir=${1:-build}
for b in "$build_dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
# The interface's reduction of a long run (Vitest's bench mode; its modules need the build's packages).
if [ -e ui/node_modules ]; then
  echo "== ui: session reduction"
  (cd ui && npx vitest bench --run)
fi
# Opening a long run in chromium against the program itself (needs Debian's chromium).
if [ -x "${QD_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "== ui: opening a 200,000-event run in chromium"
  bash tools/bench-ui-history.sh "$build_dir"
fi
