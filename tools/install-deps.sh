#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsimdjson-dev libssl-dev libcurl4-openssl-dev libyaml-cpp-dev libtomlplusplus-dev
  libspdlog-dev libfmt-dev libicu-dev uuid-dev libbrotli-dev zlib1g-dev libre2-dev libhowardhinnant-date-dev
  libnotify-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  xvfb x11-utils maim xclip dbus-daemon python3-dbus python3-gi
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  openssh-client python3 curl
  chromium fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm come with the machine image (its own nodejs package ships npm; Debian's npm conflicts with it).
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
