#!/usr/bin/env bash
# The CLIs' own sessions end to end, the way a user reaches them: the real `claude` and Codex CLIs run
# two turns in a terminal against the fake model server, `quillmoor-desktop --stdio` discovers and
# imports each session, the CLI continues it, and a sync must bring exactly the new turn. An imported
# Codex thread is first continued in the program itself: the configured model is announced, and no sync
# imports that turn a second time. A Claude session the program ran and a terminal continued is then
# imported too: the app's usage counts the program's turn once and the terminal's turn once.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/quillmoor-desktop"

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

# No turn runs a sandboxed command, so the Codex home may lie in the temporary folder.
mkdir -p "$work/home" "$work/codex-home" "$work/project"
cat >"$work/codex-home/config.toml" <<TOML
model = "gpt-5.5"
model_provider = "fake"
[analytics]
enabled = false
[features]
plugins = false
[model_providers.fake]
name = "Fake"
base_url = "http://127.0.0.1:$port/v1"
env_key = "FAKE_OPENAI_API_KEY"
wire_api = "responses"
requires_openai_auth = false
TOML

export HOME="$work/home" QUILLMOOR_HOME="$work/home" CODEX_HOME="$work/codex-home"
export ANTHROPIC_BASE_URL="http://127.0.0.1:$port" ANTHROPIC_API_KEY=dummy FAKE_OPENAI_API_KEY=dummy
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DISABLE_ERROR_REPORTING=1
project=$(cd "$work/project" && pwd -P)

claude_turn() { (cd "$project" && timeout 120 "$claude_bin" -p "$@" >/dev/null); }
codex_turn() { (cd "$project" && timeout 120 "$codex_bin" exec --json --skip-git-repo-check "$@" </dev/null >/dev/null 2>&1); }

claude_turn "say hi"
claude_turn --continue "and once more"
codex_turn "say hi"

export QD_BIN="$bin" QD_PROJECT="$project"
timeout 300 python3 - "$claude_bin" "$codex_bin" <<'PY'
import json, os, subprocess, sys, glob, time
sys.path.insert(0, "tools")
from qd_stdio import stdio_replies

claude_bin, codex_bin = sys.argv[1], sys.argv[2]
project = os.environ["QD_PROJECT"]

def desktop(calls):
    return stdio_replies(os.environ["QD_BIN"], calls)

def ok(reply, what):
    if "ok" not in reply:
        sys.exit(f"{what}: {reply.get('err')}")
    return reply["ok"]

def events(run_id):
    data = glob.glob(os.path.join(os.environ["QUILLMOOR_HOME"], ".*-gui", "runs", run_id, "events.jsonl"))[0]
    # The bus events; a message sent in the program also leaves lines of its own process.
    lines = [json.loads(l) for l in open(data) if l.strip()]
    return [l["event"] for l in lines if "event" in l]

def of(evs, kind, key):
    return [e.get(key) for e in evs if e.get("type") == kind]

