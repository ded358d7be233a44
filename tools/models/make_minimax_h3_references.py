#!/usr/bin/env python3
"""The reference of tests/pipeline/minimax_h3_video_pipeline_test.cpp: diffusers' modular
MiniMaxH3ModularPipeline (text-to-video-and-audio, "t2va") on the networks that test loads, written
to tests/fixtures/pipeline/minimax_h3_reference.safetensors, and the transformer's manifest to
tests/fixtures/pipeline/minimax_h3_video.manifest.json.gz.

Networks:
  - the tiny MiniMax-H3 transformer of tools/fixtures/make_minimax_h3_fixtures.py (hidden 32, 2
    blocks, 2 refiner blocks, text width 20, the time embedder) with the released latent widths:
    24 video and 32 audio channels, so that it reads the autoencoder's latent; F32, the published
    single-file names, weights from tools/models/random_weights.py (seed 7200);
  - the reduced MiniMax-H3 video autoencoder of tools/fixtures/make_minimax_h3_vae_fixtures.py
    ("minimax/original"), with the released latent statistics (the engine's constants) as its
    latents_mean / latents_std.

The request: the fixed context [5, 20] of the test (sin(0.21 i)), every text token tagged text,
64 x 64, 22 frames at 24 fps (7 latent frames of 4 x 4, 37 audio latent frames), the pipeline's
own schedules for 4 grid points (3 evaluations: shift 12 for the video, 3 for the audio, on the
same base grid), no guidance (the checkpoint is guidance-distilled). The pipeline refuses videos
under 5 s; its minimum duration is lowered for the tiny clip. The text encoder block is replaced by
the context and the audio decode block is dropped (the test has no audio autoencoder).

The noise is the engine's: one draw of the "cpu" generator (torch's) seeded 5 over the packed
latent [24 + 22 planes, 7, 4, 4]: the first 24 planes are the video noise, the next 37 x 2 x 32
values (ggml [A, 2, 32]: torch (32, 2, A)) the audio noise, which the pipeline takes as
audio_latents (2, 32, A).

Output: "frames" [22, 64, 64, 3] in [0, 1] as bytes (round(255 x), U8), "sigmas" the video
schedule the engine is given (4 values, the last 0), "frames_keyframes" the same request with a first
and a last keyframe (the "fl2va" route, the keyframes encoded to the pipeline's posterior sample) and
"frames_keyframes_mean" that request with the posterior's mean in place of the sample.

With the argument "folder" the script writes only the reference of the transformer folder instead:
the same request (text to video and audio) on the folder network of make_minimax_h3_fixtures.py
(2 heads of 128 and the published 16 rotary frequencies, which a folder does not store) with the
released latent widths, random F32 weights (seed 7310) under the names save_pretrained writes:
its manifest tests/fixtures/pipeline/minimax_h3_video.diffusers.manifest.json.gz, its config.json
tests/fixtures/pipeline/minimax_h3_video.diffusers.config.json, the frames
tests/fixtures/pipeline/minimax_h3_folder_reference.safetensors ("frames", "sigmas").

Run: /work/venv/bin/python tools/models/make_minimax_h3_references.py [folder]
"""
import json
import os
import re
import sys
import tempfile

import torch
from safetensors.torch import save_file

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

SIZE, FRAMES, SEED, STEPS, TEXT = 64, 22, 5, 4, 5
LATENT_T, LATENT_S, AUDIO_T = 7, 4, 37
OUT = os.path.join(ROOT, "tests", "fixtures", "pipeline")


def latent_statistics():
    """The released latents_mean / latents_std the engine's autoencoder applies."""
    text = open(os.path.join(ROOT, "src", "model", "vae", "minimax_h3_vae.cpp")).read()

    def table(name):
        body = re.search(name + r"\[24\] = \{([^}]*)\}", text).group(1)
        return tuple(float(v.rstrip("f")) for v in re.findall(r"-?[0-9.]+f", body))

    mean, std = table("kLatentsMean"), table("kLatentsStd")
    assert len(mean) == 24 and len(std) == 24
    return mean, std


