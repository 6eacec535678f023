#!/usr/bin/env bash
# Measures what `make test` costs a new machine: a fresh clone of HEAD in a folder of its own, built and
# tested with an empty compiler cache, then (with --warm) a second fresh clone in another folder with
# the cache the first one filled, as CI's next run on the same machine would. Prints the wall time and
# the CPU time (user + system of every process `make test` waited for) of each, and keeps the logs.
# The Debian packages, the interface's npm packages and the agent CLIs are taken as installed (run
# `make test` once before); everything built is built anew.
#   tools/ci-cost.sh [--warm] [JOBS=N]    (QD_CI_COST_DIR: where the clones, cache and logs go)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
warm=0
make_args=()
for arg in "$@"; do
  case "$arg" in
    --warm) warm=1 ;;
    *) make_args+=("$arg") ;;
  esac
done

work=${QD_CI_COST_DIR:-$(mktemp -d /tmp/qd-ci-cost.XXXXXX)}
mkdir -p "$work"
export CCACHE_DIR=$work/ccache
rm -rf "$CCACHE_DIR"
echo "ci-cost: clones, cache and logs in $work"

# One `make test` in a fresh clone; prints "<label>: wall W min, CPU C min (user U, system S), exit E".
measure() {
  local label=$1 clone=$work/$1
  rm -rf "$clone"
  git clone -q "$repo" "$clone"
  local status=0
  (cd "$clone" && /usr/bin/time -f '%e %U %S' -o "$work/$label.time" make test "${make_args[@]}" >"$work/$label.log" 2>&1) ||
    status=$?
  local wall user sys
  # time(1) puts "Command exited with non-zero status N" before the figures when make test fails.
  read -r wall user sys < <(tail -n 1 "$work/$label.time")
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v e="$status" 'BEGIN {
    printf "%s: wall %.1f min, CPU %.1f min (user %.1f, system %.1f), exit %d\n", l, w / 60, (u + s) / 60, u / 60, s / 60, e }'
  grep -E '^summary:' "$work/$label.log" || echo "$label: no summary line (see $work/$label.log)"
  grep -E '^== .*: [0-9]+ s(, CPU [0-9]+ s)?$' "$work/$label.log" | sed "s/^/$label /"
  return "$status"
}

status=0
measure cold || status=$?
if [ "$warm" = 1 ]; then
  measure warm || status=$?
  CCACHE_DIR=$CCACHE_DIR ccache -s | sed -n '1,12p'
fi
exit "$status"
