#!/usr/bin/env python3
"""The peer of bench_text_encoders' MingImageEncode: the Ming-Image text encoder of the fixture
script (tools/fixtures/make_ming_image_fixtures.py: transformers' BailingHybridMoE and
BailingHybridMLP with a hand-written attention, then transformers' Qwen2Model as the connector) at
the released widths cut to two backbone layers (a dense one, then 256 experts of 512 in 8 groups)
and two connector layers, a 77-token prompt (335 positions), random weights, PyTorch float32 at a
given thread count. The token table keeps 4096 rows (the query ids at its end). Prints the best
call and the process's peak resident size.

  python bench/model/torch_ming_image_te_reference.py [threads (default 4)] [repeats (default 3)] [--small]
"""
import os
import resource
import sys
import time

import torch
from transformers import Qwen2Config, Qwen2Model
from transformers.models.bailing_hybrid.configuration_bailing_hybrid import BailingHybridConfig
from transformers.models.bailing_hybrid.modeling_bailing_hybrid import BailingHybridMLP, BailingHybridMoE

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fixtures"))
import make_ming_image_fixtures as fx  # noqa: E402


def configure(small):
    fx.VOCAB, fx.HD, fx.K, fx.Q = 4096, 128, 32, 256
    fx.QUERY, fx.START, fx.END = 4093, 4094, 4095
    if small:
        fx.H, fx.NH, fx.NKV, fx.CH, fx.CAPTION, fx.DIFFUSION = 256, 2, 1, 128, 256, 384
        return dict(inter=512, moe_inter=64, experts=16, c_inter=256, c_heads=2, c_kv=1)
    fx.H, fx.NH, fx.NKV, fx.CH, fx.CAPTION, fx.DIFFUSION = 2048, 16, 4, 1536, 2560, 3840
    return dict(inter=5120, moe_inter=512, experts=256, c_inter=8960, c_heads=12, c_kv=2)


def build(s):
    H, HD, NH, NKV = fx.H, fx.HD, fx.NH, fx.NKV
    cfg = BailingHybridConfig(hidden_size=H, intermediate_size=s["inter"], moe_intermediate_size=s["moe_inter"],
                              num_local_experts=s["experts"], num_experts_per_tok=8, n_group=8, topk_group=4,
                              n_shared_experts=1, routed_scaling_factor=2.5, norm_topk_prob=True, hidden_act="silu",
                              num_hidden_layers=2)
    dense, moe, moe_image = BailingHybridMLP(cfg, layer_idx=0), BailingHybridMoE(cfg, 1), BailingHybridMoE(cfg, 1)
    moe_image.experts, moe_image.shared_experts = moe.experts, moe.shared_experts  # one set of experts
    gen = torch.Generator().manual_seed(0)

    def r(*shape):
        return (torch.rand(*shape, generator=gen) * 2 - 1) * (3.0 / shape[-1]) ** 0.5

    w = {"embed": r(fx.VOCAB, H), "norm": torch.ones(H), "queries": r(fx.Q, H),
         "proj_in.w": r(fx.CH, H), "proj_in.b": torch.zeros(fx.CH), "proj_out.w": r(fx.CAPTION, fx.CH),
         "proj_out.b": torch.zeros(fx.CAPTION), "direct_norm": torch.ones(3 * H),
         "direct.w": r(fx.DIFFUSION, 3 * H), "direct.b": torch.zeros(fx.DIFFUSION)}
    for i in range(2):
        w.update({f"{i}.in_norm": torch.ones(H), f"{i}.post_norm": torch.ones(H), f"{i}.qkv": r((NH + 2 * NKV) * HD, H),
                  f"{i}.q_norm": torch.ones(HD), f"{i}.k_norm": torch.ones(HD), f"{i}.dense": r(H, NH * HD)})
    with torch.no_grad():
        for m in (dense, moe, moe_image):
            for name, p in m.named_parameters():
                p.copy_(r(*p.shape) if p.dim() >= 2 else torch.zeros(p.shape))
    qcfg = Qwen2Config(hidden_size=fx.CH, intermediate_size=s["c_inter"], num_hidden_layers=2,
                       num_attention_heads=s["c_heads"], num_key_value_heads=s["c_kv"], vocab_size=16,
                       rope_theta=1e6, rms_norm_eps=1e-6, max_position_embeddings=1024)
    connector = Qwen2Model(qcfg).eval()
    return w, dense.eval(), moe.eval(), moe_image.eval(), connector


@torch.inference_mode()
def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    threads = int(args[0]) if args else 4
    repeats = int(args[1]) if len(args) > 1 else 3
    small = "--small" in sys.argv
    torch.set_num_threads(threads)
    parts = build(configure(small))
    prompt = [(i * 37 + 11) % 4000 for i in range(77)]
    fx.encode(*parts, prompt, diffusion=fx.DIFFUSION)  # warm-up
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        fx.encode(*parts, prompt, diffusion=fx.DIFFUSION)
        t = time.perf_counter() - start
        best = t if best is None or t < best else best
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} Ming-Image text encoder ({'small' if small else 'released widths'}, 2 + 2 "
          f"layers), 77 + 258 positions, float32, threads {threads}: best {best * 1000:.1f} ms over {repeats}; "
          f"peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main()
