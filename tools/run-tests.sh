#!/usr/bin/env bash
# Runs every test group: the unit and integration tests under CTest, the same tests built with
# AddressSanitizer + UBSan and built for Release (-O3) (tools/build-test-variant.sh), then every
# tools/test-*.sh (the bounded fuzz runs, the end-to-end tests with the real agent CLIs). Every group runs
# even when an earlier one fails. Ends with one summary line, counting each CTest test and each script
# once; exits non-zero when anything failed.
# JOBS limits parallel compiles and tests (default: all cores); QD_TEST_VARIANTS chooses the extra
# builds: "release asan" (both) by default, "release" or "asan" for one, "" for none.
set -uo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}
variants=${QD_TEST_VARIANTS-release asan}

passed=0
failed=0
# What failed, repeated just above the summary so the end of a long log names it.
failures=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs the CTest tests of one build folder and adds its counts; a run that ends without CTest's count
# line counts as one failure.
run_ctest() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300 | tee "$log"
  local counts
  counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
  if [ -z "$counts" ]; then
    echo "== no test count from $dir"
    failed=$((failed + 1))
    return
  fi
  local f=${counts% *} t=${counts#* }
  while IFS= read -r name; do failures+=("$dir: $name"); done < <(awk '/tests FAILED:/ {f = 1; next} f && /^[[:space:]]+[0-9]+ - / {sub(/^[[:space:]]+[0-9]+ - /, ""); print; next} {f = 0}' "$log")
  passed=$((passed + t - f))
  failed=$((failed + f))
}

echo "== tests ($build_dir)"
run_ctest "$build_dir"

# Any finding ends the program (see -fno-sanitize-recover in CMakeLists) with a stack trace.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitizers/lsan.supp}
for variant in $variants; do
  echo "== tests built as $variant (build-$variant)"
  start=$SECONDS
  if bash tools/build-test-variant.sh "$variant"; then
    run_ctest "build-$variant"
  else
    echo "== the $variant build failed"
    failed=$((failed + 1))
  fi
  echo "== $variant: $((SECONDS - start)) s"
done

for extra in tools/test-*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  if bash "$extra" "$build_dir"; then
    passed=$((passed + 1))
  else
    echo "== $extra failed"
    failures+=("$extra")
    failed=$((failed + 1))
  fi
done

for f in "${failures[@]}"; do echo "failed: $f"; done
echo "summary: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
