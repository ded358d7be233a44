#!/usr/bin/env python3
"""Times the work of bench_wav2vec2 in PyTorch on the CPU: 10 s of 16 kHz audio through
transformers' Wav2Vec2Model at the large size (1024 wide, 24 layers of 16 heads, feed-forward 4096,
layer-normed convolutions with biases, pre-norm layers; random weights) in float32, all hidden
states (output_hidden_states=True), with the feed-forward's GELU in the tanh form as the encoder
here computes it. Prints the best time of the repeats and the process's peak resident memory.

Run: python3 bench/model/torch_wav2vec2_reference.py [threads] [repeats]   (default 4, 3)
"""

import math
import os
import resource
import sys

import torch
from transformers import Wav2Vec2Config, Wav2Vec2Model

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402


@torch.inference_mode()
def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    config = Wav2Vec2Config(hidden_size=1024, num_hidden_layers=24, num_attention_heads=16, intermediate_size=4096,
                            feat_extract_norm="layer", conv_bias=True, do_stable_layer_norm=True,
                            hidden_act="gelu_pytorch_tanh")
    model = Wav2Vec2Model(config).eval()
    t = torch.arange(160000, dtype=torch.float64) / 16000.0
    wave = ((0.5 + 0.5 * torch.sin(6.0 * t)) * (0.3 * torch.sin(1382.3 * t) + 0.1 * torch.sin(8168.1 * t)))
    wave = ((wave - wave.mean()) / math.sqrt(wave.var(unbiased=False).item() + 1e-7)).float()[None]
    import transformers
    print(f"torch {torch.__version__}, transformers {transformers.__version__}, CPU, threads {threads}")
    ms = best_ms(lambda: model(wave, output_hidden_states=True).hidden_states, repeats)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"Wav2Vec2Model large, 10 s, f32, all hidden states: {ms:.1f} ms (best of {repeats}), "
          f"peak RSS {rss:.0f} MiB")


if __name__ == "__main__":
    main()
