#!/usr/bin/env bash
# Runs every benchmark program; each prints its own ratios against the machine's raw baseline.
set -euo pipefail
build_dir=${1:-build}
for b in "$build_dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
