#!/usr/bin/env python3
"""The reference of tests/pipeline/ltxav_video_pipeline_test.cpp's comparison: diffusers' LTX2Pipeline
text-to-video (and LTX2ImageToVideoPipeline image-to-video, below) on the networks that test loads,
written to tests/fixtures/pipeline/ltxav_reference.safetensors.

Networks: the LTX-2.0-form transformer of tools/fixtures/make_ltxav_network_fixtures.py ("ltx20",
with its two text connectors) and the reduced LTX-2 video autoencoder with the conditioned decoder
of tools/fixtures/make_ltx_vae_fixtures.py ("cond"), and the reduced LTX audio decoder with its
vocoder of tools/fixtures/make_audio_vae_fixtures.py ("ltx/plain", with the file's latent
statistics), rebuilt from the same manifests' weight formulas. The request: the fixed context [7, 128] of the test (sin(0.21 i)), 64 x 64, 17 frames at
24 fps, Euler on the sigmas 1, 0.6, 0.3, 0, no guidance, decoded at timestep 0.05 without decode
noise. The noise is the engine's: one draw of the "cpu" generator (torch's) seeded 11 over the packed
latent [128 + 192 planes, 3, 2, 2], split into the video part and the 18 audio frames; LTX2Pipeline
gets them as latents and audio_latents (denormalised, so that its normalisations give them back).

Image-to-video: LTX2ImageToVideoPipeline on the same request with the test's start image (byte i
of the 64 x 64 RGB image = 7 i mod 251; the engine at strength 1): its latent (the encoder's mode,
normalised) replaces the first latent frame of the noise; the pipeline keeps that frame clean
through every step and gives its tokens timestep 0.

Output: "frames" [17, 64, 64, 3] in [0, 1] (F16), "frames_i2v" [17, 64, 64, 3], the
image-to-video frames as bytes (round(255 x), U8, to keep the file small), and "audio",
"audio_i2v" [2, 11040] (F16), the stereo tracks the pipelines decode at 16 kHz.
"""
import os
import sys

import numpy as np
import torch
from safetensors.torch import save_file

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

FRAMES, FPS, SIZE, SEED = 17, 24, 64, 11
LATENT_T, LATENT_S, AUDIO_T, PLANES = 3, 2, 18, 192


class Connectors(torch.nn.Module):
    """The pipeline's connectors: the network fixture's two connectors on the padded context."""

    device = torch.device("cpu")
    dtype = torch.float32

    def __init__(self, video_c, audio_c, connect):
        super().__init__()
        self.video_c, self.audio_c, self.connect = video_c, audio_c, connect

    def forward(self, embeds, mask, padding_side="left"):
        return self.connect(self.video_c, embeds), self.connect(self.audio_c, embeds), torch.ones(1, 1024)


class AudioStats(torch.nn.Module):
    """What the pipeline reads of an audio autoencoder when the audio is not decoded."""

    device = torch.device("cpu")
    dtype = torch.float32

    def __init__(self):
        super().__init__()
        self.register_buffer("latents_mean", torch.zeros(128))
        self.register_buffer("latents_std", torch.ones(128))
        self.mel_compression_ratio = 4
        self.temporal_compression_ratio = 4

        class Config:
            sample_rate, mel_hop_length, mel_bins, latent_channels = 16000, 160, 64, 8

        self.config = Config()

    def decode(self, latents, return_dict=False):  # the audio is not compared
        return (latents,)


class NoVocoder(torch.nn.Module):
    device = torch.device("cpu")
    dtype = torch.float32

    def forward(self, spectrogram):
        return spectrogram


