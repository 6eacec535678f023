#!/usr/bin/env bash
# End-to-end tests with the real agent CLIs: installs the pinned CLIs into a cache folder outside the
# repository (once), starts the project's fake model server on 127.0.0.1, and runs the tests that drive
# the real binaries through the system's own launch code. Bounded in time; nothing leaves loopback.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
build_dir=$(cd "$build_dir" && pwd)

cli_dir=$(timeout 900 bash tools/real-cli/install.sh)
claude_bin="$cli_dir/node_modules/@anthropic-ai/claude-code-linux-x64/claude"
codex_bin="$cli_dir/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex"

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 tools/real-cli/fake_model_server.py --port-file "$work/port" --log "$work/requests.jsonl" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "fake model server did not start" >&2; exit 1; }
port=$(cat "$work/port")

# Runs the tests of `program` that `filter` names, within `limit`: fails when a pattern of the filter
# names no test (GoogleTest 1.12 passes a filter that matches nothing) or when a test skipped instead of
# running (here every one of them can run).
run_tests() {
  local limit=$1 program=$2 filter=$3
  local report
  report=$(mktemp "$work/gtest-XXXXXX.json")
  timeout "$limit" "$program" --gtest_filter="$filter" --gtest_brief=1 --gtest_output="json:$report"
  python3 - "$report" "$filter" "$(basename "$program")" <<'PY'
import fnmatch, json, sys
report, patterns, program = json.load(open(sys.argv[1])), sys.argv[2].split(":"), sys.argv[3]
tests = [(f"{t['classname']}.{t['name']}", t.get("result")) for s in report.get("testsuites", []) for t in s.get("testsuite", [])]
problems = [f"{program}: no test matches {p}" for p in patterns if not any(fnmatch.fnmatchcase(n, p) for n, _ in tests)]
problems += [f"{program}: {n} skipped" for n, result in tests if result != "COMPLETED"]
if problems:
    sys.exit("\n".join(problems))
print(f"{program}: {len(tests)} tests ran ({sys.argv[2]})")
PY
}

export QD_REAL_CLI_REQUIRED=1
export QD_REAL_CLAUDE="$claude_bin"
export QD_REAL_CODEX="$codex_bin"
export QD_FAKE_MODEL_URL="http://127.0.0.1:$port"
export QD_FAKE_MODEL_LOG="$work/requests.jsonl"
export QD_REAL_CLI_CAPTURE_DIR="$work/capture"
mkdir -p "$QD_REAL_CLI_CAPTURE_DIR" "$work/bus-events"
run_tests 300 "$build_dir/tests/test_agent" 'RealCli.*'
# The browser's check of the files the CLIs expand against what the real `claude` runs of them.
run_tests 300 "$build_dir/tests/test_agentconfig" 'RealCli.*'
# The same CLI driven through the session actor: permission prompts answered, long streamed replies; and
# both CLIs answering one message per process through the stdio shell.
run_tests 300 "$build_dir/tests/test_actor" 'RealCli.*:RealCliPipe.*'
# Live sessions of both CLIs through `quillmoor-desktop --stdio`, as the interface runs them: turns,
# prompts answered (tool permissions, Codex command and file-change approvals, a question), stops; a
# Claude session run there and resumed in a terminal, listed as the program's and imported; and the
# agents' own configuration edited there and honoured by both CLIs.
run_tests 600 "$build_dir/tests/test_session" 'RealCliSession.*'
# The extension commands with both CLIs: MCP servers added, listed by the CLIs, switched and removed; a
# plugin installed from a local marketplace folder; the onboarding checks (versions, Codex login status).
run_tests 300 "$build_dir/tests/test_session" 'RealCliExtensions.*'
# The same Claude session driven from a browser: `--headless`, signed in, over the WebSocket.
run_tests 300 "$build_dir/tests/test_web" 'HeadlessSession.RealClaude*'

# What the live CLI printed, as the interface receives it, replayed into the session store.
"$build_dir/tests/qd_capture_bus_events" claude "$QD_REAL_CLI_CAPTURE_DIR/claude-live.transcript.jsonl" \
  >"$work/bus-events/claude-live.bus.jsonl"
bash tools/ui-deps.sh
(cd ui && QD_FRESH_BUS_EVENTS="$work/bus-events" timeout 300 node node_modules/vitest/vitest.mjs run src/lib/session/replay.test.ts)
# The chat page in a browser through `quillmoor-desktop --headless`, the real `claude` behind it: a prompt
# on the start screen, the streamed reply, the permission request answered, the tool card completed; the
# run reopened from History and the page reloaded; a session of the CLI's own imported from the import
# browser, continued twice, reopened and reloaded.
timeout 720 bash tools/ui-chat-headless.sh "$build_dir" real
# The settings page's provider used by the real `claude`, and an MCP server added from the extensions page
# and listed by `claude mcp list`.
timeout 300 bash tools/ui-settings-headless.sh "$build_dir" real
