#!/usr/bin/env python3
"""The work of bench_minimax in PyTorch: one call of diffusers' MiniMaxH3Transformer3DModel at the
released width (5376, 56 heads of 128, feed-forward 14336, text width 5120, the time embedder) cut
to 2 blocks with its 2 refiner blocks, random weights, on a 512 x 768 x 22-frame request with its
sound (video latent [24, 7, 32, 48]: 2688 video tokens, 37 audio frames: 74 tokens) and 256 text
tokens, laid out as the program lays it out (tools/fixtures/make_minimax_h3_fixtures.py: the
layout, the audio rescaling, the output conversion and packing), in one dtype per process (float32
or bfloat16), at a given thread count. Prints the best time and the process's peak resident size.

  python bench/model/torch_minimax_reference.py [threads (default 4)] [dtype float32|bfloat16]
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
import make_minimax_h3_fixtures as mm  # noqa: E402
from diffusers import MiniMaxH3Transformer3DModel  # noqa: E402

mm.C_V, mm.C_A, mm.HIDDEN, mm.TEXT_DIM = 24, 32, 5376, 5120
AUDIO_FRAMES, TEXT_TOKENS = 37, 256


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2]) if len(sys.argv) > 2 else torch.float32
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    torch.set_num_threads(threads)
    with torch.no_grad():
        torch.set_default_dtype(dtype)  # made in the dtype: no float32 copy of a bfloat16 model
        model = MiniMaxH3Transformer3DModel(num_layers=2).eval()
        torch.set_default_dtype(torch.float32)
        c = mm.case((48, 32, 7), AUDIO_FRAMES, text=TEXT_TOKENS, t=500.0)
        x = torch.randn(25, 7, 32, 48, dtype=dtype)
        context = torch.randn(TEXT_TOKENS, mm.TEXT_DIM, dtype=dtype)
        ms = best_ms(lambda: mm.run_case(model, c, x, context, [], []), repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"MiniMax-H3 step {str(dtype):15s} threads {threads}: {ms:9.1f} ms, peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main()
