#!/usr/bin/env python3
"""Fails when a function in the given folders is longer than the limit.

Usage: check_function_length.py LIMIT FOLDER...

A function is a brace block at namespace or class level whose head has a parameter list (free
functions, member functions, constructors, lambdas initialising a namespace-level constant); its
length counts the lines from its opening to its closing brace. Comments, string and character
literals and preprocessor lines are blanked first, so braces inside them do not count.
"""
import os
import re
import sys

SCOPE_HEAD = re.compile(r'\b(namespace|class|struct|enum|union)\b[^()]*$|extern\s*"C"\s*$')


def blank(text):
    return re.sub(r'[^\n]', ' ', text)


def blank_preprocessor_lines(src):
    lines = src.split('\n')
    continued = False
    for k, line in enumerate(lines):
        if continued or line.lstrip().startswith('#'):
            continued = line.endswith('\\')
            lines[k] = blank(line)
    return '\n'.join(lines)


def strip_code(src):
    src = blank_preprocessor_lines(src)
    out = []
    i = 0
    n = len(src)
    while i < n:
        c = src[i]
        if src.startswith('//', i):
            j = src.find('\n', i)
            j = n if j < 0 else j
            out.append(blank(src[i:j]))
            i = j
        elif src.startswith('/*', i):
            j = src.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(blank(src[i:j]))
            i = j
        elif src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            end = src.find(')' + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(blank(src[i:j]))
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and src[i - 1].isalnum())):  # not a digit separator
            j = i + 1
            while j < n and src[j] != c and src[j] != '\n':
                j += 2 if src[j] == '\\' else 1
            j += 1
            out.append(c + blank(src[i + 1:j - 1]) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def is_member_initializer(head):
    # "Foo::Foo(int a) : x_(a), y_" before the brace of "y_{b}"
    m = re.search(r'([A-Za-z_]\w*)\s*$', head)
    if m is None or ')' not in head:
        return False
    before = head[:m.start()].rstrip()
    return before.endswith(':') and not before.endswith('::') or before.endswith(',')


def functions(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        code = strip_code(f.read())
    found = []
    stack = []  # (kind, offset of the brace, head)
    head_start = 0
    for i, c in enumerate(code):
        if c == '{':
            head = code[head_start:i]
            h = ' '.join(head.split())
            if stack and stack[-1][0] in ('function', 'block', 'init'):
                kind = 'block'
            elif SCOPE_HEAD.search(h):
                kind = 'scope'
            elif is_member_initializer(h):
                kind = 'init'
            elif (')' in h and not h.endswith('=')) or re.search(r'\]\s*(mutable\s*)?$', h):
                kind = 'function'
            else:
                kind = 'block'
            stack.append((kind, i, h))
            if kind != 'init':
                head_start = i + 1
        elif c == '}':
            if not stack:
                continue
            kind, start, h = stack.pop()
            if kind == 'function':
                first = code.count('\n', 0, start) + 1
                last = code.count('\n', 0, i) + 1
                found.append((last - first + 1, first, h))
            if kind != 'init':
                head_start = i + 1
        elif c == ';' and not (stack and stack[-1][0] == 'init'):
            head_start = i + 1
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    limit = int(argv[1])
    long_ones = []
    for folder in argv[2:]:
        for root, _, names in os.walk(folder):
            for name in sorted(names):
                if name.endswith(('.cpp', '.h')):
                    path = os.path.join(root, name)
                    for lines, first, head in functions(path):
                        if lines > limit:
                            long_ones.append((path, first, lines, head))
    if long_ones:
        print(f'[function length] longer than {limit} lines:')
        for path, first, lines, head in sorted(long_ones):
            print(f'  {path}:{first}: {lines} lines: {head[-100:]}')
        return 1
    print(f'[function length] no function in {" ".join(argv[2:])} is longer than {limit} lines')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