def in_app(run):
    """One message on the run through a --stdio shell kept open until its process ended."""
    shell = subprocess.Popen([os.environ["QD_BIN"], "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    shell.stdin.write(json.dumps({"id": 1, "cmd": "send_chat_message", "args": {"runId": run, "message": "from the app"}}) + "\n")
    shell.stdin.flush()
    seen, deadline = [], time.time() + 120
    for line in shell.stdout:
        msg = json.loads(line) if line.startswith("{") else {}
        seen.append(msg)
        if msg.get("event") == "chat-done" or time.time() > deadline:
            break
    shell.stdin.close()
    shell.wait(timeout=60)
    done = [m["payload"] for m in seen if m.get("event") == "chat-done"]
    assert done and done[0]["ok"], seen
    bus = [m["payload"] for m in seen if m.get("event") == "bus-event" and m["payload"].get("run_id") == run]
    assert of(bus, "session_init", "model") == ["gpt-5.5"], bus

def check(agent, first_prompts, more, app_turn=False):
    found = ok(desktop([("discover_cli_sessions", {"cwd": project, "agent": agent})])[0], f"{agent} discover")
    sessions = found["sessions"]
    assert len(sessions) == 1, (agent, found)
    session = sessions[0]
    assert session["firstPrompt"] == "say hi", session
    imported = ok(desktop([("import_cli_session", {"sessionId": session["sessionId"], "cwd": project, "agent": agent})])[0],
                  f"{agent} import")
    run = imported["runId"]
    evs = events(run)
    assert of(evs, "user_message", "text") == first_prompts, (agent, of(evs, "user_message", "text"))
    replies = of(evs, "message_complete", "text")
    assert replies and all(t == "Hello from the fake model." for t in replies), (agent, replies)
    usage = of(evs, "usage_update", "input_tokens")
    assert len(usage) == len(first_prompts) and all(u > 0 for u in usage), (agent, usage)
    again = desktop([("import_cli_session", {"sessionId": session["sessionId"], "cwd": project, "agent": agent})])[0]
    assert "already imported as run " + run in again.get("err", ""), again
    if app_turn:
        in_app(run)
        own = ok(desktop([("sync_cli_session", {"runId": run})])[0], f"{agent} sync after the app's turn")
        assert own["newEvents"] == 0, own
        assert of(events(run), "user_message", "text") == first_prompts + ["from the app"], of(events(run), "user_message", "text")
        evs = events(run)
    before = len(evs)
    more(session["sessionId"])
    synced = ok(desktop([("sync_cli_session", {"runId": run})])[0], f"{agent} sync")
    after = events(run)
    new = after[before:]
    assert synced["newEvents"] == len(new) > 0, (agent, synced, len(new))
    assert of(new, "user_message", "text") == ["run echo hello"], (agent, of(new, "user_message", "text"))
    assert len(of(new, "usage_update", "turn_index")) == 1, (agent, new)
    nothing = ok(desktop([("sync_cli_session", {"runId": run})])[0], f"{agent} second sync")
    assert nothing["newEvents"] == 0 and "newRollouts" not in nothing, nothing
    print(f"{agent}: imported {len(evs)} events, sync added {len(new)}")

def claude_more(session_id):
    subprocess.run([claude_bin, "-p", "--resume", session_id, "run echo hello"], cwd=project, check=True,
                   capture_output=True, timeout=120)

def codex_more(thread_id):
    subprocess.run([codex_bin, "exec", "--json", "--skip-git-repo-check", "resume", thread_id, "run echo hello"],
                   cwd=project, check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=120)

def own_claude_run():
    """A Claude run of the program's own, one turn, through a --stdio shell kept open until it stopped."""
    shell = subprocess.Popen([os.environ["QD_BIN"], "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    def send(i, cmd, args):
        shell.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n")
        shell.stdin.flush()
    def until(pred, what):
        deadline = time.time() + 120
        for line in shell.stdout:
            msg = json.loads(line) if line.startswith("{") else {}
            if pred(msg):
                return msg
            if time.time() > deadline:
                break
        sys.exit(f"own run: no {what}")
    send(1, "start_run", {"prompt": "from the program", "cwd": project, "agent": "claude"})
    run = until(lambda m: m.get("id") == 1, "run")["ok"]["id"]
    send(2, "start_session", {"runId": run, "mode": None, "sessionId": None, "initialMessage": None})
    state = lambda s: lambda m: (m.get("event") == "bus-event" and m["payload"].get("run_id") == run
                                 and m["payload"].get("type") == "run_state" and m["payload"].get("state") in s)
    until(state(("idle",)), "idle state")
    send(3, "stop_session", {"runId": run})
    until(state(("stopped", "completed")), "end of the session")
    shell.stdin.close()
    shell.wait(timeout=60)
    return run

def usage_counts_once():
    own = own_claude_run()
    session_id = ok(desktop([("get_run", {"id": own})])[0], "own run")["session_id"]
    claude_more(session_id)
    before = ok(desktop([("get_usage_overview", {"days": None})])[0], "usage before the import")
    found = ok(desktop([("discover_cli_sessions", {"cwd": project, "agent": "claude"})])[0], "discover own")
    listed = [s for s in found["sessions"] if s["sessionId"] == session_id]
    assert listed and listed[0]["ownRunId"] == own, (own, found)
    imported = ok(desktop([("import_cli_session", {"sessionId": session_id, "cwd": project, "agent": "claude"})])[0],
                  "import own")
    evs = events(imported["runId"])
    assert of(evs, "user_message", "text") == ["from the program", "run echo hello"], of(evs, "user_message", "text")
    # Only the terminal's turn brings usage: the program's turn is counted in its own run.
    usage = [e for e in evs if e.get("type") == "usage_update"]
    assert len(usage) == 1 and usage[0]["turn_index"] == 2, usage
    after = ok(desktop([("get_usage_overview", {"days": None})])[0], "usage after the import")
    added = usage[0]["input_tokens"] + usage[0]["output_tokens"]
    assert after["totalTokens"] == before["totalTokens"] + added, (before["totalTokens"], after["totalTokens"], added)
    assert after["totalRuns"] == before["totalRuns"] + 1, (before["totalRuns"], after["totalRuns"])
    print(f"claude own session: imported with {added} tokens of the terminal's turn only")

check("claude", ["say hi", "and once more"], claude_more)
ok(desktop([("update_user_settings", {"patch": {"claude_path": claude_bin, "auth_mode": "api", "anthropic_api_key": "dummy",
                                                 "anthropic_base_url": os.environ["ANTHROPIC_BASE_URL"]}})])[0],
   "claude settings")
usage_counts_once()
ok(desktop([("update_user_settings", {"patch": {"agent_binary_path": codex_bin}})])[0], "settings")
check("codex", ["say hi"], codex_more, app_turn=True)
PY
echo "cli import end to end: ok"
