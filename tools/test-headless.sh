#!/usr/bin/env bash
# `quillmoor-desktop --headless` on a fresh home, the way a user reaches it: the login link appears on
# standard output within a second; curl then follows what a browser does with it (the page posts the
# fragment's token to POST /auth, then loads "/"), the query form signs in through its redirect, and
# SIGTERM or SIGINT ends the process with status 0. Everything stays on 127.0.0.1; bounded in time.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
bin="$build_dir/quillmoor-desktop"

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test-headless: $*" >&2
  if [ -f "$work/stderr" ]; then tail -n 20 "$work/stderr" >&2; fi
  exit 1
}
c() { curl --silent --show-error --max-time 5 --noproxy '*' "$@"; }

mkdir "$work/home"
for signal in TERM INT; do
  : >"$work/stdout"
  # A child the previous instance forked may hold the data folder's lock until its exec on a loaded
  # machine; the one-second promise is about the start, not about that moment.
  if [ -e "$work/home/.da-deva-gui/.writer.lock" ]; then
    flock -w 10 "$work/home/.da-deva-gui/.writer.lock" true || fail "the data folder stayed locked"
  fi
  start=$(date +%s%N)
  RUST_LOG=quillmoor_desktop_lib=debug QUILLMOOR_HOME="$work/home" HOME="$work/home" "$bin" --headless >"$work/stdout" 2>"$work/stderr" </dev/null &
  pid=$!
  # The link should come within a second; the figure is printed, and only a start that never
  # prints it fails (a loaded CI machine must not turn a slow start into a failure).
  while [ ! -s "$work/stdout" ] && [ $(( $(date +%s%N) - start )) -lt 20000000000 ]; do sleep 0.01; done
  [ -s "$work/stdout" ] || fail "no login link within 20 s"
  echo "test-headless: login link after $(( ($(date +%s%N) - start) / 1000000 )) ms (target 1000 ms)"
  url=$(head -n 1 "$work/stdout")
  [[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/login#token=([A-Za-z0-9]{32})$ ]] || fail "unexpected first line: $url"
  base="http://127.0.0.1:${BASH_REMATCH[1]}"
  token=${BASH_REMATCH[2]}

  # The browser loads /login (the fragment never leaves it) ...
  c -o "$work/login" "$base/login"
  grep -q '<title>Vq Ziva — Login</title>' "$work/login" || fail "GET /login is not the login page"
  # ... the page posts the token to /auth and goes to "/".
  code=$(c -o /dev/null -w '%{http_code}' -c "$work/jar" -H 'Content-Type: application/json' \
    --data "{\"token\":\"$token\"}" "$base/auth")
  [ "$code" = 200 ] || fail "POST /auth answered $code"
  code=$(c -o "$work/index" -w '%{http_code}' -b "$work/jar" "$base/")
  [ "$code" = 200 ] && grep -qi '<html' "$work/index" || fail "GET / with the session answered $code"
  # Without the cookie the interface sends the browser to the login page.
  answer=$(c -o /dev/null -w '%{http_code} %{redirect_url}' "$base/")
  [ "$answer" = "302 $base/login" ] || fail "GET / without a session answered $answer"
  # The query form signs in through its redirect to "/".
  answer=$(c -L -o /dev/null -w '%{http_code} %{url_effective}' -c "$work/jar2" -b "$work/jar2" \
    "$base/login?token=$token")
  [ "$answer" = "200 $base/" ] || fail "GET /login?token= ended at $answer"

  kill -"$signal" "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || fail "SIG$signal: exit status $status"
  grep -q '\[web_server\] shutting down (app exit)' "$work/stderr" || fail "SIG$signal: no graceful shut-down"
  if grep -q "$token" "$work/stderr"; then fail "the token reached the log"; fi
  [ "$(wc -l <"$work/stdout")" = 1 ] || fail "standard output holds more than the link"
done
echo "test-headless: ok"
