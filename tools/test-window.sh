#!/usr/bin/env bash
# The desktop window end to end under Xvfb: `quillmoor-desktop --window` on a fresh home with the fake
# `claude` and a fake capture tool, driven through its test channel by tools/window-check.mjs (see there
# for what is checked). Screenshots of the X display and the application's log are kept under
# <build>/artifacts/window.
set -euo pipefail
build_dir=${1:?build folder}
cd "$(dirname "$0")/.."
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/quillmoor-desktop"
artifacts="$build_dir/artifacts/window"

work=$(mktemp -d)
xvfb_pid=""
bus_pid=""
cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  if [ -f "$work/stderr" ] && [ -d "$artifacts" ]; then cp "$work/stderr" "$artifacts/app.log"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test-window: $*" >&2
  if [ -f "$work/stderr" ]; then tail -n 40 "$work/stderr" >&2; fi
  exit 1
}

mkdir -p "$work/home/project" "$work/bin" "$work/tmp" "$artifacts"

# The preview window's picker script on its own, in chromium with a real pointer.
if ! timeout 120 node tools/picker-check.mjs --screenshot "$artifacts/picker-chromium.png" >"$artifacts/picker.json"; then
  cat "$artifacts/picker.json" >&2
  fail "the picker check failed"
fi

export QUILLMOOR_HOME="$work/home" HOME="$work/home" TMPDIR="$work/tmp" CODEX_HOME="$work/codex-home"
# The Codex CLI's sign-in with a key, which the usage page's charges are asked for with.
mkdir -p "$work/codex-home"
printf '{"OPENAI_API_KEY":"sk-billing-test-0000"}\n' >"$work/codex-home/auth.json"
unset WAYLAND_DISPLAY
export XDG_RUNTIME_DIR="$work/tmp" NO_AT_BRIDGE=1 GDK_BACKEND=x11
# A session bus of our own, where no service starts on demand: window-check.mjs puts its stand-ins for a
# notification daemon and a tray host there.
cat >"$work/bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
XML
dbus-daemon --config-file="$work/bus.conf" --fork --print-address=3 --print-pid=4 3>"$work/bus.address" 4>"$work/bus.pid" ||
  fail "the session bus did not start"
bus_pid=$(cat "$work/bus.pid")
export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")

# A fake `maim` first on PATH: writes a small PNG where the real one would write the user's selection.
cat >"$work/bin/maim" <<'SH'
#!/bin/sh
for last; do :; done
printf '\211PNG\r\n\032\n\000\000\000\rIHDR\000\000\000\001\000\000\000\001\010\006\000\000\000\037\025\304\211\000\000\000\rIDATx\234c\370\377\377?\000\005\376\002\376\247\065\201\204\000\000\000\000IEND\256B`\202' >"$last"
SH
chmod +x "$work/bin/maim"
# The clipboard is read by the window itself: the session's clipboard tools are fakes that fail, and
# the real xclip (found before they shadow it) only puts a file list on the display's clipboard.
real_xclip=$(command -v xclip) || fail "xclip is not installed"
for tool in xclip wl-paste; do printf '#!/bin/sh\nexit 1\n' >"$work/bin/$tool" && chmod +x "$work/bin/$tool"; done
printf 'copied\n' >"$work/home/project/copied notes.txt"
export PATH="$work/bin:$PATH"
# A Claude CLI that is installed and signed out; its `login` is the fake interactive login.
cat >"$work/login-claude" <<SH
#!/bin/sh
case "\$1" in
  --version) printf '2.1.3 (Claude Code)\\n' ;;
  auth) printf '{"loggedIn":false}\\n'; exit 1 ;;
  login) exec '$PWD/tests/fakes/tools/login-flow' ;;
  *) exit 2 ;;
esac
SH
chmod +x "$work/login-claude"

node tools/ui-claude-scenario.mjs >"$work/scenario.jsonl"
export FAKE_AGENT_SCENARIO="$work/scenario.jsonl" FAKE_AGENT_LOG="$work/agent.log"
printf '{"id":1,"cmd":"update_user_settings","args":{"patch":{"claude_path":"%s","default_agent":"claude","onboarding_completed":true}}}\n' "$build_dir/fakes/claude" |
  timeout 30 "$bin" --stdio >"$work/settings-reply" 2>/dev/null || fail "could not store the settings"
grep -q '"ok"' "$work/settings-reply" || fail "update_user_settings answered: $(cat "$work/settings-reply")"
# The window checks for updates when it opens: it asks a loopback port where nothing listens.
source tools/headless-lib.sh
set_user_setting update_api_url "http://127.0.0.1:9"

# A display of our own; Xvfb picks a free number and writes it to the descriptor given.
exec 9>"$work/display"
Xvfb -displayfd 9 -screen 0 1400x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 9>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n 1 "$work/display")"
# xclip stays in the background as the clipboard's owner until the display ends.
printf 'file://%s/home/project/copied%%20notes.txt\r\n' "$work" |
  "$real_xclip" -selection clipboard -t text/uri-list -i >/dev/null 2>&1 || fail "xclip could not own the clipboard"

flock -w 10 "$work/home/.da-deva-gui/.writer.lock" true || fail "the data folder stayed locked"
if ! RUST_LOG=quillmoor_desktop_lib=debug timeout 240 node tools/window-check.mjs --bin "$bin" --artifacts "$artifacts" \
    --project "$work/home/project" --clipboard-file "$work/home/project/copied notes.txt" --login-claude "$work/login-claude" --capture-dir "$work/tmp/quillmoor-screenshots-$(id -u)" 2>"$work/stderr"; then
  fail "the window check failed: $(cat "$artifacts/findings.json" 2>/dev/null)"
fi
# No tray host until the check asks for one: the program's own tray is refused at start-up.
grep -q '\[app\] tray unavailable' "$work/stderr" || fail "no tray message in the log"
echo "test-window: ok"
