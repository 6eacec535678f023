#!/usr/bin/env bash
# The chat page end to end, the way a user reaches it: `quillmoor-desktop --headless` on a fresh home, a
# real browser signed in through the printed link, a prompt typed on the start screen, and the agent's
# reply, permission request and tool call through the real server (tools/ui-chat-check.mjs --url).
#
#   ui-chat-headless.sh <build> fake   the fake `claude` of tests/fakes playing a scenario made from the
#                                      real CLI's captured output (tools/ui-claude-scenario.mjs), paced
#                                      so that a turn is in progress long enough to reload the page in it;
#                                      the server is then restarted under the page, which must sign in
#                                      again in place; a configured SSH host reaches this machine through
#                                      the fake `ssh` of tests/fakes/tools, so its folders are browsed and a
#                                      run started on it talks to the fake `claude` there; a project
#                                      that ships its own hook asks before its first session
#   ui-chat-headless.sh <build> real   the real `claude` (QD_REAL_CLAUDE; tools/test-real-cli.sh sets it)
#                                      against a fake model server of its own (tools/real-cli) that paces
#                                      its streamed text; with QD_REAL_CODEX also a Codex run started on
#                                      the start screen, whose skill chosen in the selector reaches the
#                                      model through the CLI; "Always Allow" on a command that writes a
#                                      file keeps it from asking in the next chat
# Screenshots and findings are kept under <build>/artifacts/chat-<mode>.
set -euo pipefail
build_dir=${1:?build folder}
mode=${2:?fake or real}
cd "$(dirname "$0")/.."
. tools/headless-lib.sh
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/quillmoor-desktop"
artifacts="$build_dir/artifacts/chat-$mode"

work=$(mktemp -d)
pid=""
model_pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -s "$work/restarted.pid" ]; then kill -KILL "$(cat "$work/restarted.pid")" 2>/dev/null || true; fi
  # The server's log beside the screenshots, for a failure's post-mortem.
  if [ -f "$work/stderr" ] && [ -d "$artifacts" ]; then cp "$work/stderr" "$artifacts/server.log"; fi
  if [ -n "$model_pid" ]; then kill "$model_pid" 2>/dev/null || true; wait "$model_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "ui-chat-headless ($mode): $*" >&2
  if [ -f "$work/stderr" ]; then tail -n 40 "$work/stderr" >&2; fi
  exit 1
}

mkdir "$work/home"
export QUILLMOOR_HOME="$work/home" HOME="$work/home" QD_PROJECT_PARENT="$work/home"
port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
config="{\"enabled\":true,\"port\":$port,\"bind\":\"127.0.0.1\",\"allowed_origins\":null,\"tunnel_url\":null}"
case "$mode" in
  fake)
    node tools/ui-claude-scenario.mjs >"$work/scenario.jsonl"
    export FAKE_AGENT_SCENARIO="$work/scenario.jsonl" FAKE_AGENT_LOG="$work/agent.log"
    # The SSH host "loopback" is this machine: the fake ssh, first on the server's PATH, runs the remote
    # command here.
    mkdir "$work/bin"
    ln -s "$PWD/tests/fakes/tools/ssh" "$work/bin/ssh"
    export PATH="$work/bin:$PATH" QD_FAKE_SSH=local
    remote_hosts="[{\"name\":\"loopback\",\"host\":\"127.0.0.1\",\"user\":\"dev\",\"remote_claude_path\":\"$build_dir/fakes/claude\"}]"
    # The stored permission mode stays the installation's default: the start screen must show it.
    # The chats here are the fake Claude's: it is the default agent (a fresh home's is Codex).
    user_patch="{\"claude_path\":\"$build_dir/fakes/claude\",\"default_agent\":\"claude\",\"onboarding_completed\":true,\"remote_hosts\":$remote_hosts}"
    steps=bash,queue,markdown,reload,shortcuts,target,doctor,restart,trust
    tool=Bash
    model_args=()
    ;;
  real)
    [ -x "${QD_REAL_CLAUDE:-}" ] || fail "QD_REAL_CLAUDE must name the real claude binary (tools/test-real-cli.sh installs it)"
    [ -z "${QD_REAL_CODEX:-}" ] || [ -x "$QD_REAL_CODEX" ] || fail "QD_REAL_CODEX names no program: $QD_REAL_CODEX"
    python3 tools/real-cli/fake_model_server.py --port-file "$work/model-port" --log "$work/model.log" --text-delay-ms 60 &
    model_pid=$!
    for _ in $(seq 100); do [ -s "$work/model-port" ] && break; sleep 0.1; done
    [ -s "$work/model-port" ] || fail "the fake model server did not start"
    model_url="http://127.0.0.1:$(cat "$work/model-port")"
    export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DISABLE_ERROR_REPORTING=1
    user_patch="{\"claude_path\":\"$QD_REAL_CLAUDE\",\"auth_mode\":\"api\",\"anthropic_api_key\":\"dummy\",\"anthropic_base_url\":\"$model_url\",\"permission_mode\":\"ask\",\"default_agent\":\"claude\",\"onboarding_completed\":true}"
    steps=bash,queue,tools,reopen,imported,always,trust
    if [ -x "${QD_REAL_CODEX:-}" ]; then
      # The Codex CLI too, on a home of its own (its sandbox helper cannot live under the temporary
      # folder), with the fake model server as its provider (written into the settings file below: the
      # interface has no patch for it).
      mkdir -p "$work/codex-home" "$work/tmp"
      printf '[analytics]\nenabled = false\n[features]\nplugins = false\n' >"$work/codex-home/config.toml"
      export CODEX_HOME="$work/codex-home" TMPDIR="$work/tmp"
      codex_provider="{\"id\":\"fake\",\"name\":\"Fake\",\"base_url\":\"$model_url/v1\",\"env_key\":\"FAKE_OPENAI_API_KEY\",\"wire_api\":\"responses\",\"model\":\"\",\"api_key\":\"dummy\"}"
      user_patch="${user_patch%\}},\"agent_binary_path\":\"$QD_REAL_CODEX\"}"
      codex_patch='{"model":"gpt-5.5"}'
      steps=bash,queue,tools,reopen,imported,always,codex,trust
      # What the model was asked, to see that a chosen skill reached the CLI.
      check_args=(--model-log "$work/model.log")
    fi
    # The real CLI runs a harmless command without asking; writing a file asks.
    tool=Write
    # The imported step's terminal session talks to the same server.
    model_args=(--model-url "$model_url")
    ;;
  *) fail "unknown mode $mode" ;;
