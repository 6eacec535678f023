#!/usr/bin/env bash
# Builds every fuzz target (tests/fuzz/*_fuzz.cpp) with clang and libFuzzer into build-fuzz and runs
# each for a bounded time: FUZZ_SECONDS per target, 30 by default. Exits non-zero when any target finds
# a crash; the input that caused it is kept under build-fuzz/artifacts/.
# Optional per target <name>_fuzz.cpp: tests/fuzz/<name>.dict (a libFuzzer dictionary) and
# tests/fuzz/<name>.seeds (file patterns relative to the repository root; every line of every matching
# file becomes one seed input, and each whole file one more).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=build-fuzz

cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

status=0
ran=0
for src in tests/fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  ran=$((ran + 1))
  target=$(basename "$src" .cpp)
  name=${target%_fuzz}
  corpus=$build/corpus/$name
  seeds=$build/seeds/$name
  artifacts=$build/artifacts
  rm -rf "$seeds"
  mkdir -p "$corpus" "$seeds" "$artifacts"

  if [ -f "tests/fuzz/$name.seeds" ]; then
    while IFS= read -r pattern; do
      case "$pattern" in '' | '#'*) continue ;; esac
      for file in $pattern; do
        [ -f "$file" ] || continue
        base=$(basename "$file")
        cp "$file" "$seeds/$base"
        split -l 1 -a 4 "$file" "$seeds/$base.line-"
      done
    done <"tests/fuzz/$name.seeds"
  fi

  args=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$artifacts/$target-")
  [ -f "tests/fuzz/$name.dict" ] && args+=(-dict="tests/fuzz/$name.dict")

  echo "== $target (${seconds} s)"
  log=$build/$target.log
  if "$build/$target" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1; then
    grep -E '^Done [0-9]+ runs' "$log" || true
  else
    echo "FUZZ FINDING in $target (log: $log):"
    grep -vE '^#[0-9]+' "$log" | tail -n 60
    status=1
  fi
done
if [ "$ran" = 0 ]; then
  echo "no fuzz target in tests/fuzz" >&2
  exit 1
fi
exit $status
