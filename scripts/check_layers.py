#!/usr/bin/env python3
"""Fails when a quoted include points up the building order of scripts/layers.txt.

Reads the ordered layer list, maps every C/C++ file of ggml/, include/, src/ and examples/ to its
layer, resolves each `#include "..."` the way the build does (the including file's folder, then
include/, src/, examples/, ggml/include/) and prints every include of a file in a later layer as
file:line. Also fails on a source file under src/ that belongs to no layer. Usage:
scripts/check_layers.py [repository root].
"""
import os
import re
import sys

ROOTS = ("ggml", "include", "src", "examples")
SEARCH = ("include", "src", "examples", "ggml/include")
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(path):
    layers = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if line:
                layers.append((line.split(), n))
    return layers


def layer_of(rel, entries):
    best, best_len = None, -1
    for prefix, index in entries:
        if rel.startswith(prefix) and len(prefix) > best_len:
            best, best_len = index, len(prefix)
    return best


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    layers = read_layers(os.path.join(root, "scripts", "layers.txt"))
    entries = [(p, i) for i, (paths, _) in enumerate(layers) for p in paths]
    names = [" ".join(paths) for paths, _ in layers]

    files = []
    for top in ROOTS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SUFFIXES):
                    files.append(os.path.relpath(os.path.join(dirpath, name), root))

    problems = []
    for rel in files:
        mine = layer_of(rel, entries)
        if mine is None:
            if rel.startswith("src/"):
                problems.append(f"{rel}: belongs to no layer of scripts/layers.txt")
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = None
                for base in [os.path.dirname(rel)] + list(SEARCH):
                    cand = os.path.normpath(os.path.join(base, m.group(1)))
                    if os.path.isfile(os.path.join(root, cand)):
                        target = cand
                        break
                if target is None:
                    continue  # a dependency's header
                theirs = layer_of(target, entries)
                if theirs is not None and theirs > mine:
                    problems.append(f"{rel}:{n}: includes {target} of layer '{names[theirs]}', "
                                    f"which comes after its own layer '{names[mine]}'")
    if problems:
        print("[layers] includes against the building order of scripts/layers.txt:")
        for p in problems:
            print("  " + p)
        return 1
    print(f"[layers] {len(files)} files include only their own layer and the layers before it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
