#!/usr/bin/env python3
"""The work of bench_lingbot in PyTorch: one call of the torch modules of
tools/fixtures/make_lingbot_video_fixtures.py (written from the network's description; its sparse
layer is transformers' DeepseekV3MoE, the public implementation of the routing) at the real width
(2048, 16 heads of 128, text width 2560, dense MLP 6144) cut to 4 blocks, block 1 sparse with the
real expert count (128 experts of 768, one shared, 8 per token, 4 groups keeping 2), random
weights, on a 320 x 512 x 17-frame request (latent [1, 16, 5, 40, 64]: 3200 video tokens) with 512
text tokens, in one dtype per process (float32 or bfloat16), at a given thread count. Prints the
best time and the process's peak resident size.

  python bench/model/torch_lingbot_reference.py [threads (default 4)] [dtype float32|bfloat16]
                                                [repeats (default 2)]
"""
import os
import resource
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fixtures"))
from timing import best_ms  # noqa: E402
import make_lingbot_video_fixtures as lb  # noqa: E402

lb.HIDDEN, lb.HEADS, lb.TEXT_DIM, lb.FREQ_DIM, lb.FFN = 2048, 16, 2560, 256, 6144
LATENT, TEXT_TOKENS = (1, 16, 5, 40, 64), 512


def randomise(module, dtype):
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for name, p in module.named_parameters():
            if p.ndim >= 2:
                a = (3.0 / p.shape[-1]) ** 0.5
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * a)
            elif name.endswith(".weight"):
                p.fill_(1.0)
            else:
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * 0.05)
    return module.to(dtype).eval()


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2]) if len(sys.argv) > 2 else torch.float32
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    torch.set_num_threads(threads)
    with torch.no_grad():
        model = randomise(lb.LingBotVideo((1,), False, experts=128, inter=768, depth=4), dtype)
        x = torch.randn(*LATENT, dtype=dtype)
        t = torch.tensor([500.0])
        context = torch.randn(1, TEXT_TOKENS, lb.TEXT_DIM, dtype=dtype)
        ms = best_ms(lambda: model(x, t, context), repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"LingBot step    {str(dtype):15s} threads {threads}: {ms:9.1f} ms, peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main()
