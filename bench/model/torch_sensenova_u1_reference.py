#!/usr/bin/env python3
"""The work of bench_sensenova_u1 in PyTorch, on the torch module of the SenseNova U1.5 fixtures
(tools/fixtures/make_sensenova_fixtures.py, written from the network's description) at the published
widths (4096, 32/8 heads of 128, MLP 12288, vision 1024, patch 16, merge 2) cut to 4 layers, a
4096-row token table, one pass per process:
  prefix      the understanding pass over 300 prompt tokens (causal), keeping every layer's keys
              and values
  generation  the generation pass of 1024 image tokens against 300 cached prompt keys and values
  step        one step of a 1024 x 1024 image against them (vision, embedders, generation pass,
              pixel decoder, output scaling)
Only the weights the pass reads are made (the cached keys and values are random: the timing does
not depend on them). Random weights (uniform with fan-in scaling), one dtype per process (float32
or bfloat16) at a given thread count, scaled-dot-product attention. Prints the best call, the
layers' share (forward timing per layer) and the process's peak resident size.

  python bench/model/torch_sensenova_u1_reference.py [threads (default 4)] [dtype float32|bfloat16]
      [pass prefix|generation|step (default step)] [repeats (default 1)]
"""
import math
import os
import resource
import sys
import time

import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fixtures"))
import make_sensenova_fixtures as sn  # noqa: E402

SMALL = os.environ.get("TAVRIN_BENCH_SMALL") == "1"  # one layer, 256 x 256, 20 tokens: a check, not a figure
LAYERS, SIDE, PROMPT = (1, 256, 20) if SMALL else (4, 1024, 300)
CONFIG = dict(sn.CONFIG, hidden=4096, heads=32, kv_heads=8, mlp=12288, layers=LAYERS, vocab=4096, vision=1024)


def make(dtype, which):
    gen = torch.Generator().manual_seed(0)
    W = {}
    for name, shape in sn.weight_shapes(CONFIG).items():
        twin = "_mot_gen" in name or ".norm_mot_gen" in name
        layer = ".layers." in name
        if which == "prefix" and (twin or name.startswith("fm_modules.")):
            continue
        if which != "prefix" and ((layer and not twin) or name.endswith("embed_tokens.weight")):
            continue
        if which == "generation" and name.startswith("fm_modules."):
            continue
        if len(shape) >= 2:
            a = (3.0 / math.prod(shape[1:])) ** 0.5
            W[name] = ((torch.rand(shape, generator=gen) * 2 - 1) * a).to(dtype)
        elif name.endswith("bias"):
            W[name] = ((torch.rand(shape, generator=gen) * 2 - 1) * 0.05).to(dtype)
        else:
            W[name] = torch.ones(shape, dtype=dtype)
    return W


def generation(W, c, x, prefix_kv, grid_w, spent):
    """Image tokens [1, n, H] through the twins against per-layer prompt (k, v) [1, kv, Lp, 128]."""
    n, Lp = x.shape[1], prefix_kv[0][0].shape[2]
    idx = torch.arange(n)
    pos = (torch.full((n,), Lp), idx // grid_w, idx % grid_w)
    group = c["heads"] // c["kv_heads"]
    for i in range(c["layers"]):
        start = time.perf_counter()
        p = f"language_model.model.layers.{i}."
        h = sn.rms_norm(x, W[p + "input_layernorm_mot_gen.weight"], c["eps"])
        q, k, v = sn.layer_qkv(W, c, i, h, pos, "_mot_gen")
        k = torch.cat([prefix_kv[i][0], k], 2).repeat_interleave(group, dim=1)
        v = torch.cat([prefix_kv[i][1], v], 2).repeat_interleave(group, dim=1)
        a = F.scaled_dot_product_attention(q, k, v).transpose(1, 2).reshape(1, n, -1)
        r = x + sn.linear(W, p + "self_attn.o_proj_mot_gen", a)
        x = r + sn.mlp(W, p + "mlp_mot_gen", sn.rms_norm(r, W[p + "post_attention_layernorm_mot_gen.weight"], c["eps"]))
        spent["layers"] += time.perf_counter() - start
    return sn.rms_norm(x, W["language_model.model.norm_mot_gen.weight"], c["eps"])


def prefix(W, c, ids, spent):
    """The prompt through the plain weights, causal; returns every layer's (k, v)."""
    L = ids.shape[0]
    x = sn.embed_ids(W, ids)
    pos = (torch.arange(L), torch.zeros(L, dtype=torch.long), torch.zeros(L, dtype=torch.long))
    group = c["heads"] // c["kv_heads"]
    kv = []
    for i in range(c["layers"]):
        start = time.perf_counter()
        p = f"language_model.model.layers.{i}."
        h = sn.rms_norm(x, W[p + "input_layernorm.weight"], c["eps"])
        q, k, v = sn.layer_qkv(W, c, i, h, pos, "")
        kv.append((k, v))
        a = F.scaled_dot_product_attention(q, k.repeat_interleave(group, dim=1), v.repeat_interleave(group, dim=1),
                                           is_causal=True).transpose(1, 2).reshape(1, L, -1)
        r = x + sn.linear(W, p + "self_attn.o_proj", a)
        x = r + sn.mlp(W, p + "mlp", sn.rms_norm(r, W[p + "post_attention_layernorm.weight"], c["eps"]))
        spent["layers"] += time.perf_counter() - start
    return kv


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    which = sys.argv[3] if len(sys.argv) > 3 else "step"
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    torch.set_num_threads(threads)
    c = CONFIG
    W = make(dtype, which)
    g = SIDE // 32
    ids = torch.tensor([(i * 37 + 11) % c["vocab"] for i in range(PROMPT)])
    gen = torch.Generator().manual_seed(1)
    kv = [(torch.rand(1, c["kv_heads"], PROMPT, 128, generator=gen).to(dtype),
           torch.rand(1, c["kv_heads"], PROMPT, 128, generator=gen).to(dtype)) for _ in range(c["layers"])]
    tokens = (torch.rand(1, g * g, c["hidden"], generator=gen) * 2 - 1).to(dtype)
    x = (torch.rand(1, 3, SIDE, SIDE, generator=gen) * 2 - 1).to(dtype)
    t = torch.tensor([0.5])
    spent = {"layers": 0.0}

    def call():
        if which == "prefix":
            return prefix(W, c, ids, spent)
        if which == "generation":
            return generation(W, c, tokens, kv, g, spent)
        img = sn.vision_tokens(W, c, x) + sn.timestep_embed(W, c, "fm_modules.timestep_embedder", t)[:, None]
        v = torch.tensor([min(math.sqrt(g * g / 64.0), 16.0) / 16.0])
        img = img + sn.timestep_embed(W, c, "fm_modules.noise_scale_embedder", v).to(dtype)[:, None]
        y = generation(W, c, img, kv, g, spent).transpose(1, 2).reshape(1, c["hidden"], g, g)
        return (sn.pixel_decoder(W, y) - x) / 0.5

    best, layers = None, 0.0
    with torch.inference_mode():
        call()  # warm-up
        for _ in range(repeats):
            spent["layers"] = 0.0
            s = time.perf_counter()
            call()
            e = time.perf_counter() - s
            if best is None or e < best:
                best, layers = e, spent["layers"]
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"== PyTorch {str(dtype).replace('torch.', '')} {which}: {best * 1000:.0f} ms (best of {repeats}); "
          f"per layer {layers * 1000 / c['layers']:.0f} ms; threads {threads}; peak RSS {rss:.0f} MiB")



if __name__ == "__main__":
    main()
