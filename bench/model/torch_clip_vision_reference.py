#!/usr/bin/env python3
"""Times the work of bench_clip_vision in PyTorch on the CPU: one 224 x 224 image through
transformers' CLIPVisionModelWithProjection at the ViT-H/14 size of the IP-Adapter image encoder
(1280 wide, 32 layers, 16 heads, MLP 5120, GELU, projection 1024; random weights), in F32 (PyTorch's
CPU path for this model) and in BF16: the pooled projection and the hidden states of the
next-to-last layer.

Run: python3 bench/model/torch_clip_vision_reference.py [threads] [repeats]   (default 4, 10)
"""

import os
import sys

import torch
from transformers import CLIPVisionConfig, CLIPVisionModelWithProjection

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402


@torch.inference_mode()
def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    config = CLIPVisionConfig(hidden_size=1280, intermediate_size=5120, num_attention_heads=16, num_hidden_layers=32,
                              patch_size=14, image_size=224, projection_dim=1024, hidden_act="gelu",
                              layer_norm_eps=1e-5)
    model = CLIPVisionModelWithProjection(config).eval()
    idx = torch.arange(3 * 224 * 224, dtype=torch.float32)
    pixels = (1.5 * torch.sin(0.001 * idx)).reshape(1, 3, 224, 224)
    import transformers
    print(f"torch {torch.__version__}, transformers {transformers.__version__}, CPU, threads {threads}")
    for name, dtype in (("f32", torch.float32), ("bf16", torch.bfloat16)):
        m = model.to(dtype)
        x = pixels.to(dtype)
        ms = best_ms(lambda: m(pixel_values=x).image_embeds, repeats)
        print(f"CLIPVisionModelWithProjection ViT-H/14, 224x224, {name}, pooled: {ms:.1f} ms (best of {repeats})")
        # transformers runs every layer even when only the next-to-last one is read.
        ms = best_ms(lambda: m(pixel_values=x, output_hidden_states=True).hidden_states[-2], repeats)
        print(f"CLIPVisionModelWithProjection ViT-H/14, 224x224, {name}, hidden states -2: {ms:.1f} ms "
              f"(best of {repeats})")


if __name__ == "__main__":
    main()
