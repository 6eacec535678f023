#!/usr/bin/env bash
# Installs the pinned agent CLIs (the real `claude` and the Codex CLI) from the npm registry into a cache
# folder outside the repository, once per version pair, and prints that folder. Nothing is installed
# when the folder is already complete. QUILLMOOR_REAL_CLI_CACHE overrides the cache root.
set -euo pipefail

CLAUDE_PKG="@anthropic-ai/claude-code@2.1.346"
CODEX_PKG="@openai/codex@0.172.0"

root=${QUILLMOOR_REAL_CLI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmoor-real-cli}
dir="$root/claude-code-2.1.346_codex-0.172.0"
# The binaries' places inside an install folder.
claude_rel=node_modules/@anthropic-ai/claude-code-linux-x64/claude
codex_rel=node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex
claude_bin="$dir/$claude_rel"
codex_bin="$dir/$codex_rel"

if [ -x "$claude_bin" ] && [ -x "$codex_bin" ] && [ -e "$dir/.complete" ]; then
  echo "$dir"
  exit 0
fi

command -v npm >/dev/null || { echo "npm is required to install the agent CLIs" >&2; exit 1; }
mkdir -p "$root"
# Each install goes to a folder of its own and is moved into place whole, so two test runs that start
# at once on a fresh machine neither remove each other's half-made install nor replace the folder
# whose binaries the other is already running.
tmp=$(mktemp -d "$dir.partial.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# The platform binaries are used directly: no install scripts are needed, and no lockfile is written
# (its resolved fields would name the registry host).
timeout 600 npm install --prefix "$tmp" --cache "$root/npm-cache" --no-audit --no-fund --no-save \
  --no-package-lock --ignore-scripts --loglevel=error "$CLAUDE_PKG" "$CODEX_PKG" >&2
chmod +x "$tmp/$claude_rel" "$tmp/$codex_rel" 2>/dev/null || true
[ -x "$tmp/$claude_rel" ] || { echo "claude binary missing after install: $claude_bin" >&2; exit 1; }
[ -x "$tmp/$codex_rel" ] || { echo "codex binary missing after install: $codex_bin" >&2; exit 1; }
touch "$tmp/.complete"
# A folder left incomplete by an install that was cut short is set aside first; a complete one that
# another run moved in meanwhile is as good as ours.
if [ -e "$dir" ] && [ ! -e "$dir/.complete" ]; then
  stale=$(mktemp -d "$dir.stale.XXXXXX")
  mv -T "$dir" "$stale/old" 2>/dev/null || true
  rm -rf "$stale"
fi
if ! mv -T "$tmp" "$dir" 2>/dev/null; then
  [ -e "$dir/.complete" ] || { echo "cannot move the agent CLIs into $dir" >&2; exit 1; }
fi
echo "$dir"
