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

export QD_REAL_CLI_REQUIRED=1
export QD_REAL_CLAUDE="$claude_bin"
export QD_REAL_CODEX="$codex_bin"
export QD_FAKE_MODEL_URL="http://127.0.0.1:$port"
export QD_FAKE_MODEL_LOG="$work/requests.jsonl"
export QD_REAL_CLI_CAPTURE_DIR="$work/capture"
mkdir -p "$QD_REAL_CLI_CAPTURE_DIR" "$work/bus-events"
timeout 300 "$build_dir/tests/test_agent" --gtest_filter='RealCli.*' --gtest_brief=1
# The same CLI driven through the session actor: permission prompts answered, long streamed replies; and
# both CLIs answering one message per process through the stdio shell.
timeout 300 "$build_dir/tests/test_actor" --gtest_filter='RealCli.*:RealCliPipe.*' --gtest_brief=1
# Live sessions of both CLIs through `quillmoor-desktop --stdio`, as the interface runs them: turns,
# prompts answered (tool permissions, Codex command and file-change approvals, a question), stops; and
# the agents' own configuration edited there and honoured by both CLIs.
timeout 600 "$build_dir/tests/test_session" --gtest_filter='RealCliSession.*' --gtest_brief=1
# The extension commands with both CLIs: MCP servers added, listed by the CLIs, switched and removed; a
# plugin installed from a local marketplace folder; the onboarding checks (versions, Codex login status).
timeout 300 "$build_dir/tests/test_session" --gtest_filter='RealCliExtensions.*' --gtest_brief=1
# The same Claude session driven from a browser: `--headless`, signed in, over the WebSocket.
timeout 300 "$build_dir/tests/test_web" --gtest_filter='HeadlessSession.RealClaude*' --gtest_brief=1

# What the live CLI printed, as the interface receives it, replayed into the session store.
"$build_dir/tests/qd_capture_bus_events" claude "$QD_REAL_CLI_CAPTURE_DIR/claude-live.transcript.jsonl" \
  >"$work/bus-events/claude-live.bus.jsonl"
bash tools/ui-deps.sh
(cd ui && QD_FRESH_BUS_EVENTS="$work/bus-events" timeout 300 node node_modules/vitest/vitest.mjs run src/lib/session/replay.test.ts)
# The chat page in a browser through `quillmoor-desktop --headless`, the real `claude` behind it: a prompt
# on the start screen, the streamed reply, the permission request answered, the tool card completed.
timeout 720 bash tools/ui-chat-headless.sh "$build_dir" real
# The settings page's provider used by the real `claude`, and an MCP server added from the extensions page
# and listed by `claude mcp list`.
timeout 300 bash tools/ui-settings-headless.sh "$build_dir" real
