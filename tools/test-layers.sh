#!/usr/bin/env bash
# The layer check over src/ (ARCHITECTURE.md), and the check itself on the small tree of
# tests/fixtures/layers: the clean tree passes, and each kind of breach fails naming its line.
set -euo pipefail
cd "$(dirname "$0")/.."
check=tools/check-layers.py
fixture=tests/fixtures/layers

python3 "$check"

python3 "$check" --table "$fixture/LAYERS.md" "$fixture/src" >/dev/null

# Each case ("file that gains the line|the line|what the report must say") adds its line to a copy of
# `clean`; `check` (a checker and its table) must then fail and name the breach.
expect_breaches() {
  local name=$1 clean=$2 tree=$3
  shift 3
  local -a check=()
  while [ "$1" != -- ]; do check+=("$1"); shift; done
  shift
  local row file line expected out
  for row in "$@"; do
    IFS='|' read -r file line expected <<<"$row"
    rm -rf "$tree" && cp -r "$clean" "$tree"
    mkdir -p "$(dirname "$tree/$file")"
    echo "$line" >>"$tree/$file"
    if out=$(python3 "${check[@]}" "$tree" 2>&1); then
      echo "$name passed a tree where $file has: $line" >&2
      exit 1
    fi
    if ! grep -qF -- "$expected" <<<"$out"; then
      echo "$name report for $file lacks \"$expected\":" >&2
      echo "$out" >&2
      exit 1
    fi
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# case: file that gains the line | the line | what the report must say
cases=(
  'low/base.hpp|#include "high/top.hpp"|high is above low'
  'mid/neighbour.hpp|#include "mid/inner/peer.hpp"|mid/inner is a peer of mid'
  'low/base.hpp|  #  include "mid/inner/peer.hpp"|mid/inner is above low'
  'stray/loose.hpp|#include "low/base.hpp"|folder not in the layer table'
)
expect_breaches "layer check" "$fixture/src" "$work/src" "$check" --table "$fixture/LAYERS.md" -- "${cases[@]}"

# The interface's import check: ui/src, then a small tree made here, clean and with each kind of breach.
ui_check=tools/check-ui-layers.py
python3 "$ui_check"
ui=$work/ui
mkdir -p "$ui/src/lib/low" "$ui/src/lib/mid" "$ui/src/lib/peer" "$ui/src/routes"
printf '```ui-layers\nlib/low\nlib/mid lib/peer\nroutes\n```\n' >"$ui/LAYERS.md"
echo 'export const low = 1;' >"$ui/src/lib/low/index.ts"
printf 'import { low } from "$lib/low";\nexport const mid = low;\n' >"$ui/src/lib/mid/mid.ts"
echo 'export const peer = 2;' >"$ui/src/lib/peer/peer.ts"
printf '<script lang="ts">\n  import { mid } from "$lib/mid/mid";\n</script>\n' >"$ui/src/routes/+page.svelte"
# A test may import any helper.
echo 'import { mid } from "../mid/mid";' >"$ui/src/lib/low/low.test.ts"
python3 "$ui_check" --table "$ui/LAYERS.md" "$ui/src" >/dev/null
cp -r "$ui/src" "$ui/clean"
ui_cases=(
  'lib/low/a.ts|import { mid } from "$lib/mid/mid";|lib/mid is above lib/low'
  'lib/mid/b.ts|export { peer } from "../peer/peer";|lib/peer is a peer of lib/mid'
  'lib/low/C.svelte|<script>const m = import("$lib/mid/mid");</script>|lib/mid is above lib/low'
  'lib/low/d.ts|import "$lib/mid";|lib/mid is above lib/low'
  'lib/stray/e.ts|export const e = 0;|folder not in the layer table'
)
expect_breaches "ui layer check" "$ui/clean" "$ui/src" "$ui_check" --table "$ui/LAYERS.md" -- "${ui_cases[@]}"
# The batch check (cmake/batches.cmake): the sources, then a small folder made here, clean and with each
# kind of hazard a batch would turn into a change of meaning.
batch_check=tools/check-batches.py
python3 "$batch_check"
batch=$work/batch
mkdir -p "$batch/clean/lib"
cat >"$batch/clean/lib/a.cpp" <<'CPP'
#include <chrono>
namespace demo {
using namespace std::chrono_literals;
namespace {
using Clock = std::chrono::steady_clock;
int helper(int x) { return x + 1; }
struct Local { int n = 0; };
}  // namespace
#define DEMO_TWICE(x) ((x) * 2)
int visible(int x) {
  using namespace std;
  return DEMO_TWICE(helper(x)) + static_cast<int>(Clock::duration(1s).count() > 0);
}
#undef DEMO_TWICE
}  // namespace demo
CPP
cat >"$batch/clean/lib/b.cpp" <<'CPP'
namespace demo {
namespace {
using Clock = std::chrono::steady_clock;
const char* describe() { return "{ helper; }"; }  // "helper" in text or comments is no definition
}  // namespace
int other() { return describe()[0]; }
}  // namespace demo
CPP
python3 "$batch_check" "$batch/clean" >/dev/null
batch_cases=(
  'lib/b.cpp|using namespace std;|file-scope "using namespace std;"'
  'lib/b.cpp|namespace demo { using namespace std::chrono; }|file-scope "using namespace std::chrono;"'
  'lib/b.cpp|namespace { double helper(double x) { return x; } }|file-local name "helper" is defined by 2 files'
  'lib/b.cpp|static long helper(long x) { return x; }|file-local name "helper" is defined by 2 files'
  'lib/b.cpp|namespace demo { namespace { struct Local {}; } }|file-local name "Local" is defined by 2 files'
  'lib/c.cpp|namespace { using Clock = std::chrono::system_clock; }|file-local name "Clock" is defined by 3 files'
  'lib/b.cpp|#define DEMO_LEFT 1|macro "DEMO_LEFT" stays defined'
)
expect_breaches "batch check" "$batch/clean" "$batch/src" "$batch_check" -- "${batch_cases[@]}"
echo "layer check: src, ui/src, the batch hazards and their fixture cases pass"
