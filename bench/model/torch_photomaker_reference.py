#!/usr/bin/env python3
"""Times the work of bench_photomaker in PyTorch on the CPU: one PhotoMaker version-2 preparation at
the published sizes (transformers' CLIPVisionModelWithProjection at ViT-L/14, the perceiver over its
last hidden states and three 512-wide face embeddings, the fuse module into a 77-token prompt
embedding 2048 wide with six class tokens), three 224 x 224 ID images, random weights, float32 (and
bfloat16 for reference). The module is the fixture script's (tools/fixtures/make_photomaker_fixtures.py).
Prints the best time of the repeats and the process's peak resident memory.

Run: python3 bench/model/torch_photomaker_reference.py [threads] [repeats] [--bf16]   (default 4, 5)
"""

import os
import resource
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fixtures"))
from timing import best_ms  # noqa: E402
import make_photomaker_fixtures as pm  # noqa: E402


@torch.inference_mode()
def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    threads = int(args[0]) if len(args) > 0 else 4
    repeats = int(args[1]) if len(args) > 1 else 5
    torch.set_num_threads(threads)
    model = pm.IDEncoder(pm.FULL, 2, torch.Generator().manual_seed(0))
    n = 3
    pixels = (1.5 * torch.sin(0.001 * torch.arange(n * 3 * 224 * 224, dtype=torch.float32))).reshape(n, 3, 224, 224)
    prompt = torch.cos(0.01 * torch.arange(77 * 2048, dtype=torch.float32)).reshape(77, 2048)
    faces = torch.sin(0.37 * torch.arange(n * 512, dtype=torch.float32)).reshape(n, 512)
    positions = torch.arange(5, 5 + 2 * n)
    import transformers
    print(f"torch {torch.__version__}, transformers {transformers.__version__}, CPU, threads {threads}")
    dtypes = [("f32", torch.float32)] + ([("bf16", torch.bfloat16)] if "--bf16" in sys.argv else [])
    for name, dtype in dtypes:
        m = model.to(dtype)
        ms = best_ms(lambda: m(pixels.to(dtype), prompt.to(dtype), positions, faces.to(dtype)), repeats)
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        print(f"PhotoMaker v2 ID encoder, 3 images 224x224, {name}: {ms:.1f} ms (best of {repeats}), "
              f"peak RSS {rss:.0f} MiB")


if __name__ == "__main__":
    main()
