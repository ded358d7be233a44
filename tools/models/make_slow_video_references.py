#!/usr/bin/env python3
"""The reference of the slow full-size Wan text-to-video check (tests/pipeline/wan_reference_slow_test.cpp).

  /work/venv/bin/python tools/models/make_slow_video_references.py [--models DIR] [--threads N]

Reads (and first makes, when missing, with bench/model/torch_video_reference.py make) the files of
the video benchmark in DIR/full/wan_video (DIR defaults to $TAVRIN_REFMODELS or /tmp/tavrin-models):
wan_t2v_1_3b.safetensors (the Wan2.1-T2V-1.3B layout, random F16 weights, original names, the text
path drawn wider than the rules: TEXT_GAINS there),
wan21_vae.safetensors (the published Wan 2.1 autoencoder, random F32 weights, diffusers names) and
context.f32 (a fixed [512, 4096] text context in place of UMT5, whose vocabulary no registry ships).
Files of an older make (weights drawn without TEXT_GAINS) give a clip that barely follows its
context: delete them so they are made again.
Writes DIR/full/wan_video/ref/t2v_256.npz (never committed):
  latent   float32 [16, 5, 32, 32], the sampler's final latent (before the autoencoder's statistics)
  video    uint8 [17, 256, 256, 3], the frames of WanPipeline
  latent_b, video_b  the same run on another context (normal values times 0.2 from seed 1, as the
           benchmark's context is drawn from seed 0), which falls more than 10 dB below the clip's
           40 dB bound and far outside the latent's, so the bounds are not loose
The run: diffusers' WanPipeline in float32 (the transformer through convert_wan_transformer_to_diffusers),
256 x 256, 17 frames, seed 42 with torch.Generator("cpu"), FlowMatchEulerDiscreteScheduler stepping
over SIGMAS (given as sigmas, so no shift applies), no classifier-free guidance. Needs about 9 GB;
run it under the heavy-work lock. About 4 minutes on 4 busy cores (22 minutes on 5 threads at load 25 to 32).
"""

import argparse
import os
import resource
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "model"))
import torch_video_reference as tvr  # noqa: E402

SIGMAS = [1.0, 0.9, 0.75, 0.55, 0.3, 0.0]
SIZE = 256
FRAMES = 17
SEED = 42


def scheduler():
    from diffusers import FlowMatchEulerDiscreteScheduler

    class FixedSigmas(FlowMatchEulerDiscreteScheduler):
        def set_timesteps(self, num_inference_steps=None, device=None, **kwargs):
            super().set_timesteps(sigmas=SIGMAS[:-1], device=device)

    return FixedSigmas(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--models", default=os.environ.get("TAVRIN_REFMODELS", "/tmp/tavrin-models"))
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    folder = os.path.join(args.models, "full", "wan_video")
    files = [os.path.join(folder, n) for n in ("wan_t2v_1_3b.safetensors", "wan21_vae.safetensors", "context.f32")]
    if not all(os.path.exists(f) for f in files):
        tvr.make(folder)
    torch.set_num_threads(args.threads)
    from diffusers import AutoencoderKLWan, WanPipeline
    from safetensors.torch import load_file

    model = tvr.load_transformer(files[0], torch.float32)
    vae = AutoencoderKLWan().eval()
    vae.load_state_dict(load_file(files[1]), strict=True)
    pipe = WanPipeline(tokenizer=None, text_encoder=None, transformer=model, vae=vae, scheduler=scheduler())
    pipe.set_progress_bar_config(disable=True)
    context = torch.from_numpy(np.fromfile(files[2], dtype="<f4").reshape(1, 512, 4096))

    def run(ctx):
        seen = {}

        def keep(p, i, t, kw):
            seen["latents"] = kw["latents"].clone()
            return {}

        with torch.inference_mode():
            video = pipe(prompt=None, prompt_embeds=ctx, height=SIZE, width=SIZE, num_frames=FRAMES,
                         num_inference_steps=len(SIGMAS) - 1, guidance_scale=1.0, output_type="np",
                         generator=torch.Generator("cpu").manual_seed(SEED), callback_on_step_end=keep,
                         callback_on_step_end_tensor_inputs=["latents"]).frames[0]
        return seen["latents"][0], (video * 255).round().astype(np.uint8)

    latent, video = run(context)
    # Another context (cross attention is blind to the order of the context rows, so a permutation
    # would give the same clip).
    latent_b, video_b = run(torch.randn(1, 512, 4096, generator=torch.Generator().manual_seed(1)) * 0.2)
    os.makedirs(os.path.join(folder, "ref"), exist_ok=True)
    out = os.path.join(folder, "ref", "t2v_256.npz")
    np.savez(out, latent=latent.numpy().astype("<f4"), video=video, latent_b=latent_b.numpy().astype("<f4"),
             video_b=video_b)
    spread = np.abs(video.astype(float) - video.mean()).mean()
    video_psnr = 10 * np.log10(255.0 ** 2 / np.mean((video.astype(float) - video_b) ** 2))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1048576.0
    print(f"peak resident {peak:.1f} GiB")
    print(f"wrote {out}: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}, "
          f"video {video.shape} mean {video.mean():.1f} (mean deviation {spread:.1f}), other context "
          f"{video_psnr:.1f} dB and {float((latent - latent_b).abs().max()):.3f} apart")


if __name__ == "__main__":
    main()
