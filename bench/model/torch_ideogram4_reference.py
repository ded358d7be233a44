#!/usr/bin/env python3
"""The work of bench_ideogram4 in PyTorch: one call of diffusers' Ideogram4Transformer2DModel at the
published widths (4608: 18 heads of 256, feed-forward 12288, text features 13 x 4096) cut to 4 of its
34 layers, over a 1024 x 1024 image (4096 packed image tokens of 128) and 256 text tokens, random
weights, in one dtype per process (float32 or bfloat16), at a given thread count; timed part by
part (the forward spelled out as diffusers writes it) and extrapolated to 34 layers. Prints the
parameter count, the best call and the process's peak resident size.

  python bench/model/torch_ideogram4_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import os
import resource
import sys
import time

import torch
import torch.nn.functional as F
from diffusers import Ideogram4Transformer2DModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from torch_weights import fill_uniform_fan_in  # noqa: E402

LAYERS, FULL_LAYERS, L_IMG, L_TXT, GRID = 4, 34, 4096, 256, 64
OFFSET = 65536


def make_model(dtype):
    """Ideogram4Transformer2DModel(num_layers=4) with random weights (uniform with fan-in scaling),
    allocated directly in `dtype`."""
    with torch.device("meta"):
        model = Ideogram4Transformer2DModel(num_layers=LAYERS).to(dtype)
    model = model.to_empty(device="cpu").eval()
    fill_uniform_fan_in(model)
    # The rotary frequencies are a buffer built on the meta device: build them again.
    model.rotary_emb.__init__(head_dim=256, base=5_000_000, mrope_section=(24, 20, 20))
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
    ctx = torch.randn(1, L_TXT, cfg.llm_features_dim, dtype=dtype)
    t = torch.tensor([0.5], dtype=dtype)
    h_idx = torch.arange(GRID).view(-1, 1).expand(GRID, GRID).reshape(-1)
    w_idx = torch.arange(GRID).view(1, -1).expand(GRID, GRID).reshape(-1)
    image_pos = torch.stack([torch.zeros_like(h_idx), h_idx, w_idx], dim=1) + OFFSET
    text_pos = torch.arange(L_TXT).view(-1, 1).expand(L_TXT, 3)
    position_ids = torch.cat([text_pos, image_pos])[None]
    indicator = torch.cat([torch.zeros(L_TXT, dtype=torch.long), torch.ones(L_IMG, dtype=torch.long)])[None]
    clock = time.perf_counter

    def step():
        # The packed sequence [text][image] without padding: the projections of diffusers' forward on
        # the tokens they concern (its masks keep only these).
        times = {"text": 0.0, "other": 0.0, "layers": [], "final": 0.0}
        s = clock()
        enc = model.llm_cond_proj(model.llm_cond_norm(ctx))
        times["text"] = clock() - s
        s = clock()
        hidden = torch.cat([enc, model.input_proj(x)], dim=1) + model.embed_image_indicator(indicator)
        adaln = F.silu(model.adaln_proj(model.t_embedding(t).unsqueeze(1)))
        cos, sin = model.rotary_emb(position_ids)
        rot = (cos.to(dtype), sin.to(dtype))
        times["other"] = clock() - s
        for layer in model.layers:
            s = clock()
            hidden = layer(hidden, None, rot, adaln)
            times["layers"].append(clock() - s)
        s = clock()
        model.final_layer(hidden[:, L_TXT:], conditioning=adaln)
        times["final"] = clock() - s
        return times

    best = None
    with torch.inference_mode():
        step()  # warm-up
        for _ in range(repeats):
            times = step()
            total = times["text"] + times["other"] + sum(times["layers"]) + times["final"]
            if best is None or total < best[0]:
                best = (total, times)
    total, times = best
    b = sum(times["layers"]) / LAYERS
    full = times["text"] + times["other"] + times["final"] + FULL_LAYERS * b
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} Ideogram4Transformer2DModel(num_layers={LAYERS}), {params / 1e9:.2f} B "
          f"parameters, {L_IMG} + {L_TXT} tokens, {str(dtype).split('.')[-1]}, threads {threads}: best call "
          f"{total * 1000:.0f} ms over {repeats}; layer {b * 1000:.0f} ms, text condition {times['text'] * 1000:.0f} "
          f"ms, embeddings and final layer {(times['other'] + times['final']) * 1000:.0f} ms; a 34-layer step "
          f"extrapolated: {full:.1f} s; peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
