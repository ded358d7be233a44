#!/usr/bin/env python3
"""Replaces the per-file copies of the graph helpers in src/ by model/common/graph_prelude.h.

Removes a file's own `as<T>`, `n(int64_t)`, `per_item` and the plain `modulate`
(x + x * scale + shift) where their bodies are the shared ones to the letter, folds its list of
`using tavrin::diffusion_inputs::...;` declarations into one using-directive, and takes the
shared helpers with one include and a using-declaration for each helper it dropped. Helpers of another body stay. Re-runnable:
a file already converted is left as it is. Usage: tools/refactor/use_graph_prelude.py [root].
"""
import os
import re
import subprocess
import sys

COMMENT = r"(?:[ \t]*//[^\n]*\n)*"
PATTERNS = [
    re.compile(COMMENT + r"template <typename T>\nT\* as\(const std::shared_ptr<GGMLBlock>& block\) \{\n"
               r"    return static_cast<T\*>\(block\.get\(\)\);\n\}\n\n?"),
    re.compile(COMMENT + r"std::string n\(int64_t v\) \{\n    return std::to_string\(v\);\n\}\n\n?"),
    re.compile(COMMENT + r"ggml_tensor\* per_item\(ggml_context\* c, ggml_tensor\* v\) \{\n"
               r"    return ggml_reshape_3d\(c, v, v->ne\[0\], 1, v->ne\[1\]\);\n\}\n\n?"),
    re.compile(COMMENT + r"ggml_tensor\* modulate\(ggml_context\* (\w+), ggml_tensor\* (\w+), ggml_tensor\* shift, "
               r"ggml_tensor\* scale\) \{\n    return ggml_add\(\1, ggml_add\(\1, \2, ggml_mul\(\1, \2, scale\)\), "
               r"shift\);\n\}\n\n?"),
]
USING_RUN = re.compile(r"((?:[ \t]*)using tavrin::diffusion_inputs::\w+;\n)(?:[ \t]*using tavrin::diffusion_inputs::\w+;\n)*")
INCLUDE = '#include "model/common/graph_prelude.h"\n'
NAMES = ["as", "n", "per_item", "modulate"]


def convert(text):
    found = [(m.span(), name) for pat, name in zip(PATTERNS, NAMES) for m in pat.finditer(text)]
    spans = sorted(span for span, _ in found)
    if spans:
        for start, end in reversed(spans):
            text = text[:start] + text[end:]
        first = spans[0][0]
        taken = [name for name in NAMES if name in {n for _, n in found}]
        declarations = "".join(f"using tavrin::graph_prelude::{name};\n" for name in taken)
        text = text[:first] + declarations + "\n" + text[first:]
        if INCLUDE not in text:
            text = add_include(text)
    return USING_RUN.sub(lambda m: re.match(r"[ \t]*", m.group(1)).group(0) +
                         "using namespace tavrin::diffusion_inputs;\n", text)


def add_include(text):
    # in sorted place among the project's includes after the file's own header
    quoted = list(re.finditer(r'^#include "([^"]+)"\n', text, re.M))
    for m in quoted[1:]:
        if m.group(1) > "model/common/graph_prelude.h":
            return text[:m.start()] + INCLUDE + text[m.start():]
    at = quoted[-1].end()
    if len(quoted) == 1:
        return text[:at] + "\n" + INCLUDE + text[at:]
    return text[:at] + INCLUDE + text[at:]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    changed = []
    for dirpath, _, names in os.walk(os.path.join(root, "src")):
        for name in sorted(names):
            if not name.endswith(".cpp"):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8") as f:
                old = f.read()
            new = convert(old)
            if new != old:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(new)
                changed.append(path)
    if changed:
        subprocess.run(["clang-format", "-i"] + changed, check=True)
    for path in changed:
        print(os.path.relpath(path, root))


if __name__ == "__main__":
    main()
