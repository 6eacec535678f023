#!/usr/bin/env bash
# Runs every test group: the unit and integration tests under CTest, then the bounded fuzz runs and
# the end-to-end tests with the real agent CLIs where their scripts exist.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."

ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300

for extra in tools/test-*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra" "$build_dir"
done
