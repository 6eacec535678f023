#!/usr/bin/env python3
"""Fails on any import of the interface (ui/src) that points to a folder that is not below the importing one.

The order is the fenced ```ui-layers block of ARCHITECTURE.md, read as check-layers.py reads the C++
layers: one line per layer, lowest first, folders on one line are peers. Its folders are paths under
ui/src (lib/chat, routes); files directly under ui/src sit above every layer. Tests and benchmarks
(*.test.ts, *.bench.ts) are left out, as the C++ check leaves tests/ out: they may reach any helper.

    check-ui-layers.py [--table FILE] [ROOT]   (defaults: ARCHITECTURE.md and ui/src of the checkout)
"""
import argparse
import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location('check_layers', os.path.join(HERE, 'check-layers.py'))
layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(layers)

# `import … from '…'`, `export … from '…'`, `import '…'` and `import('…')`; group 1 is the specifier.
IMPORT = re.compile(r'''(?:\bfrom\s*|\bimport\s*\(\s*|^\s*import\s+)(['"])([^'"]+)\1''', re.M)
SOURCE_SUFFIXES = ('.ts', '.js', '.svelte')
SKIPPED_SUFFIXES = ('.test.ts', '.bench.ts')


def target_path(spec, importer, root):
    """The imported path relative to root ('lib/chat/markdown'); None for a package."""
    if spec.startswith('$lib/'):
        rel = 'lib/' + spec[len('$lib/'):]
    elif spec.startswith('.'):
        rel = os.path.normpath(os.path.join(os.path.dirname(importer), spec)).replace(os.sep, '/')
    else:
        return None
    # A folder stands for its index file.
    if os.path.isdir(os.path.join(root, rel)):
        rel += '/index'
    return rel


def check(root, rank):
    top = max(rank.values(), default=0) + 1
    problems = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES) or name.endswith(SKIPPED_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(dirpath, name))
            rel = os.path.relpath(path, root).replace(os.sep, '/')
            own = layers.folder_of(rel, rank)
            if own is None:
                problems.append(f'{path}: folder not in the layer table')
                continue
            own_rank = top if own == '' else rank[own]
            text = open(path, encoding='utf-8', errors='replace').read()
            for m in IMPORT.finditer(text):
                imported = target_path(m.group(2), rel, root)
                # Style sheets are not code: the root's app.css belongs to every page.
                if imported is None or imported.endswith('.css'):
                    continue
                target = layers.folder_of(imported, rank)
                if target is None or target == own:
                    continue
                target_rank = top if target == '' else rank[target]
                if target_rank < own_rank:
                    continue
                number = text.count('\n', 0, m.start(2)) + 1
                line = text.splitlines()[number - 1].strip()
                where = 'a peer of' if target_rank == own_rank else 'above'
                problems.append(f'{path}:{number}: {line}  ({target} is {where} {own or "the root"})')
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--table', default=os.path.relpath(os.path.join(HERE, '..', 'ARCHITECTURE.md')))
    parser.add_argument('root', nargs='?', default=os.path.relpath(os.path.join(HERE, '..', 'ui', 'src')))
    args = parser.parse_args()
    problems = check(args.root, layers.read_table(args.table, 'ui-layers'))
    for p in problems:
        print(p)
    if problems:
        print(f'ui layer check: {len(problems)} import(s) break the layers of {args.table}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
