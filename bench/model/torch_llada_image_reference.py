#!/usr/bin/env python3
"""The work of bench_llada_image in PyTorch: one LLaDA-Image call at the published width (3840, 30
heads of 128, feed-forward 10240, 128 latent channels, captions 2560 and SigVQ tokens 4096 wide) cut
to 2 joint layers and one refiner of each kind, on the fixture's torch passes
(tools/fixtures/make_llada_image_fixtures.py: diffusers' ZImageTransformerBlock with its per-token
modulation, FinalLayer, TimestepEmbedder, RopeEmbedder), random weights, 333 caption rows (a
77-token prompt and the 256 queries); a 512 x 512 edit step ([128, 32, 32] target and reference,
256 SigVQ tokens) or a 1024 x 1024 text-to-image step ([128, 64, 64]), in one dtype per process
(float32 or bfloat16), at a given thread count. Prints the best time and the process's peak
resident size.

  python bench/model/torch_llada_image_reference.py [threads (default 4)] [dtype float32|bfloat16]
                                                    [case edit|t2i] [repeats (default 2)]
"""
import os
import resource
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fixtures"))
from timing import best_ms  # noqa: E402
import make_llada_image_fixtures as li  # noqa: E402

DIM, HEADS, CHANNELS, CAP, SIG, CAPTION_ROWS, SIG_TOKENS = 3840, 30, 128, 2560, 4096, 333, 256


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2]) if len(sys.argv) > 2 else torch.float32
    case = sys.argv[3] if len(sys.argv) > 3 else "edit"
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    torch.set_num_threads(threads)
    with torch.no_grad():
        shapes, blocks = li.net_shapes(DIM, 10240, CHANNELS, CAP, SIG)
        # Only the small tensors; the blocks keep their own initialisation.
        w = {k: torch.randn(v, dtype=dtype) * 0.02 for k, v in shapes.items()
             if ".attention." not in k and ".feed_forward." not in k and ".adaLN_modulation.0." not in k}
        torch.set_default_dtype(dtype)  # made in the dtype: no float32 copy of a bfloat16 model
        net = li.Network(w, blocks, DIM, HEADS, CHANNELS)
        torch.set_default_dtype(torch.float32)
        side = 32 if case == "edit" else 64
        x = torch.randn(CHANNELS, side, side, dtype=dtype)
        ctx = torch.randn(CAPTION_ROWS, CAP, dtype=dtype)
        t = torch.tensor([500.0], dtype=dtype)
        if case == "edit":
            ref = torch.randn(CHANNELS, side, side, dtype=dtype)
            sig = torch.randn(SIG_TOKENS, SIG, dtype=dtype)
            ms = best_ms(lambda: net.edit(x, t, ctx, ref, sig), repeats)
        else:
            ms = best_ms(lambda: net.t2i(x, t, ctx), repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"LLaDA-Image {case} step {str(dtype):15s} threads {threads}: {ms:9.1f} ms, peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main()