def build_vae():
    """The reduced autoencoder and its file's tensors (the released names)."""
    import make_minimax_h3_vae_fixtures as vf
    import original_layout
    from diffusers import AutoencoderKLMiniMaxH3

    mean, std = latent_statistics()
    vae = AutoencoderKLMiniMaxH3(block_out_channels=vf.CHANNELS, decoder_num_layers=2,
                                 decoder_num_attention_heads=vf.HEADS, decoder_attention_head_dim=vf.HEAD_DIM,
                                 latents_mean=mean, latents_std=std).eval()
    shapes = original_layout.minimax_h3_video_vae_to_original(vae.state_dict(), vf.HEADS,
                                                              torch.zeros(vf.HEADS * vf.HEAD_DIM))
    renamed = {n: vf.values(vf.entry(n, v.shape)) for n, v in shapes.items()}
    vae.load_state_dict(original_layout.minimax_h3_video_vae_from_original(renamed, vf.HEADS), strict=True)
    return vae, renamed


def build_transformer():
    import make_minimax_h3_fixtures as mf

    mf.CONFIG = dict(mf.CONFIG, in_channels=24, audio_in_channels=32)
    model, stored = mf.make_model(False, "F32")
    os.makedirs(OUT, exist_ok=True)
    stored.write_manifest(os.path.join(OUT, "minimax_h3_video.manifest.json.gz"))
    return model


def build_folder_transformer():
    """The folder network with the released latent widths, under diffusers' names, and its files."""
    import make_minimax_h3_fixtures as mf
    from diffusers import MiniMaxH3Transformer3DModel
    from safetensors.torch import load_file

    model = MiniMaxH3Transformer3DModel(**dict(mf.DIFFUSERS_CONFIG, in_channels=24, audio_in_channels=32)).eval()
    sd = model.state_dict()
    stored = mf.Stored({k: tuple(v.shape) for k, v in sd.items()}, {}, 7310, "F32")
    with tempfile.TemporaryDirectory() as tmp:
        model.save_pretrained(tmp, safe_serialization=True)
        saved = load_file(os.path.join(tmp, "diffusion_pytorch_model.safetensors"))
        with open(os.path.join(tmp, "config.json")) as f:
            config = json.load(f)
    assert set(saved) == set(stored.tensors)
    model.load_state_dict(stored.tensors, strict=True)
    os.makedirs(OUT, exist_ok=True)
    stored.write_manifest(os.path.join(OUT, "minimax_h3_video.diffusers.manifest.json.gz"))
    with open(os.path.join(OUT, "minimax_h3_video.diffusers.config.json"), "w") as f:
        json.dump(config, f, indent=2, sort_keys=True)
        f.write("\n")
    return model


