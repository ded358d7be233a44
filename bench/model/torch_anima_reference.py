#!/usr/bin/env python3
"""The work of bench_anima in PyTorch: one call of the Anima network at its published widths
(diffusers' CosmosTransformer3DModel with 16 heads of 128, text width 1024, adaLN LoRA 256, MLP ratio
4, patch (1, 2, 2), rope_scale (1, 4, 4), the padding-mask channel, no extra position embedding, cut
to 4 of its 28 blocks, and AnimaTextConditioner, 1024 wide with 6 blocks over 32128 rows), composed
as the network composes them: the adapter reads 256 language-model tokens with 512 target ids, its
rows are scaled by the prompt weights (and would be padded or cut to 512), then the transformer
denoises a 128 x 128 latent (4096 image tokens). Random weights (uniform with fan-in scaling), one
dtype per process (float32 or bfloat16) at a given thread count. The transformer blocks are timed
through forward hooks and the call is extrapolated to the published 28 blocks. Prints the best call
and the process's peak resident size.

  python bench/model/torch_anima_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import os
import resource
import sys
import time

import torch
from diffusers import AnimaTextConditioner, CosmosTransformer3DModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from torch_weights import fill_uniform_fan_in  # noqa: E402

BLOCKS, FULL_BLOCKS, TARGETS, SOURCE, SIDE = 4, 28, 512, 256, 128


def randomise(model):
    fill_uniform_fan_in(model)
    return model.eval()


def make_models(dtype):
    with torch.device("meta"):
        tr = CosmosTransformer3DModel(
            in_channels=16, out_channels=16, num_attention_heads=16, attention_head_dim=128, num_layers=BLOCKS,
            mlp_ratio=4.0, text_embed_dim=1024, adaln_lora_dim=256, patch_size=(1, 2, 2), rope_scale=(1.0, 4.0, 4.0),
            concat_padding_mask=True, extra_pos_embed_type=None).to(dtype)
        ad = AnimaTextConditioner(min_sequence_length=512).to(dtype)
    tr = randomise(tr.to_empty(device="cpu"))
    ad = randomise(ad.to_empty(device="cpu"))
    return tr, ad


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch.set_num_threads(threads)
    tr, ad = make_models(dtype)
    x = torch.randn(1, 16, 1, SIDE, SIDE, dtype=dtype)
    mask = torch.zeros(1, 1, SIDE, SIDE, dtype=dtype)
    source = torch.randn(1, SOURCE, 1024, dtype=dtype)
    ids = (torch.arange(TARGETS) * 7919 % 32128).unsqueeze(0)
    weights = torch.where(torch.arange(TARGETS) % 5 == 0, 1.5, 1.0).to(dtype).view(1, -1, 1)
    t = torch.tensor([0.75], dtype=dtype)
    clock = time.perf_counter
    spent = {"blocks": 0.0, "adapter": 0.0}
    starts = {}

    def pre(module, args):
        starts[id(module)] = clock()

    def post(module, args, out):
        spent["blocks"] += clock() - starts.pop(id(module))

    for b in tr.transformer_blocks:
        b.register_forward_pre_hook(pre)
        b.register_forward_hook(post)

    def call():
        s = clock()
        c = ad(source, ids) * weights
        spent["adapter"] += clock() - s
        return tr(hidden_states=x, timestep=t, encoder_hidden_states=c, padding_mask=mask, return_dict=False)[0]

    best = None
    with torch.inference_mode():
        call()  # warm-up
        for _ in range(repeats):
            spent.update(blocks=0.0, adapter=0.0)
            s = clock()
            call()
            total = clock() - s
            if best is None or total < best[0]:
                best = (total, dict(spent))
    total, parts = best
    block = parts["blocks"] / BLOCKS
    rest = total - parts["blocks"]
    full = rest + FULL_BLOCKS * block
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} CosmosTransformer3DModel({BLOCKS} blocks) + AnimaTextConditioner, "
          f"{SIDE * SIDE // 4} image tokens, {TARGETS} targets over {SOURCE} source tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over {repeats}; block "
          f"{block * 1000:.0f} ms, adapter {parts['adapter'] * 1000:.0f} ms, rest {(rest - parts['adapter']) * 1000:.0f} "
          f"ms; the 28-block call extrapolated: {full:.1f} s; peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
