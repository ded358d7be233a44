#!/usr/bin/env python3
"""Times the work of bench_audio_vae in PyTorch on the CPU, in float32 at one thread count:

  minimax_h3  diffusers' AutoencoderKLMiniMaxH3Audio at the published size (random weights):
              decode of 10 s of stereo audio (400 latent frames, the two channels as a batch of 2,
              as the MiniMax-H3 pipeline decodes them) and encode of a 10 s stereo clip (320000
              samples per channel, a batch of 2).

  ltx         diffusers' AutoencoderKLLTX2Audio decoder at the published size with the LTX-2
              vocoder (LTX2VocoderWithBWE's main vocoder, final activation "clamp"), without and
              with the bandwidth extension (LTX2VocoderWithBWE): 251 latent frames, 1001
              spectrogram frames, 10 s of stereo audio at 16 kHz and 48 kHz.

The MiniMax-H3 cases are timed twice: as diffusers runs it (the weight normalisation's hook rebuilds every
convolution weight from weight_g / weight_v on each call) and with the normalisation folded into the
weights (torch.nn.utils.remove_weight_norm), the faster of which a deployment would pick. Prints the
best time of the repeats and the process's peak resident memory.

Run: python3 bench/model/torch_audio_vae_reference.py CASE [threads] [repeats]   (default 4, 3)
with CASE one of minimax_h3.decode, minimax_h3.encode, ltx.decode, ltx.decode_bwe (one case a
process, so that the peak resident memory is the case's own).
"""

import math
import os
import resource
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402


def stereo_clip(samples, rate):
    t = torch.arange(samples, dtype=torch.float64) / rate
    left = 0.3 * torch.sin(2 * math.pi * 440.0 * t) + 0.1 * torch.sin(2 * math.pi * 3100.0 * t)
    right = 0.3 * torch.sin(2 * math.pi * 660.0 * t + 0.5) + 0.1 * torch.sin(2 * math.pi * 5300.0 * t)
    return torch.stack([left, right]).float()


def fold_weight_norm(model):
    for module in model.modules():
        if hasattr(module, "weight_g"):
            torch.nn.utils.remove_weight_norm(module)


def minimax_h3(case, repeats):
    from diffusers import AutoencoderKLMiniMaxH3Audio

    torch.manual_seed(0)
    model = AutoencoderKLMiniMaxH3Audio().eval()
    latents = torch.randn(2, 32, 400)
    wave = stereo_clip(320000, 32000)[:, None]
    for folded in (False, True):
        if folded:
            fold_weight_norm(model)
        how = "weight norm folded" if folded else "as diffusers runs it"
        if case == "decode":
            ms = best_ms(lambda: model.decode(latents).sample, repeats)
            print(f"MiniMax-H3 audio decode, 10 s stereo (400 frames), f32, {how}: {ms:.1f} ms (best of {repeats})")
        else:
            ms = best_ms(lambda: model.encode(wave).latent_dist.mode(), repeats)
            print(f"MiniMax-H3 audio encode, 10 s stereo, f32, {how}: {ms:.1f} ms (best of {repeats})")


def ltx(case, repeats):
    from diffusers import AutoencoderKLLTX2Audio
    from diffusers.pipelines.ltx2.vocoder import LTX2VocoderWithBWE

    torch.manual_seed(0)
    decoder = AutoencoderKLLTX2Audio().eval()
    bwe = LTX2VocoderWithBWE().eval()
    bwe.vocoder.final_act_fn = "clamp"
    vocoder = bwe if case == "decode_bwe" else bwe.vocoder
    latents = torch.randn(1, 8, 251, 16)
    ms = best_ms(lambda: vocoder(decoder.decode(latents).sample), repeats)
    rate = "48 kHz, with" if case == "decode_bwe" else "16 kHz, without"
    print(f"LTX audio decode, 10 s stereo (251 frames) to {rate} bandwidth extension, f32: {ms:.1f} ms "
          f"(best of {repeats})")


@torch.inference_mode()
def main():
    case = sys.argv[1] if len(sys.argv) > 1 else "minimax_h3.decode"
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    torch.set_num_threads(threads)
    import diffusers

    print(f"torch {torch.__version__}, diffusers {diffusers.__version__}, CPU, threads {threads}")
    model, what = case.split(".")
    if model == "minimax_h3":
        minimax_h3(what, repeats)
    elif model == "ltx":
        ltx(what, repeats)
    else:
        raise SystemExit(f"unknown case {case}")
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"peak RSS {rss:.0f} MiB")


if __name__ == "__main__":
    main()
