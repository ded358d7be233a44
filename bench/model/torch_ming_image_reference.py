#!/usr/bin/env python3
"""The closest published stand-in for bench_ming_image in PyTorch (no Ming-Image network is
published): one call of diffusers' ZImageTransformer2DModel at the Ming-Image width (3840, 30 heads
of 128, caption width 2560) cut to one refiner of each kind and two joint layers
(n_refiner_layers=1, n_layers=2), over a 128 x 128 latent (4096 image tokens) and a 333-token
caption (Ming-Image's 256 query tokens and a 77-token direct condition; diffusers pads it to 352), random weights (uniform with fan-in scaling), in one dtype per process (float32
or bfloat16) at a given thread count. Each block is timed through forward hooks and the call is
extrapolated to the published 2 + 2 refiners and 30 joint layers. Prints the best call and the
process's peak resident size.

  python bench/model/torch_ming_image_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_z_image_reference import run  # noqa: E402

if __name__ == "__main__":
    # A 32 x 32 latent with TAVRIN_BENCH_SMALL=1: a check that it runs.
    run(sys.argv, side=32 if os.environ.get("TAVRIN_BENCH_SMALL") == "1" else 128, caption_tokens=333)
