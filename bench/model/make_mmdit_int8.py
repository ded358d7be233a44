#!/usr/bin/env python3
"""The full-size SD3-medium MMDiT of make_mmdit_fp8.py (same random values, seed 0) with its Linear
weights quantised to ComfyUI int8 tensorwise with ConvRot group 256: per weight an I8 tensor of
the rows rotated by the group transform and quantised with one scale per row (amax / 127, round
to nearest even), "<layer>.weight_scale" F32 [N] and "<layer>.comfy_quant" {"format":
"int8_tensorwise", "convrot": true, "convrot_groupsize": 256}. The input width of every quantised
layer (1536, 6144) is a multiple of 256. The embedders and the final projection, which this program
computes in F32, stay F32 (their layers refuse int8 records); the patch convolution is F16, the
rest F32.
Never committed; about 2.1 GB. bench_mmdit reads it (TAVRIN_BENCH_MMDIT_INT8).

  python bench/model/make_mmdit_int8.py [out file (default /tmp/tavrin-models/full/sd3_mmdit/mmdit.int8_g256.safetensors)]
"""
import json
import os
import sys

import numpy as np
import torch

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import original_layout as ol  # noqa: E402
import random_weights as rw  # noqa: E402
from diffusers import SD3Transformer2DModel  # noqa: E402
from make_mmdit_fp8 import CONFIG, PREFIX  # noqa: E402

GROUP = 256
QUANT = json.dumps({"format": "int8_tensorwise", "convrot": True, "convrot_groupsize": GROUP}).encode()


def rotate(w: torch.Tensor) -> torch.Tensor:
    """The ConvRot transform of every group of 256 values of every row (F32)."""
    n, k = w.shape
    y = w * (1.0 / 16.0)
    stride = 1
    while stride < GROUP:
        y = y.reshape(n, k // (4 * stride), 4, stride)
        a, b, c, d = y[:, :, 0], y[:, :, 1], y[:, :, 2], y[:, :, 3]
        y = torch.stack([((a + b) + c) - d, ((a + b) - c) + d, ((a - b) + c) + d, ((b - a) + c) + d], dim=2)
        stride *= 4
    return y.reshape(n, k)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "/tmp/tavrin-models/full/sd3_mmdit/mmdit.int8_g256.safetensors"
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with torch.device("meta"):
        meta = SD3Transformer2DModel(**CONFIG).state_dict()
    shapes = {k: tuple(v.shape) for k, v in
              ol.mmdit_to_sd3({k: torch.empty(v.shape, device="meta") for k, v in meta.items()}, PREFIX).items()}
    # The embedders and the final projection compute in F32 (their layers keep F32 weights and
    # refuse int8 records): they stay F32 here too.
    keep = ("t_embedder.", "y_embedder.", "context_embedder.", "final_layer.linear.")
    linear = {n for n, s in shapes.items()
              if len(s) == 2 and n.endswith(".weight") and not any(k in n for k in keep)}
    entries = []  # (name, dtype, shape, source weight, part)
    for n in sorted(shapes):
        if n in linear:
            base = n[: -len("weight")]
            entries.append((n, "I8", shapes[n], n, "q"))
            entries.append((base + "weight_scale", "F32", (shapes[n][0],), n, "scale"))
            entries.append((base + "comfy_quant", "U8", (len(QUANT),), n, "quant"))
        else:
            entries.append((n, "F16" if n.endswith("x_embedder.proj.weight") else "F32", shapes[n], n, "plain"))
    size = {"I8": 1, "U8": 1, "F16": 2, "F32": 4}
    header, offset = {}, 0
    for name, dtype, shape, _, _ in entries:
        nbytes = int(np.prod(shape)) * size[dtype]
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + nbytes]}
        offset += nbytes
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    cache = {}
    with open(out + ".part", "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for name, dtype, shape, src, part in entries:
            if part == "quant":
                f.write(QUANT)
                continue
            if part == "scale":
                f.write(cache.pop(src).numpy().tobytes())
                continue
            a, c = rw.init_rule(src, shapes[src])
            v = torch.from_numpy(rw.generate(src, shapes[src], 0, a, c))
            if part == "q":
                r = rotate(v)
                scale = r.abs().amax(dim=1) / 127.0
                q = torch.round(r / scale[:, None]).clamp(-127, 127).to(torch.int8)
                cache[src] = scale.contiguous()
                f.write(q.contiguous().numpy().tobytes())
            elif dtype == "F16":
                f.write(v.half().contiguous().numpy().tobytes())
            else:
                f.write(v.contiguous().numpy().tobytes())
    os.replace(out + ".part", out)
    print(f"{out}: {os.path.getsize(out) / 2**20:.0f} MiB, {len(entries)} tensors")


if __name__ == "__main__":
    main()
