#!/usr/bin/env python3
"""The work of bench_qwen_image_2_1 in PyTorch: one call of diffusers' QwenImage21Transformer2DModel
at the published widths (4096: 32 heads of 128, feed-forward 12288, context 4096) cut to 4 of its 32
blocks, over a 1024 x 1024 image with one 1024 x 1024 reference (64 x 64 latents of 64 channels)
and 256 text rows around the reference's 1024 vision-slot rows (8448 tokens), without the prefix
cache (diffusers' default segment-wise attention processor), random weights, in one dtype per
process (float32 or bfloat16), at a given thread count; timed block by block (hooks around each
block) and extrapolated to 32 blocks. Prints the best call and the process's peak resident size.

  python bench/model/torch_qwen_image_2_1_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)] [kv]

With "kv" it times, as BM_QwenImage21PrefixCache does, an uncached call, the "extract" call that
fills a QwenImage21KVCache and two "cached" calls (the generated latent's tokens against the cached
prefix, as QwenImage21Pipeline runs with use_kv_cache=True), and the seconds per step of a 20-step
run with guidance (two prefixes: each extracted once and reused 19 times) with and without it.
"""
import resource
import sys
import time

import torch
from diffusers import QwenImage21Transformer2DModel
from diffusers.models.transformers.transformer_qwenimage21 import QwenImage21KVCache

BLOCKS, FULL_BLOCKS, GRID, TEXT_ROWS = 4, 32, 64, 128
SLOT_ROWS = GRID * GRID // 4


def make_model(dtype):
    """QwenImage21Transformer2DModel(num_layers=4) with random weights (uniform with fan-in
    scaling), allocated directly in `dtype`."""
    with torch.device("meta"):
        model = QwenImage21Transformer2DModel(num_layers=BLOCKS).to(dtype)
    model = model.to_empty(device="cpu").eval()
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.ndim >= 2:
                a = (3.0 / p[0].numel()) ** 0.5
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * a)
            else:
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * 0.1)
    # The rotary tables and timestep frequencies were built on the meta device: build them again.
    model.pos_embed.__init__(theta=10000, axes_dim=[16, 56, 56])
    model.time_text_embed.time_proj.__init__(timestep_dim=256)
    return model


def kv_cache_run(model, inputs, dtype, threads, prefix_tokens):
    clock = time.perf_counter

    def timed(**kw):
        start = clock()
        model(**inputs, **kw)
        return clock() - start

    with torch.inference_mode():
        timed()  # warm-up
        off = timed()
        cache = QwenImage21KVCache(BLOCKS)
        extract = timed(kv_cache=cache, kv_cache_mode="extract")
        reuse = sum(timed(kv_cache=cache, kv_cache_mode="cached") for _ in range(2)) / 2
    cache_bytes = sum(c.k.numel() * c.k.element_size() + c.v.numel() * c.v.element_size() for c in cache.layer_caches)
    step_off, step_cached = 2 * off, (2 * extract + 2 * 19 * reuse) / 20
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} QwenImage21Transformer2DModel(num_layers={BLOCKS}) with QwenImage21KVCache, "
          f"{str(dtype).split('.')[-1]}, threads {threads}, {prefix_tokens} prefix tokens: uncached call {off:.1f} s, "
          f"extract {extract:.1f} s, cached {reuse:.1f} s (mean of 2); a 20-step guided run: {step_off:.1f} s per step "
          f"uncached, {step_cached:.1f} s cached ({step_off / step_cached:.2f}x); cache "
          f"{cache_bytes / 1048576:.0f} MiB per prefix ({cache_bytes * FULL_BLOCKS / BLOCKS / 1048576:.0f} MiB for 32 "
          f"blocks); peak resident {peak:.0f} MiB")


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = {"float32": torch.float32, "bfloat16": torch.bfloat16}[sys.argv[2] if len(sys.argv) > 2 else "float32"]
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    kv = len(sys.argv) > 4 and sys.argv[4] == "kv"
    torch.set_num_threads(threads)
    model = make_model(dtype)
    tokens = GRID * GRID
    latents = torch.randn(1, 2 * tokens, 64, dtype=dtype)  # the reference's tokens, then the target's
    rows = 2 * TEXT_ROWS + SLOT_ROWS
    ctx = torch.randn(1, rows, 4096, dtype=dtype)
    slots = torch.zeros(rows, dtype=torch.bool)
    slots[TEXT_ROWS:TEXT_ROWS + SLOT_ROWS] = True
    img_mask = torch.cat([slots, torch.ones(tokens // 4, dtype=torch.bool)])[None]
    shapes = [[(1, GRID, GRID), (1, GRID, GRID)]]
    t = torch.tensor([0.5], dtype=dtype)
    clock = time.perf_counter
    marks = []
    for block in model.transformer_blocks:
        block.register_forward_pre_hook(lambda *_: marks.append(clock()))
        block.register_forward_hook(lambda *_: marks.append(clock()))

    def step():
        marks.clear()
        start = clock()
        model(hidden_states=latents, encoder_hidden_states=ctx, timestep=t, img_shapes=shapes, img_mask=img_mask)
        end = clock()
        blocks = [marks[2 * i + 1] - marks[2 * i] for i in range(BLOCKS)]
        return {"prelude": marks[0] - start, "blocks": blocks, "final": end - marks[-1]}

    if kv:
        kv_cache_run(model, dict(hidden_states=latents, encoder_hidden_states=ctx, timestep=t, img_shapes=shapes,
                                 img_mask=img_mask), dtype, threads, 2 * TEXT_ROWS + tokens)
        return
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
    full = times["prelude"] + times["final"] + FULL_BLOCKS * b
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} QwenImage21Transformer2DModel(num_layers={BLOCKS}), {2 * tokens} + {rows} "
          f"rows, {str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over {repeats}; "
          f"block {b * 1000:.0f} ms, prelude {times['prelude'] * 1000:.0f} ms, final {times['final'] * 1000:.0f} ms; "
          f"a 32-block step extrapolated: {full:.1f} s; peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
