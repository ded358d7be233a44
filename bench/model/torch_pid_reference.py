#!/usr/bin/env python3
"""The work of bench_pid in PyTorch: one call of the PiD network as the fixture script writes it in
torch modules (tools/fixtures/make_pid_fixtures.py, from the network's description; no published
implementation exists) at its published size (14 patch blocks of 1536, 2 pixel blocks, the
projector of 512 with 7 gates), random weights, over a 1024 x 1024 image with a 300-token context
and a 16-channel latent at 1/8, in one dtype per process (float32 or bfloat16), at a given thread
count. Prints the parameter count, the best call, the pixel stage's share and the process's peak
resident size.

  python bench/model/torch_pid_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import os
import resource
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fixtures"))
import make_pid_fixtures as pf  # noqa: E402

FULL = dict(in_channels=3, hidden_size=1536, num_heads=24, patch_mlp_hidden_dim=4096, pixel_hidden_size=16,
            pixel_attn_dim=1152, pixel_num_heads=16, patch_depth=14, pixel_depth=2, patch_size=16, context_dim=2304,
            max_text_tokens=300, rope_theta=10000.0, lq_hidden_dim=512, lq_num_res_blocks=4, lq_interval=2,
            lq_scale_factor=4, lq_latent_channels=16, lq_latent_down_factor=8, lq_latent_unpatchify_factor=1,
            lq_replicate_padding=False, lq_scalar_gate=False, has_pit_head=False, rope_base_h=64, rope_base_w=64)


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = {"float32": torch.float32, "bfloat16": torch.bfloat16}[sys.argv[2] if len(sys.argv) > 2 else "float32"]
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch.set_num_threads(threads)
    with torch.device("meta"):
        model = pf.PixelDiT(FULL)
    model = model.to_empty(device="cpu").to(dtype).eval()
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for name, p in model.named_parameters():
            a = (3.0 / p[0].numel()) ** 0.5 if p.ndim >= 2 else 0.05
            p.copy_(((torch.rand(p.shape, generator=gen) * 2 - 1) * a).to(dtype))
    params = sum(p.numel() for p in model.parameters())
    x = torch.randn(1, 3, 1024, 1024, dtype=dtype)
    ctx = torch.randn(1, 300, 2304, dtype=dtype)
    lq = torch.randn(1, 16, 128, 128, dtype=dtype)
    t = torch.tensor([0.5], dtype=dtype)
    sigma = torch.zeros(1, dtype=dtype)
    pixel = {"s": 0.0}
    clock = time.perf_counter
    for block in model.pixel_blocks:
        block.register_forward_pre_hook(lambda m, a: pixel.__setitem__("start", clock()))
        block.register_forward_hook(lambda m, a, o: pixel.__setitem__("s", pixel["s"] + clock() - pixel["start"]))
    best = None
    with torch.inference_mode():
        model(x, t, ctx, lq, sigma)  # warm-up
        for _ in range(repeats):
            pixel["s"] = 0.0
            s = clock()
            model(x, t, ctx, lq, sigma)
            total = clock() - s
            if best is None or total < best[0]:
                best = (total, pixel["s"])
    total, pix = best
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} PiD (the fixture's modules), {params / 1e9:.3f} B parameters, 1024 x 1024 + "
          f"300 tokens, {str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over "
          f"{repeats}; pixel blocks {100 * pix / total:.1f} %; peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
