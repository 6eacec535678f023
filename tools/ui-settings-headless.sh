#!/usr/bin/env bash
# The settings and extensions pages end to end, the way a user reaches them: `quillmoor-desktop
# --headless` on a fresh home (temporary HOME and CODEX_HOME), a real browser signed in through the
# printed link (tools/ui-settings-check.mjs), the fake model server as the custom provider (of Claude
# and of Codex), a fake `ssh` on the server's PATH, and a loopback MCP registry. Afterwards the files are
# read back: the providers and the remote host in settings.json, the agent started with the provider's
# URL and key, the remote MCP server (and no other) in the agent's own configuration, no hooks, the
# agents' settings the CLI Config tab saved and none of the keys a browser was refused.
#
#   ui-settings-headless.sh <build> fake   the fake `claude` answers the chat; the MCP server is added
#                                          for Codex (config.toml is written without a CLI); the Codex
#                                          CLI is a stand-in that is signed out
#   ui-settings-headless.sh <build> real   the real `claude` (QD_REAL_CLAUDE) answers through the fake
#                                          model server; the MCP server is added for Claude and must be
#                                          listed by `claude mcp list`; a plugin marketplace in a
#                                          local folder is added and its plugin installed and
#                                          switched off; the real Codex CLI (QD_REAL_CODEX), signed
#                                          out, answers a chat through the Codex provider
# Screenshots of every tab and section and the findings are kept under <build>/artifacts/settings-<mode>.
set -euo pipefail
build_dir=${1:?build folder}
mode=${2:?fake or real}
cd "$(dirname "$0")/.."
. tools/headless-lib.sh
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/quillmoor-desktop"
artifacts="$build_dir/artifacts/settings-$mode"

work=$(mktemp -d)
pid=""
model_pid=""
registry_pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -f "$work/stderr" ] && [ -d "$artifacts" ]; then cp "$work/stderr" "$artifacts/server.log"; fi
  for p in "$model_pid" "$registry_pid"; do
    if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "ui-settings-headless ($mode): $*" >&2
  if [ -f "$work/stderr" ]; then tail -n 40 "$work/stderr" >&2; fi
  exit 1
}

case "$mode" in
  fake)
    claude_bin="$build_dir/fakes/claude"; mcp_agent=codex
    codex_bin="$PWD/tests/fakes/tools/vq"; export QD_FAKE_VQ_STATUS=out
    ;;
  real)
    [ -x "${QD_REAL_CLAUDE:-}" ] || fail "QD_REAL_CLAUDE must name the real claude binary (tools/test-real-cli.sh installs it)"
    [ -x "${QD_REAL_CODEX:-}" ] || fail "QD_REAL_CODEX must name the real Codex CLI (tools/test-real-cli.sh installs it)"
    claude_bin="$QD_REAL_CLAUDE"; mcp_agent=claude; codex_bin="$QD_REAL_CODEX"
    export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DISABLE_ERROR_REPORTING=1
    ;;
  *) fail "unknown mode $mode" ;;
esac

mkdir -p "$work/home" "$work/codex-home" "$work/bin" "$artifacts"
export QUILLMOOR_HOME="$work/home" HOME="$work/home" CODEX_HOME="$work/codex-home" QD_PROJECT_PARENT="$work/home"
if [ "$mode" = real ]; then
  # The real Codex CLI offline; its sandbox helper cannot live under the temporary folder.
  mkdir -p "$work/tmp"
  printf '[analytics]\nenabled = false\n[features]\nplugins = false\n' >"$work/codex-home/config.toml"
  export TMPDIR="$work/tmp"
fi
# The remote host's test reaches a fake ssh, found first on the server's PATH.
ln -s "$PWD/tests/fakes/tools/ssh" "$work/bin/ssh"
export PATH="$work/bin:$PATH" QD_FAKE_SSH=ok QD_FAKE_SSH_LOG="$work/ssh.log"