@torch.no_grad()
def main():
    from diffusers import MiniMaxH3Scheduler
    from diffusers.modular_pipelines.minimax_h3.modular_blocks_minimax_h3 import MiniMaxH3Blocks
    from diffusers.modular_pipelines.minimax_h3.modular_pipeline import MiniMaxH3ModularPipeline

    torch.set_num_threads(4)
    folder = sys.argv[1:] == ["folder"]
    transformer = build_folder_transformer() if folder else build_transformer()
    vae, _ = build_vae()

    plane = LATENT_T * LATENT_S * LATENT_S
    audio_values = AUDIO_T * 2 * 32
    planes = 24 + -(-audio_values // plane)
    flat = torch.randn(planes * plane, generator=torch.Generator("cpu").manual_seed(SEED))
    video_noise = flat[:24 * plane].reshape(1, 24, LATENT_T, LATENT_S, LATENT_S)
    audio_noise = flat[24 * plane:24 * plane + audio_values].reshape(32, 2, AUDIO_T).permute(1, 0, 2).contiguous()

    i = torch.arange(TEXT * 20, dtype=torch.float32)
    context = torch.sin(0.21 * i).reshape(1, TEXT, 20)

    blocks = MiniMaxH3Blocks()
    blocks.sub_blocks.pop("text_encoder")  # the context stands in for the Qwen3-VL conditioner
    blocks.sub_blocks["decode"].sub_blocks.pop("audio")
    pipe = blocks.init_pipeline()
    pipe.update_components(transformer=transformer, vae=vae, scheduler=MiniMaxH3Scheduler(shift=12.0),
                           audio_scheduler=MiniMaxH3Scheduler(shift=3.0))
    MiniMaxH3ModularPipeline.min_duration = property(lambda self: 0.5)  # the tiny clip is under 5 s
    state = pipe(prompt_embeds=context, text_token_tags=torch.ones(TEXT, dtype=torch.long), height=SIZE, width=SIZE,
                 num_frames=FRAMES, num_inference_steps=STEPS, latents=video_noise, audio_latents=audio_noise,
                 output_type="pt")
    video = state.get("videos")
    sigmas = pipe.scheduler.sigmas.float()
    frames = video[0].permute(0, 2, 3, 1).contiguous().float()  # [F, H, W, 3]
    print("frames", tuple(frames.shape), float(frames.min()), float(frames.max()), "sigmas", sigmas.tolist())
    assert frames.shape == (FRAMES, SIZE, SIZE, 3) and sigmas.numel() == STEPS
    as_bytes = lambda f: (f.clamp(0, 1) * 255.0).round().to(torch.uint8)
    if folder:
        save_file({"frames": as_bytes(frames), "sigmas": sigmas.contiguous()},
                  os.path.join(OUT, "minimax_h3_folder_reference.safetensors"))
        return

    # First and last keyframes, the engine's test images, as the pipeline encodes them: a sample of
    # the posterior under its own generator seeded 42, rounded to float16. The same request with
    # the posterior's mean in place of the sample ("frames_keyframes_mean") shows what the sample
    # changes.
    import PIL.Image
    from diffusers.models.autoencoders import vae as vae_module

    k = torch.arange(SIZE * SIZE * 3)
    start = (k * 7 % 251).to(torch.uint8).reshape(SIZE, SIZE, 3).numpy()
    end = (255 - k * 3 % 241).to(torch.uint8).reshape(SIZE, SIZE, 3).numpy()
    keyframes = blocks.init_pipeline()
    keyframes.update_components(transformer=transformer, vae=vae, scheduler=MiniMaxH3Scheduler(shift=12.0),
                                audio_scheduler=MiniMaxH3Scheduler(shift=3.0))

    def render_keyframes():
        state = keyframes(prompt_embeds=context, text_token_tags=torch.ones(TEXT, dtype=torch.long), height=SIZE,
                          width=SIZE, num_frames=FRAMES, num_inference_steps=STEPS, latents=video_noise,
                          audio_latents=audio_noise, image=PIL.Image.fromarray(start),
                          last_image=PIL.Image.fromarray(end), generator=torch.Generator("cpu").manual_seed(SEED),
                          output_type="pt")
        return state.get("videos")[0].permute(0, 2, 3, 1).contiguous().float()

    keyframe_frames = render_keyframes()
    sample = vae_module.DiagonalGaussianDistribution.sample
    vae_module.DiagonalGaussianDistribution.sample = lambda self, generator=None: self.mean
    mean_frames = render_keyframes()
    vae_module.DiagonalGaussianDistribution.sample = sample
    print("keyframes: sample vs mean", float(((as_bytes(keyframe_frames).float() - as_bytes(mean_frames).float()) /
                                              255.0).pow(2).mean().log10() * -10.0), "dB")
    assert keyframe_frames.shape == frames.shape and mean_frames.shape == frames.shape
    save_file({"frames": as_bytes(frames), "sigmas": sigmas.contiguous(), "frames_keyframes": as_bytes(keyframe_frames),
               "frames_keyframes_mean": as_bytes(mean_frames)},
              os.path.join(OUT, "minimax_h3_reference.safetensors"))


if __name__ == "__main__":
    main()
