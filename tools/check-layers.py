#!/usr/bin/env python3
"""Fails on any #include that points to a folder that is not below the including one.

The layer table is the fenced ```layers block of ARCHITECTURE.md: one line per layer, lowest first;
folders on one line are peers and do not include each other. A file belongs to the longest folder of
the table that holds it; files directly under the source root (main.cpp) sit above every layer.

    check-layers.py [--table FILE] [ROOT]      (defaults: ARCHITECTURE.md and src of the checkout)
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = ('.hpp', '.cpp', '.h', '.cc', '.ipp')


def read_table(path, name='layers'):
    text = open(path, encoding='utf-8').read()
    block = re.search(rf'^```{name}\n(.*?)^```', text, re.M | re.S)
    if not block:
        sys.exit(f'{path}: no ```{name} block')
    rank = {}
    for level, line in enumerate(l for l in block.group(1).splitlines() if l.strip()):
        for folder in line.split():
            rank[folder.strip('/')] = level
    return rank


def folder_of(rel_path, rank):
    """The longest folder of the table holding rel_path; '' for a file at the root; None when unknown."""
    parts = rel_path.split('/')[:-1]
    if not parts:
        return ''
    for n in range(len(parts), 0, -1):
        candidate = '/'.join(parts[:n])
        if candidate in rank:
            return candidate
    return None


def check(root, rank):
    top = max(rank.values(), default=0) + 1
    problems = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(dirpath, name))
            rel = os.path.relpath(path, root).replace(os.sep, '/')
            own = folder_of(rel, rank)
            if own is None:
                problems.append(f'{path}: folder not in the layer table')
                continue
            own_rank = top if own == '' else rank[own]
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    # A bare name is a neighbour of the including file.
                    if '/' not in m.group(1):
                        continue
                    target = folder_of(m.group(1), rank)
                    if target is None or target == own:
                        continue
                    if rank[target] < own_rank:
                        continue
                    where = 'a peer of' if rank[target] == own_rank else 'above'
                    problems.append(f'{path}:{number}: {line.strip()}  ({target} is {where} {own or "the root"})')
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", default=os.path.relpath(os.path.join(here, "..", "ARCHITECTURE.md")))
    parser.add_argument("root", nargs="?", default=os.path.relpath(os.path.join(here, "..", "src")))
    args = parser.parse_args()
    problems = check(args.root, read_table(args.table))
    for p in problems:
        print(p)
    if problems:
        print(f'layer check: {len(problems)} include(s) break the layers of {args.table}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
