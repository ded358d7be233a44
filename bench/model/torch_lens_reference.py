#!/usr/bin/env python3
"""The work of bench_lens in PyTorch: one call of the Lens torch module of
tools/fixtures/make_lens_fixtures.py (written from the network's description; no other
implementation exists) at the published width (1536, 24 heads of 64, feed-forward 4096, four
2880-wide text slices) truncated to 4 blocks, over a 64 x 64 latent of 128 channels (4096 image
tokens) and 300 text tokens, random weights (uniform with fan-in scaling), in one dtype per process
(float32 or bfloat16) at a given thread count. The blocks are timed through forward hooks. Prints
the best call and the process's peak resident size.

  python bench/model/torch_lens_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import os
import resource
import sys

import torch

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
import make_lens_fixtures as lens  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_call_in_modules  # noqa: E402
from torch_weights import fill_uniform_fan_in  # noqa: E402

BLOCKS = 4


def make_model(dtype):
    lens.HEADS, lens.LAYERS, lens.IN, lens.OUT_CH = 24, BLOCKS, 128, 32
    with torch.device("meta"):
        model = lens.LensReference(4).to(dtype)
    model = model.to_empty(device="cpu").eval()
    fill_uniform_fan_in(model)
    return model


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch.set_num_threads(threads)
    model = make_model(dtype)
    x = torch.randn(1, 128, 64, 64, dtype=dtype)
    context = torch.randn(1, 300, 4 * lens.TEXT, dtype=dtype)
    t = torch.tensor([0.75], dtype=dtype)
    with torch.inference_mode():
        total, blocks = best_call_in_modules(lambda: model(x, t, context), model.transformer_blocks, repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} Lens module (published width, {BLOCKS} blocks), 4096 + 300 tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over {repeats}; "
          f"block {blocks / BLOCKS * 1000:.0f} ms, prelude + head {(total - blocks) * 1000:.0f} ms; "
          f"peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
