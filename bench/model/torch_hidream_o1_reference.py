#!/usr/bin/env python3
"""The work of bench_hidream_o1 in PyTorch: one HiDream-O1 denoising call at the published widths
(transformers' Qwen3VLTextModel: width 4096, 32/8 heads of 128, MLP 12288, interleaved M-RoPE) cut
to 4 layers, with the patch layers in torch (timestep embedder 256 -> 4096 -> 4096, bottleneck
3072 -> 1024 -> 4096, final 4096 -> 3072), over a 1024 x 1024 image (1024 pixel tokens) after a
100-token prompt: the same sequence, positions (text 0..99, the image at 4096 + row / column) and
mask (causal text rows, full timestep and image rows) as the C++ benchmark, a 4096-row token table.
Random weights (uniform with fan-in scaling), one dtype per process (float32 or bfloat16) at a given
thread count, scaled-dot-product attention. The layers are timed through forward hooks. Prints the
best call and the process's peak resident size.

  python bench/model/torch_hidream_o1_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import math
import os
import resource
import sys
import time

import torch
from transformers.models.qwen3_vl.configuration_qwen3_vl import Qwen3VLTextConfig
from transformers.models.qwen3_vl.modeling_qwen3_vl import Qwen3VLTextModel

SMALL = os.environ.get("TAVRIN_BENCH_SMALL") == "1"  # one layer, 256 x 256, 20 tokens: a check, not a figure
LAYERS, WIDTH, TABLE, SIDE, PROMPT, PATCH = (1, 4096, 4096, 256, 20, 32) if SMALL else (4, 4096, 4096, 1024, 100, 32)


def make(dtype):
    config = Qwen3VLTextConfig(vocab_size=TABLE, hidden_size=WIDTH, intermediate_size=12288,
                               num_hidden_layers=LAYERS, num_attention_heads=32, num_key_value_heads=8, head_dim=128,
                               max_position_embeddings=262144, rms_norm_eps=1e-6,
                               rope_parameters={"rope_type": "default", "rope_theta": 5e6,
                                                "mrope_section": [24, 20, 20], "mrope_interleaved": True})
    config._attn_implementation = "sdpa"
    with torch.device("meta"):
        lm = Qwen3VLTextModel(config)
        heads = torch.nn.ModuleDict({
            "t1": torch.nn.Linear(256, WIDTH), "t2": torch.nn.Linear(WIDTH, WIDTH),
            "p1": torch.nn.Linear(3 * PATCH * PATCH, WIDTH // 4, bias=False), "p2": torch.nn.Linear(WIDTH // 4, WIDTH),
            "final": torch.nn.Linear(WIDTH, 3 * PATCH * PATCH)})
    lm = lm.to_empty(device="cpu").to(dtype).eval()
    heads = heads.to_empty(device="cpu").to(dtype).eval()
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for module in (lm, heads):
            for name, p in module.named_parameters():
                if p.ndim >= 2:
                    a = (3.0 / p[0].numel()) ** 0.5
                    p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * a)
                elif name.endswith("weight"):
                    p.fill_(1.0)
                else:
                    p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * 0.05)
        # The rotary frequencies are a buffer made on the meta device: make them again.
        rot = lm.rotary_emb
        inv = 1.0 / (5e6 ** (torch.arange(0, 128, 2, dtype=torch.float) / 128))
        rot.inv_freq = inv
        rot.original_inv_freq = inv
    return lm, heads


def timestep_embedding(t, dim=256):
    half = dim // 2
    freqs = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float32) / half)
    args = (t * 1000.0)[:, None] * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], dim=-1)


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch.set_num_threads(threads)
    lm, heads = make(dtype)
    g = SIDE // PATCH
    n = PROMPT + g * g
    ids = torch.tensor([(i * 37 + 11) % TABLE for i in range(PROMPT)])
    rows = torch.arange(g).repeat_interleave(g)
    cols = torch.arange(g).repeat(g)
    text = torch.arange(PROMPT)
    pos = torch.stack([torch.cat([text, torch.full((g * g,), 4096)]), torch.cat([text, 4096 + rows]),
                       torch.cat([text, 4096 + cols])]).view(3, 1, n)
    mask = torch.zeros(n, n, dtype=dtype)
    mask[:PROMPT - 1] = torch.triu(torch.full((n, n), float("-inf"), dtype=dtype), 1)[:PROMPT - 1]
    mask = mask[None, None]
    x = torch.rand(1, 3, SIDE, SIDE, dtype=dtype) * 2 - 1
    t = torch.tensor([0.5])
    clock = time.perf_counter
    spent = {"layers": 0.0}
    starts = {}

    def pre(module, args, kwargs=None):
        starts[id(module)] = clock()

    def post(module, args, out):
        spent["layers"] += clock() - starts.pop(id(module))

    for layer in lm.layers:
        layer.register_forward_pre_hook(pre)
        layer.register_forward_hook(post)

    def call():
        h = lm.embed_tokens(ids)
        e = heads["t2"](torch.nn.functional.silu(heads["t1"](timestep_embedding(t).to(dtype))))
        tokens = x.reshape(3, g, PATCH, g, PATCH).permute(1, 3, 0, 2, 4).reshape(g * g, 3 * PATCH * PATCH)
        seq = torch.cat([h[:PROMPT - 1], e, heads["p2"](heads["p1"](tokens))])[None]
        cos, sin = lm.rotary_emb(seq, pos)
        for layer in lm.layers:
            out = layer(seq, position_embeddings=(cos, sin), attention_mask=mask)
            seq = out[0] if isinstance(out, tuple) else out
        out = heads["final"](lm.norm(seq))[0, PROMPT:]
        x_hat = out.reshape(g, g, 3, PATCH, PATCH).permute(2, 0, 3, 1, 4).reshape(1, 3, SIDE, SIDE)
        return (x - x_hat) / 0.5

    best = None
    with torch.inference_mode():
        call()  # warm-up
        for _ in range(repeats):
            spent["layers"] = 0.0
            s = clock()
            call()
            total = clock() - s
            if best is None or total < best[0]:
                best = (total, spent["layers"])
    total, layers = best
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} HiDream-O1 (Qwen3VLTextModel, {LAYERS} layers of width {WIDTH}), "
          f"{PROMPT} + {g * g} tokens, {str(dtype).split('.')[-1]}, threads {threads}: best call "
          f"{total * 1000:.0f} ms over {repeats}; layer {layers / LAYERS * 1000:.0f} ms, embedders + final "
          f"{(total - layers) * 1000:.0f} ms; peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
