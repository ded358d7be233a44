#!/usr/bin/env python3
"""The work of bench_moss_image in PyTorch: one call of the fixture's MOSS-Image torch module
(tools/fixtures/make_moss_image_fixtures.py, written from the network's description) at the
published width (3072, 24 heads of 128, feed-forward 8192, text width 4096, 256 time features)
truncated to 4 layers, over a 64 x 64 latent of 128 channels (4096 image tokens) and 256 text
tokens, random weights (uniform with fan-in scaling), in one dtype per process (float32 or
bfloat16) at a given thread count. With a reference (mode "first") the reference stream is computed
in the call; mode "cached" passes the keys and values computed once before the timed calls, as the
network's cache does. The layers are timed through forward hooks. Prints the best call and the
process's peak resident size. TAVRIN_BENCH_MOSS_SIDE and TAVRIN_BENCH_MOSS_LAYERS shrink the call.

  python bench/model/torch_moss_image_reference.py [threads (4)] [dtype float32|bfloat16] [repeats (1)] [mode none|first|cached]
"""
import os
import resource
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fixtures"))
import make_moss_image_fixtures as moss  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from timing import best_call_in_modules  # noqa: E402
from torch_weights import fill_uniform_fan_in  # noqa: E402

SIDE = int(os.environ.get("TAVRIN_BENCH_MOSS_SIDE", "64"))
LAYERS = int(os.environ.get("TAVRIN_BENCH_MOSS_LAYERS", "4"))
SIZES = dict(dim=3072, ffn_dim=8192, text_dim=4096, channels=128, head_dim=128, time_freq_dim=256)


def make_model(dtype):
    with torch.device("meta"):
        model = moss.MossImage(SIZES, LAYERS).to(dtype)
    model = model.to_empty(device="cpu").eval()
    fill_uniform_fan_in(model)
    return model


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    mode = sys.argv[4] if len(sys.argv) > 4 else "none"
    torch.set_num_threads(threads)
    torch.set_default_dtype(dtype)
    model = make_model(dtype)
    x = torch.randn(1, 128, SIDE, SIDE, dtype=dtype)
    text = torch.randn(1, 256, 4096, dtype=dtype)
    refs = [torch.randn(1, 128, SIDE, SIDE, dtype=dtype)] if mode != "none" else []
    # The joint layers' work runs through their projections: time those of every layer.
    leaves = [sub for layer in model.layers
              for m in (layer.proj, layer.norm1, layer.norm2, layer.q_norm, layer.k_norm)
              for sub in m.modules() if len(list(sub.children())) == 0]
    with torch.inference_mode():
        ref_kv = model.reference_kv(refs) if mode == "cached" else None
        total, layers = best_call_in_modules(lambda: model(x, text, 750.0, refs, ref_kv=ref_kv), leaves, repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} MOSS-Image module (published width, {LAYERS} layers), {SIDE} x {SIDE} latent "
          f"+ 256 text tokens, reference {mode}, {str(dtype).split('.')[-1]}, threads {threads}: best call "
          f"{total * 1000:.0f} ms over {repeats}; joint-layer projections and norms {layers * 1000:.0f} ms; "
          f"peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
