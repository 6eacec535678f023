#!/usr/bin/env bash
# Builds every fuzz target (tests/fuzz/*_fuzz.cpp) with clang and libFuzzer into build-fuzz and runs
# each for a bounded time: FUZZ_SECONDS per target, 30 by default, JOBS targets at a time. Exits
# non-zero when any target finds a crash; the input that caused it is kept under build-fuzz/artifacts/.
# Optional per target <name>_fuzz.cpp: tests/fuzz/<name>.dict (a libFuzzer dictionary) and
# tests/fuzz/<name>.seeds (file patterns relative to the repository root; every line of every matching
# file becomes one seed input, and each whole file one more; a pattern that matches no file fails the
# target).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=build-fuzz

cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

# The targets run side by side, JOBS at a time: each is bounded by its own time, not by the CPU it
# gets, so on a small machine the same CPU time is spread over a longer wall time.
parallel=${JOBS:-$(nproc)}
# Prepares one target's seeds and runs it; its report goes to $build/<target>.report, its exit status
# is this function's.
fuzz_one() {
  local src=$1 target name corpus seeds artifacts pattern file base log
  target=$(basename "$src" .cpp)
  name=${target%_fuzz}
  corpus=$build/corpus/$name
  seeds=$build/seeds/$name
  artifacts=$build/artifacts
  rm -rf "$seeds"
  mkdir -p "$corpus" "$seeds" "$artifacts"

  if [ -f "tests/fuzz/$name.seeds" ]; then
    local matched missing=()
    while IFS= read -r pattern; do
      case "$pattern" in '' | '#'*) continue ;; esac
      matched=0
      for file in $pattern; do
        [ -f "$file" ] || continue
        matched=1
        base=$(basename "$file")
        cp "$file" "$seeds/$base"
        split -l 1 -a 4 "$file" "$seeds/$base.line-"
      done
      [ "$matched" = 1 ] || missing+=("$pattern")
    done <"tests/fuzz/$name.seeds"
    # A pattern that names no file (a fixture moved or renamed) would leave the target without its seeds.
    if [ "${#missing[@]}" != 0 ]; then
      printf '== %s: tests/fuzz/%s.seeds names no file with %s\n' "$target" "$name" "${missing[*]}" >"$build/$target.report"
      return 1
    fi
  fi

  local args=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix="$artifacts/$target-")
  [ -f "tests/fuzz/$name.dict" ] && args+=(-dict="tests/fuzz/$name.dict")

  log=$build/$target.log
  {
    echo "== $target (${seconds} s)"
    if "$build/$target" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1; then
      grep -E '^Done [0-9]+ runs' "$log" || true
    else
      echo "FUZZ FINDING in $target (log: $log):"
      grep -vE '^#[0-9]+' "$log" | tail -n 60
      return 1
    fi
  } >"$build/$target.report"
}

targets=()
for src in tests/fuzz/*_fuzz.cpp; do
  [ -e "$src" ] && targets+=("$src")
done
if [ "${#targets[@]}" = 0 ]; then
  echo "no fuzz target in tests/fuzz" >&2
  exit 1
fi
rm -f "$build"/*_fuzz.report "$build"/*_fuzz.status
running=0
for src in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  ( if fuzz_one "$src"; then s=0; else s=$?; fi; echo "$s" >"$build/$(basename "$src" .cpp).status" ) &
  running=$((running + 1))
done
wait
status=0
for src in "${targets[@]}"; do
  target=$(basename "$src" .cpp)
  cat "$build/$target.report" 2>/dev/null || echo "== $target left no report"
  [ "$(cat "$build/$target.status" 2>/dev/null)" = 0 ] || status=1
  rm -f "$build/$target.status"
done
exit $status
