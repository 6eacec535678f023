#!/usr/bin/env bash
# The web interface's tests: its type check and Vitest tests (the session store also replays the
# recorded agent sessions as this build translates them), then the built interface, as embedded in
# the program, in headless chromium: it starts, talks over its WebSocket, is blocked in nothing by its
# content security policy, blocks an altered inline script, and offers a sign-in in place on a 4401 close;
# and the chat page, behind a scripted backend that plays recorded agent events, goes from a prompt on
# the start screen through a streamed reply and a permission request to an idle turn, and survives a
# reload in the middle of a reply, folds four Bash calls into one group and shows a long conversation
# 100 entries at a time (tools/ui-chat-check.mjs). Screenshots are kept under <build>/artifacts.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
build_dir=$(cd "$build_dir" && pwd)

bash tools/ui-deps.sh

# The recorded agent sessions through the translators of this build: the session store's replay test
# reads these beside the committed fixtures, so a change of the translators is replayed at once.
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
bash tools/gen-bus-event-fixtures.sh "$build_dir" "$fresh"
if ! diff -q "$fresh" ui/src/lib/session/fixtures >/dev/null; then
  echo "note: the committed bus-event fixtures differ from this build's translators;" \
    "tools/gen-bus-event-fixtures.sh regenerates them"
fi
(
  cd ui
  timeout 120 node node_modules/@sveltejs/kit/svelte-kit.js sync
  # svelte-check type-checks every file the project's tsconfig names (the .ts files, tests and
  # vite.config.ts among them) as well as the components: a separate `tsc --noEmit` checked the same
  # files a second time.
  timeout 300 node node_modules/svelte-check/bin/svelte-check --workspace . --threshold warning --fail-on-warnings
  QD_FRESH_BUS_EVENTS="$fresh" timeout 300 node node_modules/vitest/vitest.mjs run
)

mkdir -p "$build_dir/artifacts"
for scenario in ok tampered unauthorized; do
  echo "== browser check: $scenario"
  shot=()
  [ "$scenario" = ok ] && shot=(--screenshot "$build_dir/artifacts/ui-start-page.png")
  out="$build_dir/artifacts/ui-browser-$scenario.json"
  if ! timeout 120 node tools/ui-browser-check.mjs --embedded "$build_dir/tests/qd_embedded_page" \
      --scenario "$scenario" "${shot[@]}" >"$out"; then
    cat "$out"
    exit 1
  fi
done

echo "== browser check: chat page"
out="$build_dir/artifacts/ui-chat.json"
if ! timeout 360 node tools/ui-chat-check.mjs --embedded "$build_dir/tests/qd_embedded_page" \
    --artifacts "$build_dir/artifacts" >"$out"; then
  cat "$out"
  exit 1
fi
