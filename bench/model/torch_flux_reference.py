#!/usr/bin/env python3
"""The work of bench_flux in PyTorch: diffusers' FluxTransformerBlock followed by
FluxSingleTransformerBlock at the published width (3072, 24 heads of 128) over 4096 image and 512
text tokens with random weights and Flux's rotary table, in one dtype per process (float32 or
bfloat16), at a given thread count; prints the best time and the process's peak resident size.

  python bench/model/torch_flux_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 3)]
"""
import os
import resource
import sys

import torch
from diffusers.models.transformers.transformer_flux import (FluxPosEmbed, FluxSingleTransformerBlock,
                                                             FluxTransformerBlock)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402

DIM, HEADS, HEAD_DIM, L_IMG, L_TXT, GRID = 3072, 24, 128, 4096, 512, 64


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    double = FluxTransformerBlock(DIM, HEADS, HEAD_DIM).eval().to(dtype)
    single = FluxSingleTransformerBlock(DIM, HEADS, HEAD_DIM).eval().to(dtype)
    img = torch.randn(1, L_IMG, DIM, dtype=dtype)
    txt = torch.randn(1, L_TXT, DIM, dtype=dtype)
    temb = torch.randn(1, DIM, dtype=dtype)
    ids = torch.zeros(L_TXT + L_IMG, 3)
    ids[L_TXT:, 1] = torch.arange(GRID).repeat_interleave(GRID).float()
    ids[L_TXT:, 2] = torch.arange(GRID).repeat(GRID).float()
    rope = FluxPosEmbed(10000, [16, 56, 56])(ids)

    def step():
        t, i = double(img, txt, temb, rope)
        single(i, t, temb, rope)

    with torch.inference_mode():
        ms = best_ms(step, repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} FluxTransformerBlock + FluxSingleTransformerBlock, 4096 + 512 tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best {ms:.0f} ms over {repeats}, "
          f"peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
