#!/usr/bin/env python3
"""The work of bench_wan in PyTorch: one call of diffusers' WanTransformer3DModel over a 320 x 512
video of 5 frames (a 16 x 2 x 40 x 64 latent, 1280 tokens) and 512 text tokens of width 4096, with
random weights (uniform with fan-in scaling), in one dtype per process (float32 or bfloat16), at a
given thread count:
  "1.3b"  the whole Wan2.1-T2V-1.3B configuration (1536 wide, 12 heads, feed-forward 8960, 30 blocks);
  "14b"   the 14B width (5120, 40 heads, feed-forward 13824) cut to 2 blocks, timed block by block and
          extrapolated to 40 blocks.
Prints the best call, the time per block and the process's peak resident size.

  python bench/model/torch_wan_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
                                            [1.3b|14b (default 1.3b)]
"""
import os
import resource
import sys
import time

import torch
from diffusers import WanTransformer3DModel
from diffusers.models.transformers.transformer_wan import WanRotaryPosEmbed

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from torch_weights import fill_uniform_fan_in  # noqa: E402

CONFIGS = {
    "1.3b": dict(num_attention_heads=12, ffn_dim=8960, num_layers=30, full=30),
    "14b": dict(num_attention_heads=40, ffn_dim=13824, num_layers=2, full=40),
}


def make_model(config, dtype):
    with torch.device("meta"):
        model = WanTransformer3DModel(patch_size=(1, 2, 2), num_attention_heads=config["num_attention_heads"],
                                      attention_head_dim=128, in_channels=16, out_channels=16, text_dim=4096,
                                      freq_dim=256, ffn_dim=config["ffn_dim"], num_layers=config["num_layers"],
                                      cross_attn_norm=True, qk_norm="rms_norm_across_heads", eps=1e-6).to(dtype)
    model = model.to_empty(device="cpu").eval()
    fill_uniform_fan_in(model)
    # The rotary tables are buffers computed at construction: made on the meta device, so made again.
    model.rope = WanRotaryPosEmbed(128, (1, 2, 2), 1024)
    # What diffusers keeps in float32 when it loads a model in another dtype.
    for name, module in model.named_modules():
        if any(k in name.split(".") for k in ("time_embedder", "norm1", "norm2", "norm3")):
            module.float()
    for name, p in model.named_parameters():
        if name.endswith("scale_shift_table"):
            p.data = p.data.float()
    return model


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    which = sys.argv[4] if len(sys.argv) > 4 else "1.3b"
    torch.set_num_threads(threads)
    config = CONFIGS[which]
    model = make_model(config, dtype)
    x = torch.randn(1, 16, 2, 40, 64, dtype=dtype)
    ctx = torch.randn(1, 512, 4096, dtype=dtype)
    t = torch.tensor([500.0])
    block_times = []

    def before(module, args):
        block_times.append(-time.perf_counter())

    def after(module, args, out):
        block_times[-1] += time.perf_counter()

    for block in model.blocks:
        block.register_forward_pre_hook(before)
        block.register_forward_hook(after)
    best = None
    with torch.inference_mode():
        model(hidden_states=x, timestep=t, encoder_hidden_states=ctx, return_dict=False)  # warm-up
        for _ in range(repeats):
            block_times.clear()
            s = time.perf_counter()
            model(hidden_states=x, timestep=t, encoder_hidden_states=ctx, return_dict=False)
            total = time.perf_counter() - s
            if best is None or total < best[0]:
                best = (total, list(block_times))
    total, blocks = best
    per_block = sum(blocks) / len(blocks)
    rest = total - sum(blocks)
    full = rest + config["full"] * per_block
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} WanTransformer3DModel {which} ({config['num_layers']} blocks), 1280 + 512 "
          f"tokens, {str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over {repeats}; "
          f"per block {per_block * 1000:.0f} ms, prelude and head {rest * 1000:.0f} ms; a {config['full']}-block "
          f"step: {full:.2f} s; peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
