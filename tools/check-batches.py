#!/usr/bin/env python3
"""Fails on what would let a batch change a file's meaning (cmake/batches.cmake).

A batch compiles the .cpp files of one folder as one translation unit, so whatever a file leaves at
namespace scope reaches the files after it. Adding a file changes which files share a batch, so any two
files of a folder may meet. Refused:
- a file-scope `using namespace X;` in a .cpp (it reaches every later member; a directive for a
  namespace of literals, `std::chrono_literals` and the like, only brings operators whose names the
  standard reserves, and stays allowed);
- a file-local name (in an anonymous namespace, `static`, or a namespace-scope `const`/`constexpr`
  variable) defined by two .cpp files of one folder: in a batch the two either collide or form one
  overload set;
- a macro that a .cpp defines and does not #undef further down: it would rewrite the later members. Names that cmake/batches.cmake renames apart per member (QD_BATCH_LOCAL_NAMES) and
  files it compiles apart (QD_BATCH_APART) are exempt.

    check-batches.py [ROOT...]      (default: the batched folders, src, tests/support and tests/unit)
"""
import os
import re
import sys
from collections import defaultdict

CHECKOUT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
IDENT = re.compile(r'[A-Za-z_]\w*')
KEYWORDS = {
    'const', 'constexpr', 'constinit', 'static', 'inline', 'extern', 'volatile', 'mutable', 'thread_local',
    'unsigned', 'signed', 'struct', 'class', 'enum', 'union', 'typename', 'template', 'noexcept', 'override',
    'final', 'auto', 'decltype', 'operator', 'return', 'explicit', 'virtual', 'friend', 'using', 'namespace',
}


def cmake_list(name):
    text = open(os.path.join(CHECKOUT, 'cmake', 'batches.cmake'), encoding='utf-8').read()
    m = re.search(r'^set\(' + name + r'\b(.*?)\)', text, re.M | re.S)
    return m.group(1).split() if m else []


def strip_code(text):
    """The text with comments, string and character literals and preprocessor lines blanked out
    (newlines kept, so positions still give line numbers)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == '#':
            # A preprocessor line, with its continuations.
            j = i
            while j < n and (text[j] != '\n' or text[j - 1] == '\\'):
                j += 1
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
            continue
        if c == '/' and text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
            continue
        if c == '/' and text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
            continue
        raw = re.match(r'(?:u8|[uUL])?R"([^(\s]*)\(', text[i:i + 24]) if c in 'uULR' else None
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            end = text.find(')' + raw.group(1) + '"', i + raw.end())
            j = n if end < 0 else end + len(raw.group(1)) + 2
            out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:j]))
            i = j
            continue
        if c in '"\'' and not (c == "'" and i > 0 and text[i - 1].isalnum()):  # 1'000 is a digit separator
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + ' ' * (min(j, n) - i - 1) + (c if j < n else ''))
            i = j + 1
            continue
        out.append(c)
        line_start = c == '\n' or (line_start and c in ' \t')
        i += 1
    return ''.join(out)


def head_name(head):
    """The name a namespace-scope declaration (the text before its `;` or `{`) defines, and whether the
    declaration is file-local on its own (`static`, or a const variable); None for what defines nothing."""
    head = re.sub(r'\btemplate\s*<[^{};]*?>\s*(?=[A-Za-z_])', '', head.strip())
    head = re.sub(r'\[\[.*?\]\]', '', head).strip()
    if not head or re.match(r'(static_assert|using\s+namespace|namespace|extern\s*"|friend)\b', head):
        return None
    m = re.match(r'using\s+([A-Za-z_]\w*)\s*=\s*(.*)$', head, re.S)
    if m:
        # Aliases of one type may be declared again: two files' `using Clock = std::chrono::steady_clock;`
        # mean the same in a batch.
        return m.group(1), False, ' '.join(m.group(2).split())
    if re.match(r'using\b', head):
        return None
    m = re.match(r'(?:typedef\b.*?\b([A-Za-z_]\w*)\s*;?$)', head, re.S)
    if m:
        return m.group(1), False, None
    m = re.match(r'(?:(?:static|inline|constexpr)\s+)*(?:struct|class|union|enum(?:\s+(?:class|struct))?)\s+'
                 r'([A-Za-z_]\w*)\s*(?:final\b)?\s*(?::[^;]*)?$', head, re.S)
    if m:
        return m.group(1), False, None
    # The first `=` or `(` outside angle brackets ends the declarator's name.
    depth = 0
    cut = len(head)
    kind = 'plain'
    for k, ch in enumerate(head):
        if ch == '<':
            depth += 1
        elif ch == '>' and depth > 0 and head[k - 1] != '-':
            depth -= 1
        elif depth == 0 and ch in '=(':
            if ch == '(' and re.search(r'\boperator\s*\S*$', head[:k]):
                return None  # operators are found by their operand types, not by a name
            cut, kind = k, ('variable' if ch == '=' else 'call')
            break
    before = re.sub(r'\[[^\]]*\]\s*$', '', head[:cut].rstrip())
    names = [w for w in IDENT.findall(before) if w not in KEYWORDS]
    if not names or before.endswith(('>', '::', '*', '&')) and kind != 'plain' and not names:
        return None
    name = names[-1]
    if re.search(r'::\s*' + re.escape(name) + r'\s*$', before):
        return None  # a definition of something declared elsewhere (Class::member, ns::function)
    words = before.split()
    is_static = 'static' in words
    is_const = kind != 'call' and bool(re.search(r'\b(const|constexpr)\b', before)) and 'extern' not in words \
        and 'inline' not in words and not re.search(r'\*\s*' + re.escape(name) + r'$', before.replace('const ' + name, name))
    if kind == 'call' and len(names) < 2 and 'static' not in words:
        return None  # a macro call at file scope (TEST(...), INSTANTIATE_...)
    return name, is_static or is_const, None


def scan(path):
    """File-scope `using namespace` lines and the file-local names a .cpp file defines."""
    text = strip_code(open(path, encoding='utf-8', errors='replace').read())
    usings, locals_ = [], {}
    stack = []  # what each open brace opened: 'ns', 'anon' or 'body'
    start = 0  # where the current declaration began
    i, n = 0, len(text)

    def at_namespace_scope():
        return all(kind in ('ns', 'anon') for kind in stack)

    def record(head, pos):
        if not at_namespace_scope():
            return
        line = text.count('\n', 0, pos) + 1
        m = re.match(r'\s*using\s+namespace\s+([\w:]+)', head)
        if m:
            if not m.group(1).endswith('literals'):
                usings.append((line, m.group(1)))
            return
        found = head_name(head)
        if found and (found[1] or 'anon' in stack):
            locals_.setdefault(found[0], (line, found[2]))

    while i < n:
        c = text[i]
        if c == ';':
            record(text[start:i], start + len(text[start:i]) - len(text[start:i].lstrip()))
            start = i + 1
        elif c == '{':
            head = text[start:i]
            stripped = head.strip()
            if re.fullmatch(r'(inline\s+)?namespace', stripped):
                stack.append('anon')
            elif re.fullmatch(r'(inline\s+)?namespace\s+[\w:]+', stripped) or re.fullmatch(r'extern\s*"\s*"', stripped):
                stack.append('ns')
            else:
                record(head, start + len(head) - len(head.lstrip()))
                # Skip the whole braced body; a declaration that goes on after it (`struct X {...} x;`,
                # `int a[] = {...};`) is closed by its `;`.
                depth = 1
                j = i + 1
                while j < n and depth:
                    depth += {'{': 1, '}': -1}.get(text[j], 0)
                    j += 1
                rest = re.match(r'\s*;', text[j:])
                if rest:
                    j += rest.end()
                i = j
                start = j
                continue
            start = i + 1
        elif c == '}':
            if stack:
                stack.pop()
            start = i + 1
        i += 1
    return usings, locals_


def macros_left_defined(path):
    """(line, name) of each #define in a .cpp file that no later #undef of the file takes back."""
    left = {}
    for number, line in enumerate(open(path, encoding='utf-8', errors='replace'), 1):
        m = re.match(r'\s*#\s*(define|undef)\s+(\w+)', line)
        if not m:
            continue
        if m.group(1) == 'define':
            left[m.group(2)] = number
        else:
            left.pop(m.group(2), None)
    return sorted((line, name) for name, line in left.items())


