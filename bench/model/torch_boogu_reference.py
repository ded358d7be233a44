#!/usr/bin/env python3
"""The work of bench_boogu in PyTorch: one modulated single-stream layer (diffusers'
Lumina2TransformerBlock) over 4352 tokens, or one double-stream layer (the module of
tools/fixtures/make_boogu_fixtures.py, written from the layer's description) over 4096 image and 256
text tokens, at the published Boogu width (3360, 28 query and 7 key/value heads of 120, feed-forward
13568), random weights, in one dtype per process (float32 or bfloat16) at a given thread count.
Prints the best call and the process's peak resident size.

"network" runs the whole network of the fixture script (its Network, composed from diffusers'
Lumina2 blocks and that module) at the published width cut to one layer in each refiner, 1 double-
and 2 single-stream layers, on a 128 x 128 latent of 16 channels under 256 caption tokens of 4096,
with "network_ref" one 64 x 64 reference latent besides.

  python bench/model/torch_boogu_reference.py [single|double|network|network_ref] [threads (default 4)] [dtype]
      [repeats (default 2)]
"""
import os
import resource
import sys
import time

import torch

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
import make_boogu_fixtures as boogu  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from torch_weights import fill_uniform_fan_in  # noqa: E402

IMAGE, TEXT = 4096, 256


def randomise(model):
    fill_uniform_fan_in(model)
    return model.eval()


def rotations(with_text):
    ids = [(t, t, t) for t in range(TEXT)] if with_text else []
    ids += [(TEXT, i, j) for i in range(64) for j in range(64)]
    rope = boogu.Lumina2RotaryPosEmbed(theta=10000, axes_dim=[40, 40, 40], axes_lens=(512, 512, 512))
    return rope._get_freqs_cis(torch.tensor(ids, dtype=torch.int64)[None])


def main():
    kind = sys.argv[1] if len(sys.argv) > 1 else "single"
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    dtype = getattr(torch, sys.argv[3] if len(sys.argv) > 3 else "float32")
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    torch.set_num_threads(threads)
    boogu.DIM, boogu.HEADS, boogu.KV, boogu.HD, boogu.MULT = 3360, 28, 7, 120, 256
    temb = torch.randn(1, 1024, dtype=dtype)
    img, txt = torch.randn(1, IMAGE, 3360, dtype=dtype), torch.randn(1, TEXT, 3360, dtype=dtype)
    if kind.startswith("network"):
        boogu.ROPE = boogu.Lumina2RotaryPosEmbed(theta=10000, axes_dim=[40, 40, 40], axes_lens=(1024, 1024, 1024))
        model = randomise(boogu.Network(ch=16, cap=4096).to(dtype))
        x = torch.randn(1, 16, 128, 128, dtype=dtype)
        t = torch.tensor([0.5], dtype=dtype)
        caption = torch.randn(1, TEXT, 4096, dtype=dtype)
        refs = [torch.randn(1, 16, 64, 64, dtype=dtype)] if kind == "network_ref" else []
        call = lambda: model(x, t, caption, refs)  # noqa: E731
        n = sum(p.numel() for p in model.parameters())
        print(f"Boogu network: {n / 1e6:.0f} M parameters")
    elif kind == "single":
        model = randomise(boogu.Lumina2TransformerBlock(3360, 28, 7, 256, None, 1e-5, modulation=True).to(dtype))
        rot = rotations(True)
        joined = torch.cat([txt, img], dim=1)
        call = lambda: model(joined, None, rot, temb)  # noqa: E731
    else:
        model = randomise(boogu.DoubleStreamBlock().to(dtype))
        rot, rot_img = rotations(True), rotations(False)
        call = lambda: model(img, txt, rot, rot_img, temb)  # noqa: E731
    best = None
    with torch.inference_mode():
        call()  # warm-up
        for _ in range(repeats):
            s = time.perf_counter()
            call()
            total = time.perf_counter() - s
            best = total if best is None else min(best, total)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    what = kind.replace("_ref", " with one 64 x 64 reference") if kind.startswith("network") else kind + "-stream layer"
    print(f"torch {torch.__version__} Boogu {what} (published width), {IMAGE} + {TEXT} tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best call {best * 1000:.0f} ms over {repeats}; "
          f"peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
