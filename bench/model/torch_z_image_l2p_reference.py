#!/usr/bin/env python3
"""The work of bench_z_image_l2p in PyTorch: one call of the Z-Image L2P network as the fixture
script writes it (tools/fixtures/make_z_image_l2p_fixtures.py: diffusers' ZImageTransformer2DModel
trunk on 16 x 16-pixel patches and the local decoder written from the network's description; no
published implementation exists) at the published trunk width (3840, 30 heads of 128, caption width
2560) cut to one refiner of each kind and two joint layers, with the full local decoder, over a
1024 x 1024 image (4096 patches) and a 77-token caption, random weights (uniform with fan-in
scaling), in one dtype per process (float32 or bfloat16) at a given thread count. The blocks and
the decoder are timed through forward hooks and the call is extrapolated to the published 2 + 2
refiners and 30 joint layers. Prints the parameter count, the best call, the local decoder's share
and the process's peak resident size.

  python bench/model/torch_z_image_l2p_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import os
import resource
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fixtures"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "models"))
import make_z_image_l2p_fixtures as lf  # noqa: E402

FULL = dict(dim=3840, n_heads=30, n_kv_heads=30, n_layers=2, n_refiner_layers=1)


def make_model(dtype):
    with torch.device("meta"):
        model = lf.ZImageL2P(cap_feat_dim=2560, **FULL).to(dtype)
    model = model.to_empty(device="cpu").eval()
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.ndim >= 2 and not name.endswith("pad_token"):
                a = (3.0 / p[0].numel()) ** 0.5
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * a)
            elif name.endswith(".weight") and "local_decoder" not in name:
                p.fill_(1.0)
            else:
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * 0.05)
    return model


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch.set_num_threads(threads)
    model = make_model(dtype)
    params = sum(p.numel() for n, p in model.named_parameters() if not n.startswith("trunk.all_final_layer."))
    x = torch.randn(1, 3, 1024, 1024, dtype=dtype)
    cap = torch.randn(77, 2560, dtype=dtype)
    clock = time.perf_counter
    times = {}

    def hook(kind):
        def pre(module, args):
            times.setdefault("_start", {})[id(module)] = clock()

        def post(module, args, out):
            times[kind] = times.get(kind, 0.0) + clock() - times["_start"].pop(id(module))
        return pre, post

    trunk = model.trunk
    for kind, blocks in (("layers", trunk.layers), ("noise_refiner", trunk.noise_refiner),
                         ("context_refiner", trunk.context_refiner), ("local_decoder", [model.local_decoder])):
        pre, post = hook(kind)
        for b in blocks:
            b.register_forward_pre_hook(pre)
            b.register_forward_hook(post)

    best = None
    with torch.inference_mode():
        model(x, 0.5, cap)  # warm-up
        for _ in range(repeats):
            times.clear()
            s = clock()
            model(x, 0.5, cap)
            total = clock() - s
            if best is None or total < best[0]:
                best = (total, {k: v for k, v in times.items() if k != "_start"})
    total, parts = best
    layer, noise, context, decoder = (parts["layers"] / 2, parts["noise_refiner"], parts["context_refiner"],
                                      parts["local_decoder"])
    rest = total - 2 * layer - noise - context
    full = rest + 30 * layer + 2 * (noise + context)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} Z-Image L2P (trunk 3840 wide, 2 joint layers, 1 + 1 refiners; local decoder), "
          f"{params / 1e6:.0f} M parameters, 1024 x 1024, 4096 + 77 tokens, {str(dtype).split('.')[-1]}, "
          f"threads {threads}: best call {total * 1000:.0f} ms over {repeats}; local decoder {decoder * 1000:.0f} ms "
          f"({100 * decoder / total:.1f} %); joint layer {layer * 1000:.0f} ms; the 2 + 2 / 30 call extrapolated: "
          f"{full:.1f} s; peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main()
