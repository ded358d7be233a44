#!/usr/bin/env python3
"""Times the work of bench_text_encoders' LLMEncode in PyTorch on the CPU: a 256-token prompt
through transformers' Qwen2.5-VL text model at the 7B width (3584, MLP 18944, 28/4 heads), cut to
4 layers, token table of 4096 rows, random weights, in F32 and BF16 (the F32 model holds about
3.8 GB). --small uses the benchmark's small shape (width 512, 2 layers, 64 tokens).

Run: python3 bench/model/torch_llm_reference.py [threads] [repeats] [--small]   (default 4, 10)
"""

import os
import sys

import torch
from transformers.models.qwen2_5_vl.configuration_qwen2_5_vl import Qwen2_5_VLTextConfig
from transformers.models.qwen2_5_vl.modeling_qwen2_5_vl import Qwen2_5_VLTextModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402


@torch.inference_mode()
def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    small = "--small" in sys.argv
    threads = int(args[0]) if len(args) > 0 else 4
    repeats = int(args[1]) if len(args) > 1 else 10
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    if small:
        shape = dict(hidden_size=512, intermediate_size=1024, num_attention_heads=4, num_key_value_heads=2,
                     num_hidden_layers=2, vocab_size=1024)
        tokens = 64
    else:
        shape = dict(hidden_size=3584, intermediate_size=18944, num_attention_heads=28, num_key_value_heads=4,
                     num_hidden_layers=4, vocab_size=4096)
        tokens = 256
    config = Qwen2_5_VLTextConfig(**shape, max_position_embeddings=128000, rope_parameters={
        "rope_type": "default", "rope_theta": 1e6, "mrope_section": [16, 24, 24]})
    ids = (torch.arange(tokens) * 37 + 11) % shape["vocab_size"]
    ids = ids[None, :]
    import transformers
    print(f"torch {torch.__version__}, transformers {transformers.__version__}, CPU, threads {threads}, "
          f"{'small' if small else 'Qwen2.5-7B x 4 layers'}, {tokens} tokens")
    for name, dtype in (("f32", torch.float32), ("bf16", torch.bfloat16)):
        model = Qwen2_5_VLTextModel(config).to(dtype).eval()
        ms = best_ms(lambda: model(input_ids=ids), repeats)
        print(f"LLMEncode {name}: best {ms:.2f} ms")
        del model


if __name__ == "__main__":
    main()
