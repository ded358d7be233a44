#!/usr/bin/env python3
"""The work of bench_qwen_image in PyTorch: one call of diffusers' QwenImageTransformer2DModel at
the published widths (3072: 24 heads of 128, context 3584) cut to 4 of its 60 blocks, over a
1024 x 1024 image (4096 image tokens of 64) and 256 text tokens, random weights, in one dtype per
process (float32 or bfloat16), at a given thread count; timed block by block (the forward spelled
out as diffusers writes it) and extrapolated to 60 blocks. Prints the best call and the process's
peak resident size.

  python bench/model/torch_qwen_image_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import os
import resource
import sys
import time

import torch
from diffusers import QwenImageTransformer2DModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from torch_weights import fill_uniform_fan_in  # noqa: E402


BLOCKS, L_IMG, L_TXT, GRID = 4, 4096, 256, 64


def make_model(dtype, config):
    """QwenImageTransformer2DModel(num_layers=4, **config) with random weights (uniform with fan-in
    scaling), allocated directly in `dtype`."""
    with torch.device("meta"):
        model = QwenImageTransformer2DModel(num_layers=BLOCKS, **config).to(dtype)
    model = model.to_empty(device="cpu").eval()
    fill_uniform_fan_in(model)
    # The rotary tables are plain attributes built on the meta device: build them again.
    model.pos_embed.__init__(theta=10000, axes_dim=[16, 56, 56], scale_rope=True)
    return model


def run(argv, full_blocks=60, config=None, what="QwenImageTransformer2DModel(num_layers=4)"):
    """Times the call for the command line `argv` (threads, dtype, repeats) with the network's
    `config` (diffusers' defaults when None), extrapolated to `full_blocks` blocks."""
    config = config or {}
    threads = int(argv[1]) if len(argv) > 1 else 4
    dtype = {"float32": torch.float32, "bfloat16": torch.bfloat16}[argv[2] if len(argv) > 2 else "float32"]
    repeats = int(argv[3]) if len(argv) > 3 else 1
    torch.set_num_threads(threads)
    model = make_model(dtype, config)
    x = torch.randn(1, L_IMG, config.get("in_channels", 64), dtype=dtype)
    ctx = torch.randn(1, L_TXT, config.get("joint_attention_dim", 3584), dtype=dtype)
    t = torch.tensor([0.5], dtype=dtype)
    shapes = [[(1, GRID, GRID)]]
    clock = time.perf_counter

    def step():
        times = {"prelude": 0.0, "blocks": [], "final": 0.0}
        s = clock()
        hidden = model.img_in(x)
        enc = model.txt_in(model.txt_norm(ctx))
        temb = model.time_text_embed(t, hidden)
        rot = model.pos_embed(shapes, max_txt_seq_len=L_TXT, device=x.device)
        times["prelude"] = clock() - s
        for block in model.transformer_blocks:
            s = clock()
            enc, hidden = block(hidden_states=hidden, encoder_hidden_states=enc, encoder_hidden_states_mask=None,
                                temb=temb, image_rotary_emb=rot)
            times["blocks"].append(clock() - s)
        s = clock()
        model.proj_out(model.norm_out(hidden, temb))
        times["final"] = clock() - s
        return times

    best = None
    with torch.inference_mode():
        step()  # warm-up
        for _ in range(repeats):
            times = step()
            total = times["prelude"] + sum(times["blocks"]) + times["final"]
            if best is None or total < best[0]:
                best = (total, times)
    total, times = best
    b = sum(times["blocks"]) / BLOCKS
    full = times["prelude"] + times["final"] + full_blocks * b
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} {what}, {L_IMG} + {L_TXT} tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over {repeats}; "
          f"block {b * 1000:.0f} ms, prelude {times['prelude'] * 1000:.0f} ms, final {times['final'] * 1000:.0f} ms; "
          f"a {full_blocks}-block step extrapolated: {full:.1f} s; peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    run(sys.argv)
