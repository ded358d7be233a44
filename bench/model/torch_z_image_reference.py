#!/usr/bin/env python3
"""The work of bench_z_image in PyTorch: one call of diffusers' ZImageTransformer2DModel at the
published width (3840, 30 heads of 128, caption width 2560) cut to one refiner of each kind and two
joint layers (n_refiner_layers=1, n_layers=2), over a 128 x 128 latent (4096 image tokens) and a
77-token caption, random weights (uniform with fan-in scaling), in one dtype per process (float32
or bfloat16) at a given thread count. Each block is timed through forward hooks and the call is
extrapolated to the published 2 + 2 refiners and 30 joint layers. Prints the best call and the
process's peak resident size.

  python bench/model/torch_z_image_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import resource
import sys
import time

import torch
from diffusers import ZImageTransformer2DModel


def make_model(dtype):
    with torch.device("meta"):
        model = ZImageTransformer2DModel(n_layers=2, n_refiner_layers=1).to(dtype)
    model = model.to_empty(device="cpu").eval()
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.ndim >= 2 and not name.endswith("pad_token"):
                a = (3.0 / p[0].numel()) ** 0.5
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * a)
            elif name.endswith(".weight"):
                p.fill_(1.0)
            else:
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * 0.05)
    return model


def run(argv, side=128, caption_tokens=77):
    """Times the call for the command line `argv` (threads, dtype, repeats) over a side x side latent
    and a caption of `caption_tokens` tokens."""
    threads = int(argv[1]) if len(argv) > 1 else 4
    dtype = getattr(torch, argv[2] if len(argv) > 2 else "float32")
    repeats = int(argv[3]) if len(argv) > 3 else 1
    torch.set_num_threads(threads)
    model = make_model(dtype)
    x = [torch.randn(16, 1, side, side, dtype=dtype)]
    cap = [torch.randn(caption_tokens, 2560, dtype=dtype)]
    t = torch.tensor([0.5], dtype=dtype)
    clock = time.perf_counter
    times = {}

    def hook(kind):
        def pre(module, args, kwargs=None):
            times.setdefault("_start", {})[id(module)] = clock()

        def post(module, args, out, kwargs=None):
            times[kind] = times.get(kind, 0.0) + clock() - times["_start"].pop(id(module))
        return pre, post

    for kind, blocks in (("layers", model.layers), ("noise_refiner", model.noise_refiner),
                         ("context_refiner", model.context_refiner)):
        pre, post = hook(kind)
        for b in blocks:
            b.register_forward_pre_hook(pre)
            b.register_forward_hook(post)

    best = None
    with torch.inference_mode():
        model(x, t, cap, return_dict=False)  # warm-up
        for _ in range(repeats):
            times.clear()
            s = clock()
            model(x, t, cap, return_dict=False)
            total = clock() - s
            if best is None or total < best[0]:
                best = (total, {k: v for k, v in times.items() if k != "_start"})
    total, parts = best
    layer, noise, context = parts["layers"] / 2, parts["noise_refiner"], parts["context_refiner"]
    rest = total - 2 * layer - noise - context
    full = rest + 30 * layer + 2 * (noise + context)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} ZImageTransformer2DModel(n_layers=2, n_refiner_layers=1), "
          f"{side * side // 4} + {caption_tokens} tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over {repeats}; "
          f"joint layer {layer * 1000:.0f} ms, noise refiner {noise * 1000:.0f} ms, context refiner "
          f"{context * 1000:.0f} ms, prelude + final {rest * 1000:.0f} ms; the 2 + 2 / 30 call extrapolated: "
          f"{full:.1f} s; peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    run(sys.argv)