esac

# The web server's port, the agent binary and (for the real CLI, so that a tool call asks first) the
# permission mode "ask", set the way the settings page sets them.
{
  printf '{"id":1,"cmd":"restart_web_server","args":{"config":%s}}\n' "$config"
  printf '{"id":2,"cmd":"update_user_settings","args":{"patch":%s}}\n' "$user_patch"
  if [ -n "${codex_patch:-}" ]; then
    printf '{"id":3,"cmd":"update_agent_settings","args":{"agent":"codex","patch":%s}}\n' "$codex_patch"
  fi
} | timeout 30 "$bin" --stdio >"$work/settings-reply" 2>/dev/null || fail "could not store the settings"
grep -q '"config_saved":true' "$work/settings-reply" || fail "restart_web_server answered: $(cat "$work/settings-reply")"
if grep -q '"err"' "$work/settings-reply"; then fail "a setting was refused: $(cat "$work/settings-reply")"; fi
if [ -n "${codex_provider:-}" ]; then
  node -e 'const fs=require("fs");const [file,provider]=process.argv.slice(1);const s=JSON.parse(fs.readFileSync(file,"utf8"));
    s.user.codex_provider=JSON.parse(provider);fs.writeFileSync(file+".new",JSON.stringify(s,null,2));fs.renameSync(file+".new",file)' \
    "$work/home/.da-deva-gui/settings.json" "$codex_provider" || fail "could not store the Codex provider"
fi

start_headless

# The browser check's restart step: the server stops the way a user quits it and a new one starts on the
# same home and port; the new sign-in link is the last line printed. The first server's log is kept.
cat >"$work/restart.sh" <<RESTART
set -euo pipefail
kill -TERM $pid
flock -w 30 "$work/home/.da-deva-gui/.writer.lock" true
cp "$work/stderr" "$work/stderr.first"
RUST_LOG=quillmoor_desktop_lib=debug "$bin" --headless >"$work/stdout" 2>"$work/stderr" </dev/null &
echo \$! >"$work/restarted.pid"
for _ in \$(seq 200); do [ -s "$work/stdout" ] && break; sleep 0.05; done
head -n 1 "$work/stdout"
RESTART

mkdir -p "$artifacts"
if ! timeout 600 node tools/ui-chat-check.mjs --url "$url" --artifacts "$artifacts" --steps "$steps" --tool "$tool" \
    --restart "$work/restart.sh" --timeout 30000 "${model_args[@]}" ${check_args[@]+"${check_args[@]}"} \
    >"$artifacts/findings.json"; then
  cat "$artifacts/findings.json" >&2
  fail "the browser check failed"
fi
log_of_first="$work/stderr"
[ -s "$work/restarted.pid" ] && log_of_first="$work/stderr.first"
for method in start_run start_session respond_permission; do
  grep -q "\[dispatch\] method=$method" "$log_of_first" || fail "$method never reached the dispatcher"
done
if [ -s "$work/restarted.pid" ]; then
  # The first server ended when it was told to; the second one ends the same way.
  status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || fail "exit status $status of the server stopped for the restart"
  restarted=$(cat "$work/restarted.pid")
  kill -TERM "$restarted"
  # Not a child of this script: its end shows as the data folder's lock coming free.
  flock -w 30 "$work/home/.da-deva-gui/.writer.lock" true || fail "the restarted server did not stop"
  rm -f "$work/restarted.pid"
  echo "ui-chat-headless ($mode): ok"
  exit 0
fi
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status"
echo "ui-chat-headless ($mode): ok"
