#!/usr/bin/env python3
"""The work of bench_krea2 in PyTorch: one call of diffusers' Krea2Transformer2DModel at the
published widths (6144: 48 heads of 128 over 12 key/value heads; the text fusion over 12 stacked
layers of 2560) cut to 4 of its 28 blocks with the whole text fusion, over a 1024 x 1024 image
(4096 image tokens of 64) and 256 text tokens without padding, random weights, in one dtype per
process (float32 or bfloat16), at a given thread count; timed part by part (the forward spelled out
as diffusers writes it) and extrapolated to 28 blocks. Prints the parameter count, the best call and
the process's peak resident size.

  python bench/model/torch_krea2_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import resource
import sys
import time

import torch
import torch.nn.functional as F
from diffusers import Krea2Transformer2DModel

BLOCKS, FULL_BLOCKS, L_IMG, L_TXT, GRID = 4, 28, 4096, 256, 64


def make_model(dtype):
    """Krea2Transformer2DModel(num_layers=4) with random weights (uniform with fan-in scaling),
    allocated directly in `dtype`."""
    with torch.device("meta"):
        model = Krea2Transformer2DModel(num_layers=BLOCKS).to(dtype)
    model = model.to_empty(device="cpu").eval()
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.ndim >= 2:
                a = (3.0 / p[0].numel()) ** 0.5
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * a)
            else:
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * 0.05)
    return model


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = {"float32": torch.float32, "bfloat16": torch.bfloat16}[sys.argv[2] if len(sys.argv) > 2 else "float32"]
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch.set_num_threads(threads)
    model = make_model(dtype)
    params = sum(p.numel() for p in model.parameters())
    cfg = model.config
    x = torch.randn(1, L_IMG, cfg.in_channels, dtype=dtype)
    ctx = torch.randn(1, L_TXT, cfg.num_text_layers, cfg.text_hidden_dim, dtype=dtype)
    t = torch.tensor([0.5], dtype=dtype)
    text_ids = torch.zeros(L_TXT, 3)
    image_ids = torch.zeros(GRID, GRID, 3)
    image_ids[..., 1] = torch.arange(GRID)[:, None]
    image_ids[..., 2] = torch.arange(GRID)[None, :]
    position_ids = torch.cat([text_ids, image_ids.reshape(-1, 3)])
    clock = time.perf_counter

    def step():
        times = {"fusion": 0.0, "other": 0.0, "blocks": [], "final": 0.0}
        s = clock()
        enc = model.txt_in(model.text_fusion(ctx))
        times["fusion"] = clock() - s
        s = clock()
        temb = model.time_embed(t, dtype=dtype)
        temb_mod = model.time_mod_proj(F.gelu(temb, approximate="tanh"))
        hidden = torch.cat([enc, model.img_in(x)], dim=1)
        rot = model.rotary_emb(position_ids)
        times["other"] = clock() - s
        for block in model.transformer_blocks:
            s = clock()
            hidden = block(hidden, temb_mod, rot, None)
            times["blocks"].append(clock() - s)
        s = clock()
        model.final_layer(hidden[:, L_TXT:], temb)
        times["final"] = clock() - s
        return times

    best = None
    with torch.inference_mode():
        step()  # warm-up
        for _ in range(repeats):
            times = step()
            total = times["fusion"] + times["other"] + sum(times["blocks"]) + times["final"]
            if best is None or total < best[0]:
                best = (total, times)
    total, times = best
    b = sum(times["blocks"]) / BLOCKS
    full = times["fusion"] + times["other"] + times["final"] + FULL_BLOCKS * b
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} Krea2Transformer2DModel(num_layers={BLOCKS}), {params / 1e9:.2f} B parameters, "
          f"{L_IMG} + {L_TXT} tokens, {str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms "
          f"over {repeats}; block {b * 1000:.0f} ms, text fusion {times['fusion'] * 1000:.0f} ms, embeddings and "
          f"final layer {(times['other'] + times['final']) * 1000:.0f} ms; a 28-block step extrapolated: {full:.1f} s; "
          f"peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