def kept_apart():
    """Files compiled on their own: QD_BATCH_APART and the lists of CMakeLists.txt that stay out of the
    batches for options of their own (the Beast files, the window module, ...)."""
    files = set(cmake_list('QD_BATCH_APART'))
    top = open(os.path.join(CHECKOUT, 'CMakeLists.txt'), encoding='utf-8').read()
    for name in ('QD_WINDOW_SOURCES', 'QD_BEAST_SOURCES', 'QD_NO_VPTR_SOURCES'):
        m = re.search(r'^set\(' + name + r'\b(.*?)\)', top, re.M | re.S)
        files.update(f.replace('${CMAKE_SOURCE_DIR}/', '') for f in (m.group(1).split() if m else []))
    return {os.path.normpath(f) for f in files}


def main(roots):
    apart = kept_apart()
    renamed = set(cmake_list('QD_BATCH_LOCAL_NAMES'))
    problems = []
    by_folder = defaultdict(lambda: defaultdict(list))
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith('.cpp'):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name))
                if os.path.normpath(os.path.relpath(os.path.join(dirpath, name), CHECKOUT)) in apart:
                    continue
                usings, locals_ = scan(path)
                for line, target in usings:
                    problems.append(f'{path}:{line}: file-scope "using namespace {target};" reaches the next '
                                    f'files of its batch; qualify the names or put it in the functions that use them')
                for line, macro in macros_left_defined(path):
                    problems.append(f'{path}:{line}: macro "{macro}" stays defined for the next files of its '
                                    f'batch; #undef it at the end of the file')
                for local, (line, alias) in locals_.items():
                    if local not in renamed:
                        by_folder[dirpath][local].append((path, line, alias))
    for folder in sorted(by_folder):
        for local, places in sorted(by_folder[folder].items()):
            aliases = {alias for _, _, alias in places}
            if len(places) > 1 and (None in aliases or len(aliases) > 1):
                where = ', '.join(f'{p}:{l}' for p, l, _ in places)
                problems.append(f'file-local name "{local}" is defined by {len(places)} files of one folder '
                                f'({where}); in a batch they collide or overload: give each its own name')
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == '__main__':
    args = sys.argv[1:] or [os.path.join(os.path.relpath(CHECKOUT), d) for d in ('src', 'tests/support', 'tests/unit')]
    sys.exit(main(args))
