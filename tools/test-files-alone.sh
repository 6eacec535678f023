#!/usr/bin/env bash
# Compiles each source file a change touches on its own, as a syntax check (-fsyntax-only), with the
# flags the build gives the batch that holds it (cmake/batches.cmake). In a batch a file also sees what
# the files before it included; alone, a missing #include shows.
#
# The change: the commits of this branch that origin/main lacks; on main itself, or where there is no
# origin/main (a fresh clone of one branch), the last commit against its first parent; plus what is not
# committed yet. Touched are its .cpp files under src/, tests/support and tests/unit and, for a touched
# header, the .cpp file beside it of the same name; a change that touches none checks those of the last
# commit that touched one. At most QD_ALONE_MAX files (default 3) are checked,
# the rest named: one costs 20-30 s of CPU, the headers' parse, and the suite's budget is tight.
#
#   test-files-alone.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: test-files-alone.sh BUILD_DIR}
max=${QD_ALONE_MAX:-3}
jobs=${JOBS:-$(nproc)}
commands="$build_dir/compile_commands.json"
[ -f "$commands" ] || { echo "no $commands: build first" >&2; exit 1; }

if ! git rev-parse -q --verify HEAD >/dev/null 2>&1; then
  # Without history there is no change to look at: say so as a failure rather than pass unchecked.
  echo "files alone: not a git checkout, so the touched files cannot be found" >&2
  exit 1
fi
base=""
if main=$(git rev-parse -q --verify origin/main 2>/dev/null); then
  base=$(git merge-base HEAD "$main" 2>/dev/null || true)
fi
if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
  base=$(git rev-parse -q --verify 'HEAD^1' 2>/dev/null || true)
fi
changed=$( { [ -n "$base" ] && git diff --name-only --diff-filter=d "$base" HEAD; git diff --name-only --diff-filter=d HEAD; } | sort -u)

# Sets `files` to the source files that the paths on standard input name or sit beside.
collect_sources() {
  local path source
  files=()
  while IFS= read -r path; do
    case "$path" in
      src/*|tests/support/*|tests/unit/*) ;;
      *) continue ;;
    esac
    case "$path" in
      *.cpp) source=$path ;;
      *.hpp) source=${path%.hpp}.cpp ;;
      *) continue ;;
    esac
    # An if, not a chain of &&: a last path already collected must not end the function failing.
    if [ -f "$source" ] && [[ " ${files[*]-} " != *" $source "* ]]; then files+=("$source"); fi
  done
}
collect_sources <<<"$changed"
if [ ${#files[@]} -eq 0 ]; then
  # A change of documents or scripts alone still checks something: the files of the last commit that
  # touched a source file (in a shallow clone, its one commit, which holds them all).
  last=$(git log -1 --no-merges --format=%H -- src tests/support tests/unit 2>/dev/null || true)
  [ -n "$last" ] && collect_sources < <(git diff-tree --root -r --no-commit-id --name-only --diff-filter=d "$last")
  if [ ${#files[@]} -eq 0 ]; then
    echo "files alone: no commit touches a source file, so there is nothing to check the build against" >&2
    exit 1
  fi
  echo "files alone: the change touches no source file; checking those of $(git log -1 --format='%h %s' "$last")"
fi
if [ ${#files[@]} -gt "$max" ]; then
  rest=("${files[@]:$max}")
  if [ ${#rest[@]} -le 20 ]; then
    echo "files alone: checking the first $max of ${#files[@]}; not checked: ${rest[*]}"
  else
    echo "files alone: checking the first $max of ${#files[@]}"
  fi
  files=("${files[@]:0:$max}")
fi

# Each file's command: its batch's, with the batch file replaced by the file itself. A file compiled
# on its own by the build already (not in any batch) needs no second look; one the build does not
# compile at all (a build folder of another checkout) cannot be checked, which fails.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$commands" "$work" "${files[@]}" <<'EOF'
import json, os, shlex, sys
commands, work, files = sys.argv[1], sys.argv[2], sys.argv[3:]
entries = json.load(open(commands))
wanted = {os.path.realpath(f): f for f in files}
for n, entry in enumerate(entries):
    batch = entry['file']
    if '/batches/' not in batch:
        continue
    text = open(batch, encoding='utf-8').read()
    for line in text.splitlines():
        if not line.startswith('#include "../'):
            continue
        member = os.path.realpath(os.path.join(os.path.dirname(batch), line[len('#include "'):-1]))
        if member not in wanted:
            continue
        args = shlex.split(entry['command'])
        out, skip = [], False
        for a in args:
            if skip:
                skip = False
                continue
            if a in ('-o', '-c'):
                skip = True
                continue
            if a == '-Wno-subobject-linkage':
                continue
            out.append(a)
        out += ['-fsyntax-only', member]
        with open(os.path.join(work, f'{len(os.listdir(work)):03d}.sh'), 'w') as f:
            f.write(f'cd {shlex.quote(entry["directory"])} && {shlex.join(out)}\n')
        del wanted[member]
own = {os.path.realpath(os.path.join(e['directory'], e['file'])) for e in entries}
unknown = [f for real, f in wanted.items() if real not in own]
if unknown:
    print('files alone: the build compiles none of ' + ' '.join(unknown) + f' ({commands})', file=sys.stderr)
    sys.exit(1)
EOF
count=$(ls "$work" | wc -l)
if [ "$count" -eq 0 ]; then
  echo "files alone: the touched files are compiled on their own by the build already"
  exit 0
fi
failed=0
if ! ls "$work"/*.sh | xargs -P "$jobs" -n 1 bash; then
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  echo "files alone: a file does not compile on its own (see above); in a batch it leaned on a neighbour" >&2
  exit 1
fi
echo "files alone: $count touched files compile on their own"