python3 tools/real-cli/fake_model_server.py --port-file "$work/model-port" --log "$work/model.jsonl" &
model_pid=$!
node tools/ui-fake-mcp-registry.mjs --port-file "$work/registry-port" &
registry_pid=$!
for _ in $(seq 100); do [ -s "$work/model-port" ] && [ -s "$work/registry-port" ] && break; sleep 0.1; done
[ -s "$work/model-port" ] || fail "the fake model server did not start"
[ -s "$work/registry-port" ] || fail "the fake MCP registry did not start"
model_url="http://127.0.0.1:$(cat "$work/model-port")"
registry_url="http://127.0.0.1:$(cat "$work/registry-port")/v0"

if [ "$mode" = fake ]; then
  node tools/ui-claude-scenario.mjs >"$work/scenario.jsonl"
  export FAKE_AGENT_SCENARIO="$work/scenario.jsonl" FAKE_AGENT_LOG="$work/agent.log"
fi

# What a browser may not choose (the agent program) is set beforehand through the stdio shell, with the
# web server's port; the registry's address, which no command changes, is written into the file.
port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
config="{\"enabled\":true,\"port\":$port,\"bind\":\"127.0.0.1\",\"allowed_origins\":null,\"tunnel_url\":null}"
# Chats start with Claude unless Codex is chosen (a fresh home's default is Codex).
# A keyless provider the desktop set up, which the page makes active again.
keyless='{"platform_id":"custom-1700000000000","name":"Desktop gateway","base_url":"http://127.0.0.1:9","auth_env_var":"ANTHROPIC_AUTH_TOKEN"}'
user_patch="{\"claude_path\":\"$claude_bin\",\"agent_binary_path\":\"$codex_bin\",\"default_agent\":\"claude\",\"onboarding_completed\":true,\"platform_credentials\":[$keyless]}"
{
  printf '{"id":1,"cmd":"restart_web_server","args":{"config":%s}}\n' "$config"
  printf '{"id":2,"cmd":"update_user_settings","args":{"patch":%s}}\n' "$user_patch"
} | timeout 30 "$bin" --stdio >"$work/settings-reply" 2>/dev/null || fail "could not store the settings"
grep -q '"config_saved":true' "$work/settings-reply" || fail "restart_web_server answered: $(cat "$work/settings-reply")"
if grep -q '"err"' "$work/settings-reply"; then fail "a setting was refused: $(cat "$work/settings-reply")"; fi
set_user_setting mcp_registry_url "$registry_url"
# The community skill catalogue is served by the same loopback stand-in.
catalogue_url="http://127.0.0.1:$(cat "$work/registry-port")"
for key in community_catalogue_url community_detail_url community_raw_url; do set_user_setting "$key" "$catalogue_url"; done
plugin_args=()
if [ "$mode" = real ]; then
  # A plugin marketplace in a local folder, which the real CLI adds and installs from without a network.
  market="$work/market"
  mkdir -p "$market/.claude-plugin" "$market/plugins/greeter/.claude-plugin" "$market/plugins/greeter/skills/greet"
  printf '{"name":"loopback-market","owner":{"name":"Test"},"plugins":[{"name":"greeter","source":"./plugins/greeter","description":"Says hello","version":"1.0.0","category":"productivity"}]}\n' \
    >"$market/.claude-plugin/marketplace.json"
  printf '{"name":"greeter","description":"Says hello","version":"1.0.0"}\n' >"$market/plugins/greeter/.claude-plugin/plugin.json"
  printf -- '---\nname: greet\ndescription: Greets\n---\nSay hello.\n' >"$market/plugins/greeter/skills/greet/SKILL.md"
  plugin_args=(--plugin-market "$market" --codex-chat yes)
fi

start_headless

if ! timeout 300 node tools/ui-settings-check.mjs --url "$url" --artifacts "$artifacts" --model-url "$model_url" \
    --mcp-agent "$mcp_agent" "${plugin_args[@]}" --timeout 30000 >"$artifacts/findings.json"; then
  cat "$artifacts/findings.json" >&2
  fail "the browser check failed"
fi

