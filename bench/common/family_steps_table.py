#!/usr/bin/env python3
"""The table of bench/model/compare_family_steps.sh's log: per family the median over the rounds of
each column's call (seconds), the rounds counted, and the speed-ups of ours over the others
(their median over ours): Q8_0 over PyTorch float32 and over ggml's product on the same file, F16
over PyTorch float32 and over OpenVINO float32; then every round's figures and the load averages
the log names.

  python3 bench/common/family_steps_table.py LOG
"""
import re
import statistics
import sys

NAMES = dict(flux="Flux", chroma="Chroma", flux3="Flux.3", sd3="SD3", qwen_image="Qwen-Image", z_image="Z-Image",
             wan="Wan", ltx2="LTX-2", hunyuan="Hunyuan")
COLUMNS = ("ours_f16", "ours_q8", "ggml_q8", "torch_f32", "openvino_f32", "torch_bf16")


def main():
    values, notes, loads, order = {}, {}, [], []
    for line in open(sys.argv[1]):
        m = re.match(r"@@ (\S+) (\S+) (\S+)", line)
        if m:
            family, column, ms = m.groups()
            if family not in order:
                order.append(family)
            try:
                values.setdefault((family, column), []).append(float(ms))
            except ValueError:
                notes[(family, column)] = ms
        m = re.match(r"== load: ([\d.]+)", line)
        if m:
            loads.append(float(m.group(1)))

    def med(family, column):
        v = values.get((family, column))
        return statistics.median(v) if v else None

    def cell(family, column):
        v = values.get((family, column))
        if not v:
            return {"unconverted": "does not convert"}.get(notes.get((family, column)), notes.get((family, column), "-"))
        return f"{statistics.median(v) / 1000:.2f} s ({len(v)})"

    def ratio(family, a, b):
        x, y = med(family, a), med(family, b)
        return f"{y / x:.2f}x" if x and y else "-"

    has_bf16 = any(c == "torch_bf16" for _, c in values)
    head = ["family", "ours F16", "ours Q8_0", "ggml's product Q8_0", "PyTorch f32", "OpenVINO f32"]
    if has_bf16:
        head.append("PyTorch bf16")
    head += ["Q8_0 / PyTorch", "Q8_0 / ggml", "F16 / PyTorch", "F16 / OpenVINO"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for family in order:
        row = [NAMES.get(family, family)] + [cell(family, c) for c in COLUMNS[:5]]
        if has_bf16:
            row.append(cell(family, "torch_bf16"))
        row += [ratio(family, "ours_q8", "torch_f32"), ratio(family, "ours_q8", "ggml_q8"),
                ratio(family, "ours_f16", "torch_f32"), ratio(family, "ours_f16", "openvino_f32")]
        print("| " + " | ".join(row) + " |")
    print("\nper round, in seconds (the order of the runs):")
    for family in order:
        parts = []
        for c in COLUMNS:
            v = values.get((family, c))
            if v:
                parts.append(f"{c} " + ", ".join(f"{x / 1000:.1f}" for x in v))
        print(f"- {NAMES.get(family, family)}: " + "; ".join(parts))
    if loads:
        print(f"\nload average (1 min) at the families' starts: {min(loads):.1f} to {max(loads):.1f}, "
              f"median {statistics.median(loads):.1f}")


if __name__ == "__main__":
    main()
