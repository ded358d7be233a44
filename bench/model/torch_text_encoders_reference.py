#!/usr/bin/env python3
"""Times the work of bench_text_encoders in PyTorch on the CPU: one 77-token window through
transformers' CLIPTextModel at the published ViT-L/14 size (random weights), in F32 (PyTorch's CPU
path for this model) and in BF16; and, with "ltxav" as the first argument, the LTX audio-video text
path after the Gemma encoder for a 256-token prompt in F32: diffusers' stacking of the 49 hidden
states (as LTX2Pipeline._get_gemma_prompt_embeds stacks them), per_token_rms_norm, the padding
zeroed and LTX2TextConnectors' video_text_proj_in and audio_text_proj_in (the published 188160 ->
4096 and 2048 widths, random weights). The pipeline runs this over all 1024 left-padded positions;
the same on the 256 valid rows alone is timed too.

Run: python3 bench/model/torch_text_encoders_reference.py [ltxav] [threads] [repeats]   (default 4, 20)
"""

import os
import sys

import torch
from transformers import CLIPTextConfig, CLIPTextModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402


@torch.inference_mode()
def ltxav(threads, repeats):
    import math

    import diffusers
    from diffusers import LTX2TextConnectors
    from diffusers.models.condition_embedders.condition_embedder_ltx2 import per_token_rms_norm

    width, states, positions, valid = 3840, 49, 1024, 256
    # The published projections; the connector transformers after them are not part of this work.
    c = LTX2TextConnectors(per_modality_projections=True, proj_bias=True, video_connector_num_layers=0,
                           audio_connector_num_layers=0).eval()
    hidden = [torch.randn(1, positions, width) for _ in range(states)]
    mask = torch.zeros(1, positions, dtype=torch.int64)
    mask[0, positions - valid:] = 1
    video_scale = math.sqrt(c.config.video_hidden_dim / c.config.caption_channels)
    audio_scale = math.sqrt(c.config.audio_hidden_dim / c.config.caption_channels)

    def work(rows):
        stack = torch.stack([h[:, rows] for h in hidden], dim=-1)  # [1, n, width, states]
        norm = per_token_rms_norm(stack).flatten(2, 3)
        norm = torch.where(mask[:, rows].bool().unsqueeze(-1), norm, torch.zeros_like(norm))
        return c.video_text_proj_in(norm * video_scale), c.audio_text_proj_in(norm * audio_scale)

    print(f"torch {torch.__version__}, diffusers {diffusers.__version__}, CPU, threads {threads}")
    for name, rows in (("1024 positions (the pipeline)", slice(None)), ("256 valid rows", slice(positions - valid,
                                                                                                 None))):
        ms = best_ms(lambda: work(rows), repeats)
        print(f"LTXAV text path after the encoder, 256-token prompt, {name}, f32: {ms:.1f} ms (best of {repeats})")


@torch.inference_mode()
def main():
    args = sys.argv[1:]
    run_ltxav = bool(args) and args[0] == "ltxav"
    if run_ltxav:
        args = args[1:]
    threads = int(args[0]) if len(args) > 0 else 4
    repeats = int(args[1]) if len(args) > 1 else 20
    torch.set_num_threads(threads)
    if run_ltxav:
        ltxav(threads, repeats)
        return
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
