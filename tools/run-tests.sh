#!/usr/bin/env bash
# Runs every test group: the unit and integration tests under CTest, then every tools/test-*.sh (the
# bounded fuzz runs, the end-to-end tests with the real agent CLIs). Ends with one summary line.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."

log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 | tee "$log"
total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -n 1)
failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
passed=$(( ${total:-0} - ${failed:-0} ))

for extra in tools/test-*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra" "$build_dir"
  passed=$((passed + 1))
done

echo "summary: $passed passed, ${failed:-0} failed"
