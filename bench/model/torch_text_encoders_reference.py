#!/usr/bin/env python3
"""Times the work of bench_text_encoders in PyTorch on the CPU: one 77-token window through
transformers' CLIPTextModel at the published ViT-L/14 size (random weights), in F32 (PyTorch's CPU
path for this model) and in BF16.

Run: python3 bench/model/torch_text_encoders_reference.py [threads] [repeats]   (default 4, 20)
"""

import os
import sys

import torch
from transformers import CLIPTextConfig, CLIPTextModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402


@torch.inference_mode()
def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    config = CLIPTextConfig(vocab_size=49408, hidden_size=768, intermediate_size=3072, num_attention_heads=12,
                            num_hidden_layers=12, max_position_embeddings=77, hidden_act="quick_gelu")
    model = CLIPTextModel(config).eval()
    ids = torch.full((1, 77), 49407, dtype=torch.int64)
    ids[0, 0] = 49406
    ids[0, 1:20] = torch.arange(1, 20) * 37 + 1000
    import transformers
    print(f"torch {torch.__version__}, transformers {transformers.__version__}, CPU, threads {threads}")
    for name, dtype in (("f32", torch.float32), ("bf16", torch.bfloat16)):
        m = model.to(dtype)
        ms = best_ms(lambda: m(input_ids=ids).last_hidden_state, repeats)
        print(f"CLIPTextModel ViT-L/14, 77 tokens, {name}: {ms:.2f} ms (best of {repeats})")


if __name__ == "__main__":
    main()
