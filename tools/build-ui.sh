#!/usr/bin/env bash
# Builds the web interface (ui/) into the folder given as the only argument, installing its packages
# first when the lock file changed (tools/ui-deps.sh). The build runs from the CMake build; the embedding
# step (tools/embed-ui.mjs) reads the folder.
set -euo pipefail
out=${1:?usage: build-ui.sh <output folder>}
case "$out" in /*) ;; *) out=$PWD/$out ;; esac
cd "$(dirname "$0")/.."

bash tools/ui-deps.sh
cd ui
QD_UI_OUT="$out" timeout 600 node node_modules/vite/bin/vite.js build --logLevel warn
test -f "$out/index.html"
