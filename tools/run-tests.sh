#!/usr/bin/env bash
# Runs every test group: the unit and integration tests under CTest, the same tests built with
# AddressSanitizer + UBSan (tools/build-test-variant.sh), then every tools/test-*.sh (the bounded fuzz
# runs, the browser and window checks, the end-to-end tests with the real agent CLIs). Every group runs
# even when an earlier one fails. Ends with one line, `summary: N passed, M failed, K skipped`, counting
# each CTest test of each build and each script once; exits non-zero when anything failed.
# JOBS limits parallel compiles and tests (default: all cores); QD_TEST_VARIANTS chooses the extra
# builds: "asan" by default, "release" (-O3 without debug information) on request, "" for none.
set -uo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}
variants=${QD_TEST_VARIANTS-asan}

# The tests that drive the real agent CLIs run in tools/test-real-cli.sh, which installs the CLIs and
# starts the fake model server; CTest leaves them out rather than counting them as skipped.
real_cli_tests='^(RealCli|RealCliPipe|RealCliSession|RealCliExtensions)\.|^HeadlessSession\.RealClaude'
# The only skips a run may have: each is a fact of the machine that the README names (no IPv6 loopback,
# no finite open-file limit). Any other skipped test counts as failed.
allowed_skips='^(StartFromSettings\.Ipv6LoopbackBind|ConnectionLimits\.OpenFileLimitIsRaisedAndTheCapsStayWellBelowIt)$'

passed=0
failed=0
skipped=0
# What failed or was skipped, repeated just above the summary so the end of a long log names it.
failures=()
skips=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Sets cpu to the CPU seconds (user + system) of every child this script has waited for so far. `times`
# runs in this shell, not in a command substitution: a forked shell starts its children's count at zero.
children_cpu() {
  local t
  t=$(mktemp)
  times >"$t"
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$t")
  rm -f "$t"
}
# Starts and ends a group's timing; the end prints "== NAME: W s, CPU C s".
group_start() {
  start=$SECONDS
  children_cpu
  cpu_start=$cpu
}
group_done() {
  children_cpu
  echo "== $1: $((SECONDS - start)) s, CPU $((cpu - cpu_start)) s"
}

# Runs the CTest tests of one build folder and adds its counts; a run that ends without CTest's count
# line, or that ran no test, counts as one failure.
run_ctest() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300 -E "$real_cli_tests" | tee "$log"
  local counts
  counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
  if [ -z "$counts" ] || [ "${counts#* }" -eq 0 ]; then
    echo "== no tests ran in $dir"
    failures+=("$dir: no tests ran")
    failed=$((failed + 1))
    return
  fi
  local f=${counts% *} t=${counts#* } s=0 name
  while IFS= read -r name; do failures+=("$dir: $name"); done < <(awk '/tests FAILED:/ {f = 1; next} f && /^[[:space:]]+[0-9]+ - / {sub(/^[[:space:]]+[0-9]+ - /, ""); print; next} {f = 0}' "$log")
  # CTest counts a skipped test among the passed ones and lists it under "did not run".
  while IFS= read -r name; do
    s=$((s + 1))
    if [[ $name =~ $allowed_skips ]]; then
      skipped=$((skipped + 1))
      skips+=("$dir: $name")
    else
      failed=$((failed + 1))
      failures+=("$dir: $name (skipped without a reason the README names)")
    fi
  done < <(awk '/tests did not run:/ {f = 1; next} f && /\(Skipped\)/ {sub(/^[[:space:]]+[0-9]+ - /, ""); sub(/ \(Skipped\).*/, ""); print; next} {f = 0}' "$log")
  passed=$((passed + t - f - s))
  failed=$((failed + f))
}

echo "== tests ($build_dir)"
group_start
run_ctest "$build_dir"
group_done tests

# Any finding ends the program (see -fno-sanitize-recover in CMakeLists) with a stack trace.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitizers/lsan.supp}
# The variants test with this build's fake agents (see tests/CMakeLists.txt).
export QD_FAKES_DIR=${QD_FAKES_DIR:-$(cd "$build_dir" && pwd)/fakes}
for variant in $variants; do
  echo "== tests built as $variant (build-$variant)"
  group_start
  if bash tools/build-test-variant.sh "$variant"; then
    run_ctest "build-$variant"
  else
    echo "== the $variant build failed"
    failures+=("the $variant build")
    failed=$((failed + 1))
  fi
  group_done "$variant"
done

for extra in tools/test-*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  group_start
  if bash "$extra" "$build_dir"; then
    passed=$((passed + 1))
  else
    echo "== $extra failed"
    failures+=("$extra")
    failed=$((failed + 1))
  fi
  group_done "$extra"
done

for s in "${skips[@]}"; do echo "skipped: $s"; done
for f in "${failures[@]}"; do echo "failed: $f"; done
echo "summary: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
