# Sourced by the scripts that drive `quillmoor-desktop --headless` on a fresh home ($work/home, exported
# as QUILLMOOR_HOME and HOME by the caller). `start_headless` starts "$bin" --headless with its output
# in $work/stdout and $work/stderr, and sets `pid` and `url` (the printed login link); it fails through
# the caller's `fail`. Its log is at debug level unless the caller sets `headless_log` (a RUST_LOG
# value). `store_free_port` stores a port that nobody listens on right now as the web server's port in
# the home's settings (the way the settings page does it). `prepare_history_home` stores a long finished
# run in the home (the history check and benchmark open it).
dead_proxy=http://127.0.0.1:9
loopback_only=127.0.0.1,localhost,::1

start_headless() {
  # An instance that just exited may have a child that holds the data folder's lock until its exec on a
  # loaded machine: wait for the lock rather than race it.
  flock -w 10 "$work/home/.da-deva-gui/.writer.lock" true || fail "the data folder stayed locked"
  # The interface asks the server for the newest CLI versions on a public registry; a proxy on a closed
  # loopback port turns that (and any other outbound call) into a failure at once, while loopback
  # addresses stay direct.
  ALL_PROXY=$dead_proxy NO_PROXY=$loopback_only no_proxy=$loopback_only \
    RUST_LOG=${headless_log:-quillmoor_desktop_lib=debug} "$bin" --headless >"$work/stdout" 2>"$work/stderr" </dev/null &
  pid=$!
  for _ in $(seq 200); do [ -s "$work/stdout" ] && break; sleep 0.05; done
  url=$(head -n 1 "$work/stdout")
  [[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/login#token=[A-Za-z0-9]{32}$ ]] || fail "no login link: $url"
}

store_free_port() {
  local port config
  port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
  config="{\"enabled\":true,\"port\":$port,\"bind\":\"127.0.0.1\",\"allowed_origins\":null,\"tunnel_url\":null}"
  printf '{"id":1,"cmd":"restart_web_server","args":{"config":%s}}\n' "$config" |
    timeout 30 "$bin" --stdio >"$work/settings-reply" 2>/dev/null || fail "could not store the port"
  grep -q '"config_saved":true' "$work/settings-reply" || fail "restart_web_server answered: $(cat "$work/settings-reply")"
}

# Stores one user setting that the settings commands do not take (a service address of a test's own
# server) straight into the home's settings file, replaced atomically.
set_user_setting() {
  node -e 'const fs=require("fs");const [file,key,value]=process.argv.slice(1);const s=JSON.parse(fs.readFileSync(file,"utf8"));
    s.user[key]=value;fs.writeFileSync(file+".new",JSON.stringify(s,null,2));fs.renameSync(file+".new",file)' \
    "$work/home/.da-deva-gui/settings.json" "$1" "$2" || fail "could not store $1"
}

# A user who finished the first-start setup (the setup wizard stays closed) with one finished run of
# $1 stored events (tools/ui-history-home.py) in the home, on a stored free port; sets `run` (its id)
# and `turns` (its number of turns).
prepare_history_home() {
  local made
  store_free_port
  printf '{"id":1,"cmd":"update_user_settings","args":{"patch":{"onboarding_completed":true}}}\n' |
    timeout 30 "$bin" --stdio >"$work/setup-reply" 2>/dev/null || fail "could not finish the setup"
  grep -q '"onboarding_completed":true' "$work/setup-reply" || fail "update_user_settings answered: $(cat "$work/setup-reply")"
  mkdir -p "$work/home/.da-deva-gui/runs"
  made=$(python3 tools/ui-history-home.py "$work/home/.da-deva-gui" "$1") || fail "could not write the run"
  run=$(node -e 'console.log(JSON.parse(process.argv[1]).run)' "$made")
  turns=$(node -e 'console.log(JSON.parse(process.argv[1]).turns)' "$made")
}
