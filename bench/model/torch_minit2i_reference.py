"""The work of bench_minit2i in PyTorch: one call of the MiniT2I torch module of
tools/fixtures/make_minit2i_fixtures.py (written from the network's description; no published
implementation exists) at the 1248-wide variant (24 heads of 52, text features 4096 wide) truncated
to 4 double blocks (2 text preamble blocks), over a 1024 x 1024 RGB image (patch 16, 4096 image
tokens) and 256 text positions (200 kept by the mask), random weights (uniform with fan-in scaling),
in one dtype per process (float32 or bfloat16) at a given thread count. The double blocks are timed
through forward hooks. Prints the best call and the process's peak resident size.

  python bench/model/torch_minit2i_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)] [side (default 1024)]
"""
import os
import resource
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fixtures"))
import make_minit2i_fixtures as fx  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_call_in_modules  # noqa: E402
from torch_weights import fill_uniform_fan_in  # noqa: E402

BLOCKS = 4
CFG = dict(patch=16, in_channels=3, context_in_dim=4096, hidden=1248, cond_dim=1248, double_blocks=BLOCKS,
           txt_blocks=2, heads=24, head_dim=52, mlp_ratio=2.6667, bottleneck=128)


def make_model(dtype):
    model = fx.Net(CFG).eval()
    fill_uniform_fan_in(model)
    return model.to(dtype)


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    side = int(sys.argv[4]) if len(sys.argv) > 4 else 1024
    torch.set_num_threads(threads)
    model = make_model(dtype)
    x = torch.randn(1, 3, side, side, dtype=dtype)
    context = torch.randn(1, 256, 4096, dtype=dtype)
    mask = torch.tensor([1.0] * 200 + [0.0] * 56, dtype=dtype)
    with torch.inference_mode():
        total, blocks = best_call_in_modules(lambda: model(x, context, mask), model.double_blocks, repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    tokens = (side // 16) ** 2
    print(f"torch {torch.__version__} MiniT2I module (1248 wide, {BLOCKS} double blocks), {tokens} + 256 tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over {repeats}; "
          f"double block {blocks / BLOCKS * 1000:.0f} ms, rest {(total - blocks) * 1000:.0f} ms; "
          f"peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
