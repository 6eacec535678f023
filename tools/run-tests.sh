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
real_cli_patterns=('^RealCli\.' '^RealCliPipe\.' '^RealCliSession\.' '^RealCliExtensions\.' '^HeadlessSession\.RealClaude')
real_cli_tests=$(IFS='|'; echo "${real_cli_patterns[*]}")
# The only skips a run may have: each is a fact of the machine that docs/testing.md names (no IPv6 loopback,
# no finite open-file limit). Any other skipped test counts as failed.
allowed_skip_names=(StartFromSettings.Ipv6LoopbackBind ConnectionLimits.OpenFileLimitIsRaised)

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
  local dir=$1 listed pattern
  # Each pattern that leaves tests out and each allowed skip must name a test of the build: one that a
  # rename left naming nothing would hide or excuse whatever comes to match it later.
  listed=$(ctest --test-dir "$dir" -N | sed -n 's/^ *Test *#[0-9]*: //p')
  for pattern in "${real_cli_patterns[@]}"; do
    grep -Eq "$pattern" <<<"$listed" && continue
    failures+=("$dir: no test matches the real-CLI pattern $pattern")
    failed=$((failed + 1))
  done
  for pattern in "${allowed_skip_names[@]}"; do
    grep -Fxq "$pattern" <<<"$listed" && continue
    failures+=("$dir: the allowed skip $pattern names no test")
    failed=$((failed + 1))
  done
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
    if [[ " ${allowed_skip_names[*]} " == *" $name "* ]]; then
      skipped=$((skipped + 1))
      skips+=("$dir: $name")
    else
      failed=$((failed + 1))
      failures+=("$dir: $name (skipped without a reason docs/testing.md names)")
    fi
  done < <(awk '/tests did not run:/ {f = 1; next} f && /\(Skipped\)/ {sub(/^[[:space:]]+[0-9]+ - /, ""); sub(/ \(Skipped\).*/, ""); print; next} f && /\(Disabled\)/ {next} {f = 0}' "$log")
  # A DISABLED_ test is left out of CTest's count and listed under "did not run" with its prefix cut off:
  # it checks nothing, so it counts as failed, named.
  while IFS= read -r name; do
    failed=$((failed + 1))
    failures+=("$dir: $name (disabled: enable it or delete it)")
  done < <(awk '/tests did not run:/ {f = 1; next} f && /\(Disabled\)/ {sub(/^[[:space:]]+[0-9]+ - /, ""); sub(/ \(Disabled\).*/, ""); print; next} f && /\(Skipped\)/ {next} {f = 0}' "$log")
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
# The variants test with this build's fake agents (see tests/CMakeLists.txt) and embed the interface
# this build made (see CMakeLists.txt).
export QD_FAKES_DIR=${QD_FAKES_DIR:-$(cd "$build_dir" && pwd)/fakes}
export QD_UI_FROM=${QD_UI_FROM:-$(cd "$build_dir" && pwd)}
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

# The scripts run side by side in QD_SCRIPT_LANES lanes (default: a lane per three cores, rounded to
# the nearest, at most four, so a 2-core machine runs them one after another as before): they are
# mostly waits on browsers, agents and servers, each on a home, port and display of its own. The
# longest start first; each script's output is printed whole when it ends.
lanes=${QD_SCRIPT_LANES:-$(( (JOBS + 1) / 3 < 1 ? 1 : ((JOBS + 1) / 3 > 4 ? 4 : (JOBS + 1) / 3) ))}
scripts=()
for first in tools/test-real-cli.sh tools/test-ui-headless.sh tools/test-ui.sh tools/test-fuzz.sh; do
  [ -e "$first" ] && scripts+=("$first")
done
for extra in tools/test-*.sh; do
  [[ " ${scripts[*]} " == *" $extra "* ]] || scripts+=("$extra")
done
# The packages every browser check links to, installed once before the lanes share them.
bash tools/ui-deps.sh
script_out=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$script_out"' EXIT
# Runs one script into its own files: the output, then "== NAME: W s, CPU C s" and the exit status.
run_script() {
  local extra=$1 out=$script_out/$(basename "$1")
  group_start
  local status=0
  bash "$extra" "$build_dir" >"$out.log" 2>&1 || status=$?
  [ "$status" = 0 ] || echo "== $extra failed" >>"$out.log"
  group_done "$extra" >>"$out.log"
  echo "$status" >"$out.status"
}
# Prints the scripts that ended since the last call and counts them.
collect_scripts() {
  local extra out
  for extra in "${scripts[@]}"; do
    out=$script_out/$(basename "$extra")
    [ -e "$out.status" ] && [ ! -e "$out.shown" ] || continue
    echo "== $extra"
    cat "$out.log"
    touch "$out.shown"
    if [ "$(cat "$out.status")" = 0 ]; then
      passed=$((passed + 1))
    else
      failures+=("$extra")
      failed=$((failed + 1))
    fi
  done
}
echo "== scripts in $lanes lanes"
group_start
scripts_start=$start scripts_cpu_start=$cpu_start
running=0
for extra in "${scripts[@]}"; do
  if [ "$running" -ge "$lanes" ]; then
    wait -n || true
    running=$((running - 1))
    collect_scripts
  fi
  run_script "$extra" &
  running=$((running + 1))
done
wait
collect_scripts
for extra in "${scripts[@]}"; do
  [ -e "$script_out/$(basename "$extra").shown" ] && continue
  echo "== $extra ended without a status"
  failures+=("$extra")
  failed=$((failed + 1))
done
start=$scripts_start cpu_start=$scripts_cpu_start
group_done scripts

for s in "${skips[@]}"; do echo "skipped: $s"; done
for f in "${failures[@]}"; do echo "failed: $f"; done
echo "summary: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
