#!/usr/bin/env python3
"""The work of bench_wan_s2v in PyTorch: the torch modules of tools/fixtures/make_wan_s2v_fixtures.py
(written from the description of the speech-to-video blocks; no public implementation exists) at
the published 14B width (5120, 40 heads of 128; speech features 1024 wide, 25 layers, 4 audio
tokens), random weights, in one dtype per process (float32 or bfloat16), at a given thread count:
"encoder" is the layer mix and the motion encoder over 84 audio rows (21 latent frames),
"injection" one injection into 1280 video tokens of 2 latent frames. Prints the best time and the
process's peak resident size.

  python bench/model/torch_wan_s2v_reference.py [threads (default 4)] [dtype float32|bfloat16]
                                                [repeats (default 3)] [encoder|injection (default both)]
"""
import os
import resource
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fixtures"))
from timing import best_ms  # noqa: E402
import make_wan_s2v_fixtures as s2v  # noqa: E402

DIM, HEADS, AUDIO_DIM, NUM_TOKEN, LAYERS = 5120, 40, 1024, 4, 25
ENCODER_FRAMES, INJECT_FRAMES, INJECT_TOKENS = 21, 2, 1280


def randomise(module, dtype):
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for name, p in module.named_parameters():
            if p.ndim >= 2 and name != "weights" and not name.endswith("padding_tokens"):
                a = (3.0 / p[0].numel()) ** 0.5
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * a)
            elif name.endswith(".weight") or name == "weights":
                p.fill_(1.0)
            else:
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * 0.05)
    return module.to(dtype).eval()


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2]) if len(sys.argv) > 2 else torch.float32
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    what = sys.argv[4] if len(sys.argv) > 4 else "both"
    torch.set_num_threads(threads)
    with torch.no_grad():
        if what in ("encoder", "both"):
            encoder = randomise(s2v.CausalAudioEncoder(AUDIO_DIM, DIM, NUM_TOKEN, LAYERS), dtype)
            features = torch.randn(1, LAYERS, 4 * ENCODER_FRAMES, AUDIO_DIM, dtype=dtype)
            ms = best_ms(lambda: encoder(features), repeats)
            print(f"audio encoder   {str(dtype):15s} threads {threads}: {ms:9.1f} ms")
        if what in ("injection", "both"):
            injector = randomise(s2v.AudioInjector(DIM, HEADS, 1), dtype)
            x = torch.randn(1, INJECT_TOKENS, DIM, dtype=dtype)
            local = torch.randn(INJECT_FRAMES, NUM_TOKEN + 1, DIM, dtype=dtype)
            glob = torch.randn(INJECT_FRAMES, DIM, dtype=dtype)
            ms = best_ms(lambda: injector(x, INJECT_TOKENS, INJECT_FRAMES, 0, local, glob), repeats)
            print(f"injection       {str(dtype):15s} threads {threads}: {ms:9.1f} ms")
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
