#!/usr/bin/env python3
"""The work of bench_iris in PyTorch: the fixture script's torch modules (tools/fixtures/
make_iris_fixtures.py, written from the network's description; no public implementation exists) at
the published width, random weights, in one dtype per process (float32 or bfloat16) at a given
thread count: the text embedder over 300 tokens of 12 x 2560 features under a mask of 200 real
tokens, and one dual-stream and one single-stream trunk block (2560, 20 query and 5 key/value heads
of 128, MLP 6826) over 300 text and 1024 image tokens; or (case "network") the whole network cut to
2 dual and 2 single trunk blocks with the 4 pixel blocks on a 512 x 512 image, called with the
runner's tables (the 1-D text rope then the 32 x 32 grid, the pixel grid, the pixel positions). Prints
the parameter count, the best call of each and the process's peak resident size.

  python bench/model/torch_iris_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 2)]
      [case blocks|network (default blocks)]
"""
import os
import resource
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fixtures"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "models"))
import make_iris_fixtures as irf  # noqa: E402
import make_pid_fixtures as pf  # noqa: E402

TEXT = dict(text_dim=2560, text_layers=12, layer_heads=32, layer_mlp_hidden=3328, hidden_size=2560, num_heads=20,
            mlp_hidden=6826)
TRUNK = dict(hidden_size=2560, num_heads=20, num_kv_heads=5, head_dim=128, mlp_hidden=6826)


def randomised(module, dtype, seed):
    module = module.to(dtype).eval()
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in module.parameters():
            a = (3.0 / p[0].numel()) ** 0.5 if p.ndim >= 2 else 0.05
            p.copy_(((torch.rand(p.shape, generator=gen) * 2 - 1) * a).to(dtype))
    return module


def best(fn, repeats):
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        s = time.perf_counter()
        fn()
        times.append(time.perf_counter() - s)
    return min(times)


NETWORK = dict(TEXT, **TRUNK, text_tokens=300, depth=4, dual_depth=2, patch_size=16, pixel_dim=16,
               pixel_hidden=1280, pixel_heads=10, pixel_depth=4)


def network(threads, dtype, name, repeats):
    side, c = 512, NETWORK
    rows = cols = side // c["patch_size"]
    net = randomised(irf.IrisModel(c), dtype, 2)
    n = sum(p.numel() for p in net.parameters())
    x = torch.rand(1, 3, side, side, dtype=dtype) * 2 - 1
    t = torch.tensor([0.5], dtype=dtype)
    feats = torch.randn(1, 300, 12 * 2560, dtype=dtype)
    real = torch.arange(300) < 200
    mask = torch.where(real[None, :] | torch.eye(300, dtype=torch.bool), 0.0, float("-inf")).to(dtype)
    grid = irf.iris_rope_2d(rows, cols, c["head_dim"])
    pe = torch.cat([pf.as_matrices(pf.rope_1d(300, c["head_dim"], 10000.0)), grid]).to(dtype)
    pixel_pe = irf.iris_rope_2d(rows, cols, c["pixel_hidden"] // c["pixel_heads"]).to(dtype)
    pixel_pos = torch.from_numpy(pf.sincos_pos_embed_2d(side, side, c["pixel_dim"]))[None].to(dtype)
    t_best = best(lambda: net(x, t, feats, mask, pe, pixel_pe, pixel_pos), repeats)
    print(f"torch {torch.__version__} Iris-3B network (2560, 2 dual + 2 single trunk blocks, 4 pixel blocks), "
          f"512 x 512, 300 text tokens, {n / 1e6:.0f} M parameters, {name}, threads {threads}: "
          f"best {t_best * 1000:.0f} ms over {repeats}")


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    case = sys.argv[4] if len(sys.argv) > 4 else "blocks"
    torch.set_num_threads(threads)
    name = str(dtype).split(".")[-1]
    if case == "network":
        with torch.inference_mode():
            network(threads, dtype, name, repeats)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        print(f"peak RSS {peak:.0f} MiB")
        return
    with torch.inference_mode():
        text = randomised(irf.TextEmbedder(TEXT), dtype, 0)
        feats = torch.randn(1, 300, 12 * 2560, dtype=dtype)
        real = torch.arange(300) < 200
        mask = torch.where(real[None, :] | torch.eye(300, dtype=torch.bool), 0.0, float("-inf")).to(dtype)
        n = sum(p.numel() for p in text.parameters())
        t = best(lambda: text(feats, mask), repeats)
        print(f"torch {torch.__version__} Iris text embedder (12 x 2560, 300 tokens), {n / 1e6:.0f} M parameters, "
              f"{name}, threads {threads}: best {t * 1000:.0f} ms over {repeats}")
        del text, feats
        img, txt = torch.randn(1, 1024, 2560, dtype=dtype), torch.randn(1, 300, 2560, dtype=dtype)
        mod_img, mod_txt = torch.randn(1, 1, 6 * 2560, dtype=dtype), torch.randn(1, 1, 6 * 2560, dtype=dtype)
        angles = torch.arange(1324, dtype=torch.float32)[:, None] * torch.logspace(0, -4, 64)[None, :]
        c, s = torch.cos(angles), torch.sin(angles)
        pe = torch.stack([c, -s, s, c], -1).reshape(1324, 64, 2, 2).to(dtype)
        for kind, dual in (("dual-stream", True), ("single-stream", False)):
            block = randomised(irf.TrunkBlock(TRUNK, dual), dtype, 1)
            n = sum(p.numel() for p in block.parameters())
            t = best(lambda: block(img, txt, mod_img, mod_txt, pe), repeats)
            print(f"torch Iris {kind} trunk block (2560, 20/5 heads of 128, MLP 6826), 300 + 1024 tokens, "
                  f"{n / 1e6:.0f} M parameters, {name}, threads {threads}: best {t * 1000:.0f} ms over {repeats}")
            del block
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main()
