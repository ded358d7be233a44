#!/usr/bin/env python3
"""The peer of bench_text_encoders' LLaDAImageEncode: LLaDA-Image's conditioning of an edit, stage by
stage, on the torch modules of the fixture script (tools/fixtures/make_llada_image_fixtures.py: the
query former on torch.nn.MultiheadAttention, the text projection, SigVQ) at the published sizes,
and a LLaDA2 language model at full width (2048, 16/4 heads of 128, half of each head rotated, a
dense first layer, then transformers' BailingHybridMoE with 256 experts of 512, 8 per token in 8
groups of which 4 are kept, one shared expert) cut to 4 layers with a 4096-row token table, in
PyTorch float32 with random weights made here (nothing is read or written). A 77-token prompt
(the query former over its embeddings, the language model over the prompt and 256 query rows
under the placeholder mask, the projection) and one 1024 x 768 reference (bilinear to 512 x 384,
-1..1, 768 SigVQ tokens).

The text stages and SigVQ are built and timed one after the other (the text side is freed before
SigVQ is built), so the process holds one of them at a time: about 11 GB at its peak for the text
side at full size, 5 GB for SigVQ. Prints each stage's best time over the repeats and the
process's peak resident size. --small (or TAVRIN_BENCH_SMALL=1) keeps the widths but cuts the
experts to 16, the projection to 2 blocks and SigVQ to 2 blocks, as the C++ benchmark does.

  python bench/model/torch_llada_image_te_reference.py [threads (default 4)] [repeats (default 3)] [--small]
"""
import gc
import os
import resource
import sys
import time

import torch
import torch.nn.functional as F
from transformers.models.bailing_hybrid.configuration_bailing_hybrid import BailingHybridConfig
from transformers.models.bailing_hybrid.modeling_bailing_hybrid import BailingHybridMLP, BailingHybridMoE

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fixtures"))
import make_llada_image_fixtures as li  # noqa: E402

VOCAB, PROMPT, WIDTH, HEIGHT, LAYERS = 4096, 77, 1024, 768, 4


def configure(small):
    li.QF.update(num_queries=256, hidden_size=2048, num_layers=1, num_heads=16, intermediate_size=8192)
    li.TP.update(hidden_size=2048, intermediate_size=8960, num_layers=2 if small else 6, num_heads=32,
                 output_size=2560)
    li.SQ.update(image_size=2048, patch_size=16, num_channels=3, hidden_size=1536, intermediate_size=6144,
                 num_layers=2 if small else 40, num_heads=16, codebook_size=16384, code_dim=2048, prior_dim=4096)
    return 16 if small else 256


class LLaDA2(li.TinyLLaDA2):
    """The fixture's LLaDA2 forward (hand-written attention, transformers' expert layers) at full
    width with random weights."""
    H, HD, NH, NKV, ROT, BASE = 2048, 128, 16, 4, 64, 600000.0

    def __init__(self, experts):
        gen = torch.Generator().manual_seed(0)

        def r(*shape):
            return (torch.rand(*shape, generator=gen) * 2 - 1) * (3.0 / shape[-1]) ** 0.5

        H, HD, NH, NKV = self.H, self.HD, self.NH, self.NKV
        cfg = BailingHybridConfig(hidden_size=H, intermediate_size=5120, moe_intermediate_size=512,
                                  num_local_experts=experts, num_experts_per_tok=8, n_group=8, topk_group=4,
                                  n_shared_experts=1, routed_scaling_factor=2.5, norm_topk_prob=True,
                                  hidden_act="silu", num_hidden_layers=LAYERS)
        self.table, self.norm = r(VOCAB, H), torch.ones(H)
        self.dense = BailingHybridMLP(cfg, layer_idx=0).eval()
        self.moes = [BailingHybridMoE(cfg, i).eval() for i in range(1, LAYERS)]
        with torch.no_grad():
            for m in [self.dense] + self.moes:
                for _, p in m.named_parameters():
                    p.copy_(r(*p.shape) if p.dim() >= 2 else torch.zeros(p.shape))
                if hasattr(m, "gate"):
                    m.gate.e_score_correction_bias.zero_()
        self.layers = [{"in_norm": torch.ones(H), "post_norm": torch.ones(H), "qkv": r((NH + 2 * NKV) * HD, H),
                        "q_norm": torch.ones(HD), "k_norm": torch.ones(HD), "dense": r(H, NH * HD)}
                       for _ in range(LAYERS)]

    def final_states(self, h, mask):
        for p, mlp in zip(self.layers, [self.dense] + self.moes):
            r = h + self.attention(p, li.rms(h, 1e-6) * p["in_norm"], mask)
            h = r + mlp((li.rms(r, 1e-6) * p["post_norm"])[None])[0]
        return li.rms(h, 1e-6) * self.norm


def best_of(repeats, stages):
    """Runs the stages in order `repeats` times (after one warm-up) and keeps each one's best time."""
    best = [None] * len(stages)
    for rep in range(repeats + 1):
        value = None
        for i, (_, fn) in enumerate(stages):
            start = time.perf_counter()
            value = fn(value)
            t = time.perf_counter() - start
            if rep > 0 and (best[i] is None or t < best[i]):
                best[i] = t
    return best


@torch.inference_mode()
def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    threads = int(args[0]) if args else 4
    repeats = int(args[1]) if len(args) > 1 else 3
    small = "--small" in sys.argv or os.environ.get("TAVRIN_BENCH_SMALL") == "1"
    torch.set_num_threads(threads)
    experts = configure(small)

    # The text side.
    _, query_former = li.make_query_former()
    _, text_projection = li.make_text_projection()
    lm = LLaDA2(experts)
    ids = [(i * 37 + 11) % (VOCAB - 1) for i in range(PROMPT)]
    Q = li.QF["num_queries"]
    full = ids + [VOCAB - 1] * Q
    mask = torch.zeros(PROMPT + Q, PROMPT + Q)
    mask[:PROMPT, PROMPT:] = float("-inf")

    def splice(queries):
        x = lm.table[full].clone()
        x[PROMPT:] = queries
        return x

    text = [("embed", lambda _: lm.table[ids]), ("queryformer", query_former),
            ("llm", lambda q: lm.final_states(splice(q), mask)), ("projection", text_projection)]
    text_best = best_of(repeats, text)
    del query_former, text_projection, lm, text
    gc.collect()

    # The reference through SigVQ.
    sigvq = li.SigVQ()
    reference = (torch.arange(3 * HEIGHT * WIDTH) * 7919 % 1024).float().div(1023.0).view(1, 3, HEIGHT, WIDTH)
    image = [("reference", lambda _: li.halve(reference, WIDTH, HEIGHT)), ("sigvq", lambda x: sigvq(x)[0])]
    image_best = best_of(repeats, image)

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    names = ["embed", "queryformer", "llm", "projection", "reference", "sigvq"]
    times = text_best + image_best
    parts = ", ".join(f"{n} {t * 1000:.1f} ms" for n, t in zip(names, times))
    print(f"torch {torch.__version__} LLaDA-Image conditioning "
          f"({'small: 16 experts, 2 projection and 2 SigVQ blocks' if small else 'published connectors'}, LM "
          f"{LAYERS} layers at full width), {PROMPT} + {Q} positions, a {WIDTH}x{HEIGHT} reference, float32, "
          f"threads {threads}, best of {repeats}: {parts}; total {sum(times) * 1000:.1f} ms; peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main()
