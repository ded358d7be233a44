#!/usr/bin/env python3
"""A full-size SD3-medium MMDiT (24 joint blocks, width 1536, 24 heads of 64, position table
192 x 192) with random weights in the single-file layout, its Linear weights stored as F8_E4M3:
the model bench_mmdit times (bench/model/compare_mmdit.sh). Never committed; about 2.1 GB.

Every tensor comes from the deterministic formula of tools/models/random_weights.py (seed 0, the
usual scale rules), keyed by its SD3 name; 2-D ".weight" tensors are rounded to float8_e4m3fn by
PyTorch, the patch convolution is stored as F16 and everything else (biases, norms, the position
table) as F32. Tensors are written one at a time, so memory stays near the largest tensor.

  python bench/model/make_mmdit_fp8.py [out file (default /tmp/tavrin-models/full/sd3_mmdit/mmdit.f8_e4m3.safetensors)]
"""
import json
import os
import sys

import numpy as np
import torch

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))
import original_layout as ol  # noqa: E402
import random_weights as rw  # noqa: E402
from diffusers import SD3Transformer2DModel  # noqa: E402

CONFIG = dict(sample_size=128, patch_size=2, in_channels=16, num_layers=24, attention_head_dim=64,
              num_attention_heads=24, joint_attention_dim=4096, caption_projection_dim=1536,
              pooled_projection_dim=2048, out_channels=16, pos_embed_max_size=192)
PREFIX = "model.diffusion_model."
SIZES = {"F8_E4M3": 1, "F16": 2, "F32": 4}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "/tmp/tavrin-models/full/sd3_mmdit/mmdit.f8_e4m3.safetensors"
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with torch.device("meta"):
        meta = SD3Transformer2DModel(**CONFIG).state_dict()
    shapes = {k: tuple(v.shape) for k, v in
              ol.mmdit_to_sd3({k: torch.empty(v.shape, device="meta") for k, v in meta.items()}, PREFIX).items()}

    def kind(name, shape):
        if len(shape) == 2 and name.endswith(".weight"):
            return "F8_E4M3"
        return "F16" if name.endswith("x_embedder.proj.weight") else "F32"

    names = sorted(shapes)
    header, offset = {}, 0
    for n in names:
        size = int(np.prod(shapes[n])) * SIZES[kind(n, shapes[n])]
        header[n] = {"dtype": kind(n, shapes[n]), "shape": list(shapes[n]), "data_offsets": [offset, offset + size]}
        offset += size
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(out + ".part", "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for n in names:
            a, c = rw.init_rule(n, shapes[n])
            v = torch.from_numpy(rw.generate(n, shapes[n], 0, a, c))
            k = kind(n, shapes[n])
            if k == "F8_E4M3":
                data = v.to(torch.float8_e4m3fn).view(torch.uint8)
            elif k == "F16":
                data = v.half()
            else:
                data = v
            f.write(data.contiguous().numpy().tobytes())
    os.replace(out + ".part", out)
    print(f"{out}: {os.path.getsize(out) / 2**20:.0f} MiB, {len(names)} tensors")


if __name__ == "__main__":
    main()
