#!/usr/bin/env bash
# The application frame end to end, the way a user reaches it: `quillmoor-desktop --headless` on a home
# prepared with runs in several folders, a team, a git repository, memory files and a Claude CLI
# transcript (tools/ui-shell-home.mjs), the fake `claude` first on PATH, and chromium signed in through
# the printed link walking the setup wizard, the sidebar, the palette, a shortcut change and the CLI
# import (tools/ui-shell-check.mjs). Screenshots, findings and the server's log go to
# <build>/artifacts/shell.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
. tools/headless-lib.sh
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/quillmoor-desktop"
artifacts="$build_dir/artifacts/shell"

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -f "$work/stderr" ] && [ -d "$artifacts" ]; then cp "$work/stderr" "$artifacts/server.log"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "ui-shell-headless: $*" >&2
  if [ -f "$work/stderr" ]; then tail -n 30 "$work/stderr" >&2; fi
  exit 1
}

mkdir -p "$work/home" "$work/bin" "$artifacts"
export QUILLMOOR_HOME="$work/home" HOME="$work/home"
# The CLI the setup wizard finds: the fake claude, installed and not signed in ("auth status" fails).
cat >"$work/bin/claude" <<WRAPPER
#!/bin/sh
[ "\$1" = auth ] && exit 1
exec "$build_dir/fakes/claude" "\$@"
WRAPPER
chmod +x "$work/bin/claude"
export PATH="$work/bin:$PATH"
node tools/ui-shell-home.mjs --home "$work/home" \
  --transcript tests/fixtures/cli_import/claude/aef16165-802f-49e1-bc56-8fb1f1829d73.jsonl >"$work/seed.json"

store_free_port

start_headless

if ! timeout 300 node tools/ui-shell-check.mjs --url "$url" --seed "$work/seed.json" --artifacts "$artifacts" \
    >"$artifacts/findings.json"; then
  cat "$artifacts/findings.json" >&2
  fail "the browser check failed"
fi
for method in check_agent_cli check_auth_status search_prompts get_git_summary list_memory_files list_teams \
    discover_cli_sessions import_cli_session get_git_status; do
  grep -q "\[dispatch\] method=$method" "$work/stderr" || fail "$method never reached the dispatcher"
done
[ ! -e "$work/home/filter-ran" ] || fail "a filter that a repository's configuration names ran"
settings="$work/home/.da-deva-gui/settings.json"
node -e 'const s=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")).user;
  if (s.onboarding_completed !== true) throw new Error("onboarding not completed");
  if (!/^custom-\d+$/.test(s.active_platform_id ?? "")) throw new Error("no custom provider: " + s.active_platform_id);
  if ((s.keybinding_overrides ?? []).length !== 0) throw new Error("the reset shortcut is still overridden");' "$settings" ||
  fail "the settings the wizard and the shortcut help wrote are wrong"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status"
echo "ui-shell-headless: ok"