# The files, read back.
settings="$work/home/.da-deva-gui/settings.json"
node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).user;
  const model = process.argv[2];
  const cred = (s.platform_credentials || []).find((c) => c.platform_id === s.active_platform_id);
  const problems = [];
  if (s.auth_mode !== "api" || !cred) problems.push("no active provider");
  else {
    if (cred.api_key !== "sk-loopback-test-4321") problems.push("the key was not stored as typed");
    if (cred.base_url !== model) problems.push(`base URL ${cred.base_url}`);
    if (JSON.stringify(cred.models) !== JSON.stringify(["claude-sonnet-4-6", "claude-sonnet-4-6", "claude-sonnet-4-6"])) problems.push(`models ${JSON.stringify(cred.models)}`);
  }
  const host = (s.remote_hosts || []).find((h) => h.name === "build-box");
  if (!host || host.host !== "build.example.test" || host.user !== "dev" || host.port !== 22) problems.push(`remote hosts ${JSON.stringify(s.remote_hosts)}`);
  const codex = s.codex_provider;
  const wanted = { id: "custom", name: "Loopback Codex", base_url: `${model}/v1`, env_key: "OPENAI_API_KEY", wire_api: "responses", model: "o4-mini", api_key: "sk-codex-loopback-8765" };
  if (JSON.stringify(codex) !== JSON.stringify(wanted)) problems.push(`Codex provider ${JSON.stringify({ ...codex, api_key: codex?.api_key === wanted.api_key ? "(as typed)" : "(other)" })}`);
  if (problems.length) { console.error(problems.join("; ")); process.exit(1); }
' "$settings" "$model_url" || fail "settings.json does not hold what the page saved"
grep -q '^build.example.test$\|dev@build.example.test' "$work/ssh.log" || fail "the connection test never ran ssh"

# Both connection tests, the one after a reload with the key shown masked included, carried the key.
node -e '
  const tests = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean).map(JSON.parse)
    .filter((r) => r.path === "/v1/messages" && r.model === "claude-sonnet-4-6" && r.last_user_text === "hi");
  if (tests.length < 2 || tests.some((r) => r.key !== "sk-loopback-test-4321")) {
    console.error(JSON.stringify(tests.map((r) => r.key))); process.exit(1);
  }
' "$work/model.jsonl" || fail "a connection test did not reach the provider with the stored key"

# No hook reached the agents' own files from the browser.
node -e '
  const fs = require("fs");
  const read = (f) => (fs.existsSync(f) ? JSON.parse(fs.readFileSync(f, "utf8")) : {});
  const claude = read(process.argv[1]).hooks;
  const codexFile = read(process.argv[2]);
  const codex = codexFile.hooks ?? codexFile;
  if (claude !== undefined || Object.keys(codex).length > 0) { console.error(JSON.stringify({ claude, codex })); process.exit(1); }
' "$work/home/.claude/settings.json" "$work/codex-home/hooks.json" || fail "a browser wrote hooks into the agents' files"

# The agents' settings saved on the CLI Config tab from the browser; the key it was refused never landed.
node -e '
  const fs = require("fs");
  const claude = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
  const wanted = { verbose: true, theme: "light", language: "English" };
  const problems = Object.entries(wanted).filter(([k, v]) => claude[k] !== v).map(([k]) => `${k}: ${JSON.stringify(claude[k])}`);
  if ("customHeadersHelper" in claude) problems.push("customHeadersHelper was written");
  if (problems.length) { console.error(problems.join("; ")); process.exit(1); }
' "$work/home/.claude/settings.json" || fail "the Claude settings do not hold what the CLI Config tab saved"
grep -q '^model = "gpt-5-codex"' "$work/codex-home/config.toml" && grep -q '^approval_policy = "never"' "$work/codex-home/config.toml" ||
  fail "config.toml does not hold what the CLI Config tab saved: $(cat "$work/codex-home/config.toml")"
if grep -rq 'customHeadersHelper' "$work/home" --include=settings.json; then fail "a browser wrote customHeadersHelper"; fi

