#!/usr/bin/env bash
# The layer check over src/ (ARCHITECTURE.md), and the check itself on the small tree of
# tests/fixtures/layers: the clean tree passes, and each kind of breach fails naming its line.
set -euo pipefail
cd "$(dirname "$0")/.."
check=tools/check-layers.py
fixture=tests/fixtures/layers

python3 "$check"

python3 "$check" --table "$fixture/LAYERS.md" "$fixture/src" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# case: file that gains the line | the line | what the report must say
cases=(
  'low/base.hpp|#include "high/top.hpp"|high is above low'
  'mid/neighbour.hpp|#include "mid/inner/peer.hpp"|mid/inner is a peer of mid'
  'low/base.hpp|  #  include "mid/inner/peer.hpp"|mid/inner is above low'
  'stray/loose.hpp|#include "low/base.hpp"|folder not in the layer table'
)
for row in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$row"
  rm -rf "$work/src" && cp -r "$fixture/src" "$work/src"
  mkdir -p "$(dirname "$work/src/$file")"
  echo "$line" >>"$work/src/$file"
  if out=$(python3 "$check" --table "$fixture/LAYERS.md" "$work/src" 2>&1); then
    echo "layer check passed a tree where $file has: $line" >&2
    exit 1
  fi
  if ! grep -qF -- "$expected" <<<"$out"; then
    echo "layer check report for $file lacks \"$expected\":" >&2
    echo "$out" >&2
    exit 1
  fi
done
echo "layer check: src and its fixture cases pass"