@torch.no_grad()
def main():
    import make_audio_vae_fixtures as af
    import make_ltx_vae_fixtures as vf
    import make_ltxav_network_fixtures as nf
    import PIL.Image
    from diffusers import FlowMatchEulerDiscreteScheduler, LTX2ImageToVideoPipeline, LTX2Pipeline

    nf.write_manifest = lambda *a, **k: None  # the committed manifest is not rewritten
    _, model, video_c, audio_c = nf.build("ltx20")
    vae, _, _ = vf.build("cond")
    vae.spatial_compression_ratio, vae.temporal_compression_ratio = 32, 8

    gen = torch.Generator("cpu").manual_seed(SEED)
    plane = LATENT_T * LATENT_S * LATENT_S
    flat = torch.randn((128 + PLANES) * plane, generator=gen)
    noise = flat[:128 * plane].reshape(1, 128, LATENT_T, LATENT_S, LATENT_S)
    audio = flat[128 * plane:128 * plane + AUDIO_T * 128].reshape(8, AUDIO_T, 16)[None]
    mean = vae.latents_mean.view(1, -1, 1, 1, 1)
    std = vae.latents_std.view(1, -1, 1, 1, 1)

    i = torch.arange(7 * 128, dtype=torch.float32)
    context = torch.sin(0.21 * i).reshape(1, 7, 128)
    scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
    common = dict(prompt=None, prompt_embeds=context, prompt_attention_mask=torch.ones(1, 7, dtype=torch.long),
                  height=SIZE, width=SIZE, num_frames=FRAMES, frame_rate=float(FPS), sigmas=[1.0, 0.6, 0.3],
                  guidance_scale=1.0, stg_scale=0.0, modality_scale=1.0, guidance_rescale=0.0,
                  audio_guidance_scale=1.0, audio_stg_scale=0.0, audio_modality_scale=1.0, audio_guidance_rescale=0.0,
                  audio_latents=audio, decode_timestep=0.05, decode_noise_scale=0.0, output_type="pt",
                  return_dict=False)
    # The test's audio decoder and vocoder ("ltx/plain"), with the file's latent statistics.
    audio_vae, vocoder, _, audio_mean, audio_std = af.ltx_build(
        af.LTX_DECODER_REDUCED, {**af.LTX_VOCODER, **af.LTX_VOCODER_REDUCED}, False, False)
    audio_vae.latents_mean, audio_vae.latents_std = audio_mean.float(), audio_std.float()
    # The pipeline normalises given audio latents on the packed [L, 8 x 16] rows: denormalised here
    # so that it gets the engine's noise back.
    common["audio_latents"] = audio.permute(0, 2, 1, 3).reshape(1, AUDIO_T, 128) * audio_vae.latents_std + \
        audio_vae.latents_mean
    parts = dict(scheduler=scheduler, vae=vae, audio_vae=audio_vae, text_encoder=None, tokenizer=None,
                 connectors=Connectors(video_c, audio_c, nf.connect), transformer=model, vocoder=vocoder)
    pipe = LTX2Pipeline(**parts)
    pipe.set_progress_bar_config(disable=True)
    video, track = pipe(latents=noise * std + mean, generator=torch.Generator("cpu").manual_seed(SEED), **common)
    frames = video[0].permute(0, 2, 3, 1).contiguous().float()  # [F, H, W, 3]
    print("frames", tuple(frames.shape), float(frames.min()), float(frames.max()))
    pixels = (torch.arange(SIZE * SIZE * 3) * 7 % 251).to(torch.uint8).reshape(SIZE, SIZE, 3)
    image = PIL.Image.fromarray(pixels.numpy())
    x = pixels.permute(2, 0, 1)[None, :, None].float() / 255.0 * 2 - 1
    first = (vae.encode(x).latent_dist.mode() - mean) / std
    conditioned = noise.clone()
    conditioned[:, :, :1] = first
    i2v = LTX2ImageToVideoPipeline(**parts)
    i2v.set_progress_bar_config(disable=True)
    video, track_i2v = i2v(image=image, latents=conditioned * std + mean,
                           generator=torch.Generator("cpu").manual_seed(SEED), **common)
    i2v_frames = video[0].permute(0, 2, 3, 1).contiguous().float()
    i2v_bytes = (i2v_frames.clamp(0, 1) * 255.0).round().to(torch.uint8)
    out = os.path.join(ROOT, "tests", "fixtures", "pipeline")
    os.makedirs(out, exist_ok=True)
    print("tracks", tuple(track.shape), tuple(track_i2v.shape))
    save_file({"frames": frames.half(), "frames_i2v": i2v_bytes, "audio": track[0].half().contiguous(),
               "audio_i2v": track_i2v[0].half().contiguous()}, os.path.join(out, "ltxav_reference.safetensors"))


if __name__ == "__main__":
    main()