# The community skill, installed from the loopback catalogue.
community_file=$(find "$work/home/.claude/skills" -path '*changelog-writer/SKILL.md' 2>/dev/null | head -n 1)
[ -n "$community_file" ] && grep -q 'Read `git log` since the last tag' "$community_file" ||
  fail "the community skill is not installed: $(find "$work/home/.claude" -name SKILL.md 2>&1)"

# The skill and the agent made through the forms, read back.
skill_file=$(find "$work/home/.claude" -path '*release-notes/SKILL.md' 2>/dev/null | head -n 1)
[ -n "$skill_file" ] && grep -q 'Summarise the changes since the last tag.' "$skill_file" || fail "the skill's SKILL.md is missing or wrong"
agent_file="$work/home/.claude/agents/reviewer.md"
grep -q '^description: "Reviews code: finds bugs"$' "$agent_file" && grep -q '^You review code.$' "$agent_file" ||
  fail "the agent file is missing or wrong: $(cat "$agent_file" 2>&1)"

case "$mode" in
  fake)
    # The agent ran with the provider's address, key and model.
    node -e '
      const [log, model] = process.argv.slice(1);
      // The process of the session (given its prompt as stream-JSON), not a version probe.
      const starts = require("fs").readFileSync(log, "utf8").split("\n").filter(Boolean).map(JSON.parse)
        .filter((e) => e.event === "start" && e.argv.includes("stream-json"));
      const env = starts[0]?.env ?? {};
      if (env.ANTHROPIC_BASE_URL !== model || env.ANTHROPIC_AUTH_TOKEN !== "sk-loopback-test-4321" || env.ANTHROPIC_MODEL !== "claude-sonnet-4-6") {
        console.error(JSON.stringify(starts)); process.exit(1);
      }
    ' "$work/agent.log" "$model_url" || fail "the agent did not run with the saved provider"
    grep -q 'mcp_servers.search' "$work/codex-home/config.toml" || fail "no search server in config.toml: $(cat "$work/codex-home/config.toml")"
    grep -q 'https://search.example.test/mcp' "$work/codex-home/config.toml" || fail "the server's address is not in config.toml: $(cat "$work/codex-home/config.toml")"
    if grep -q 'weather' "$work/codex-home/config.toml"; then fail "a browser added a server that runs a program: $(cat "$work/codex-home/config.toml")"; fi
    ;;
  real)
    grep -q 'sk-loopback-test-4321' "$work/model.jsonl" || grep -q '/v1/messages' "$work/model.jsonl" || fail "the agent never reached the fake model server"
    # The Codex chat went through the provider saved on the page: its address, key and model.
    node -e '
      const asked = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean).map(JSON.parse)
        .filter((r) => r.path === "/v1/responses" && (r.last_user_text || "").includes("[[codex-provider]]"));
      if (asked.length === 0 || asked.some((r) => r.model !== "o4-mini" || r.key !== "sk-codex-loopback-8765")) {
        console.error(JSON.stringify(asked.map((r) => ({ model: r.model, key: r.key === "sk-codex-loopback-8765" ? "(saved)" : r.key }))));
        process.exit(1);
      }
    ' "$work/model.jsonl" || fail "the Codex chat did not run through the saved provider"
    listed=$(cd "$work/home" && timeout 60 "$claude_bin" mcp list 2>&1 || true)
    grep -q 'search.example.test' <<<"$listed" || fail "claude mcp list does not show the server: $listed"
    if grep -q 'weather' <<<"$listed"; then fail "a browser added a server that runs a program: $listed"; fi
    # The plugin the page installed, switched off, as the CLI itself lists it.
    plugins=$(cd "$work/home" && timeout 60 "$claude_bin" plugin list --json 2>&1 || true)
    node -e '
      const list = JSON.parse(process.argv[1]);
      const p = list.find((e) => e.id === "greeter@loopback-market");
      if (!p || p.enabled !== false || p.scope !== "user") { console.error(process.argv[1]); process.exit(1); }
    ' "$plugins" || fail "claude plugin list does not show the plugin switched off: $plugins"
    ;;
esac

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status"
echo "ui-settings-headless ($mode): ok"
