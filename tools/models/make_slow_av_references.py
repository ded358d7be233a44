#!/usr/bin/env python3
"""The references of the slow audio-video checks (tests/pipeline/av_video_reference_slow_test.cpp):
LTX audio-video against diffusers' LTX2Pipeline and LTX2ImageToVideoPipeline, MiniMax-H3 against
the modular MiniMaxH3ModularPipeline, on random networks made here.

  /work/venv/bin/python tools/models/make_slow_av_references.py ltxav|minimax_h3 [--size full|reduced]
      [--models DIR] [--threads N]

Sizes:
  full     the published configurations: LTX2VideoTransformer3DModel's defaults (48 blocks, 32 heads
           of 128, the LTX-2.0 caption projections), the LTX-2 video autoencoder with the
           conditioned decoder; MiniMaxH3Transformer3DModel's defaults (50 blocks of width 5376) and
           AutoencoderKLMiniMaxH3's. Weights F16. These need several times this machine's memory
           (tens of GB for the transformers alone) and are meant for a larger machine.
  reduced  the same forms at widths that fit beside other work (the reference peaks near 2 GB):
           LTX 2 blocks of 32 heads of 16 (audio 32 of 8), the released caption width 3840, the
           reduced LTX-2 autoencoder of tools/fixtures/make_ltx_vae_fixtures.py ("cond");
           MiniMax-H3 2 blocks of 2 heads of 128 at the released text width 5120, the reduced
           MiniMax-H3 autoencoder of tools/fixtures/make_minimax_h3_vae_fixtures.py. Weights F32.

Each writes into DIR/full/av_video/<family>-<size> (DIR defaults to $TAVRIN_REFMODELS or
/tmp/tavrin-models; never committed): transformer.safetensors and vae.safetensors in the
single-file layouts users have, context.f32 (a fixed text context in place of Gemma 3 and its
connectors, or of Qwen3-VL: normal values x 0.2 from seed 1), meta.json (the request, the
autoencoder's widths for the reduced MiniMax-H3 one) and ref.npz:
  video     uint8 [F, H, W, 3], the pipeline's frames for the engine's noise (one draw of the "cpu"
            generator over the packed latent, split into the video and the audio part)
  video_b   the same with the noise of seed + 1, to show the bound is not loose
  image, video_i2v (LTX)  the start image and LTX2ImageToVideoPipeline's frames (strength 1)
LTX: 256 x 256, 25 frames at 24 fps (26 audio latent frames), 6 Euler steps on given sigmas, no
guidance, decoded at timestep 0.05; the 1024-token context stands for both connectors' outputs
side by side, as the engine takes a context of 1024 tokens or more as prepared. MiniMax-H3:
128 x 128, 39 frames (12 latent frames, 65 audio latent frames), the pipeline's own schedules for
6 grid points, its 5 s minimum lowered. The audio tracks are not decoded.

Run it under flock /tmp/tavrin-proof.lock at the reduced size.
"""
import argparse
import json
import os
import resource
import sys

import numpy as np
import torch
from safetensors.torch import save_file

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
sys.path.insert(0, HERE)

SEED = 42
LTX_SIGMAS = [1.0, 0.95, 0.85, 0.7, 0.5, 0.25, 0.0]
LTX_TOKENS, LTX_CAPTION = 1024, 3840
MINIMAX_TOKENS, MINIMAX_TEXT = 16, 5120


def psnr(a, b):
    return float(10 * np.log10(255.0 ** 2 / max(np.mean((a.astype(float) - b.astype(float)) ** 2), 1e-12)))


def as_bytes(frames):
    return (frames.clamp(0, 1) * 255.0).round().to(torch.uint8).numpy()


def random_state(module, seed, dtype):
    """Uniform weights of scale sqrt(3 / fan_in), norms 1, biases small; rounded to the file's type."""
    gen = torch.Generator().manual_seed(seed)
    out = {}
    for name, p in module.state_dict().items():
        if p.ndim >= 2:
            v = (torch.rand(p.shape, generator=gen) * 2 - 1) * (3.0 / p[0].numel()) ** 0.5
        elif name.endswith(".weight") or name.endswith("scale_shift_table"):
            v = torch.ones(p.shape) if name.endswith(".weight") else torch.randn(p.shape, generator=gen) * 0.1
        else:
            v = (torch.rand(p.shape, generator=gen) * 2 - 1) * 0.05
        out[name] = v.to(dtype).float()
    return out


def packed_noise(seed, video_channels, plane, audio_values):
    planes = video_channels + -(-audio_values // plane)
    flat = torch.randn(planes * plane, generator=torch.Generator("cpu").manual_seed(seed))
    return flat[:video_channels * plane], flat[video_channels * plane:video_channels * plane + audio_values]


# ---- LTX audio-video --------------------------------------------------------------------------------

LTX_REQUEST = dict(width=256, height=256, frames=25, fps=24)


class SplitContext(torch.nn.Module):
    """Stands in for LTX2TextConnectors: the fixed context is both connectors' outputs side by side."""

    device = torch.device("cpu")
    dtype = torch.float32

    def forward(self, embeds, mask, padding_side="left"):
        return embeds[..., :LTX_CAPTION], embeds[..., LTX_CAPTION:], torch.ones(1, embeds.shape[1])


def ltxav(size, folder):
    import make_ltxav_references as tiny
    import original_layout as ol
    import PIL.Image
    from diffusers import (AutoencoderKLLTX2Video, FlowMatchEulerDiscreteScheduler, LTX2ImageToVideoPipeline,
                           LTX2Pipeline, LTX2VideoTransformer3DModel)

    dtype = torch.float16 if size == "full" else torch.float32
    config = dict(rope_type="split")
    if size == "reduced":
        config.update(num_layers=2, num_attention_heads=32, attention_head_dim=16, cross_attention_dim=512,
                      audio_num_attention_heads=32, audio_attention_head_dim=8, audio_cross_attention_dim=256)
    model = LTX2VideoTransformer3DModel(**config).eval()
    model.load_state_dict(random_state(model, 0, dtype), strict=True)
    save_file({k: v.to(dtype).contiguous() for k, v in ol.ltx2_transformer_to_original(model.state_dict()).items()},
              os.path.join(folder, "transformer.safetensors"))
    if size == "full":
        torch.manual_seed(5)
        vae = AutoencoderKLLTX2Video(timestep_conditioning=True, spatial_compression_ratio=32,
                                     temporal_compression_ratio=8).eval()
    else:
        import make_ltx_vae_fixtures as vf
        vae, _, _ = vf.build("cond")
        vae.spatial_compression_ratio, vae.temporal_compression_ratio = 32, 8
    save_file({k: v.contiguous() for k, v in ol.ltx2_video_vae_to_original(vae.state_dict()).items()},
              os.path.join(folder, "vae.safetensors"))

    r = LTX_REQUEST
    lt, ls = (r["frames"] - 1) // 8 + 1, r["width"] // 32
    audio_t = round(r["frames"] / r["fps"] * 25)
    plane = lt * ls * ls
    mean = vae.latents_mean.view(1, -1, 1, 1, 1)
    std = vae.latents_std.view(1, -1, 1, 1, 1)
    context = torch.randn(LTX_TOKENS, 2 * LTX_CAPTION, generator=torch.Generator().manual_seed(1)) * 0.2
    context.numpy().astype("<f4").tofile(os.path.join(folder, "context.f32"))
    common = dict(prompt=None, prompt_embeds=context[None], prompt_attention_mask=torch.ones(1, LTX_TOKENS,
                                                                                             dtype=torch.long),
                  height=r["height"], width=r["width"], num_frames=r["frames"], frame_rate=float(r["fps"]),
                  sigmas=LTX_SIGMAS[:-1], guidance_scale=1.0, stg_scale=0.0, modality_scale=1.0,
                  guidance_rescale=0.0, audio_guidance_scale=1.0, audio_stg_scale=0.0, audio_modality_scale=1.0,
                  audio_guidance_rescale=0.0, decode_timestep=0.05, decode_noise_scale=0.0, output_type="pt",
                  return_dict=False)
    parts = dict(scheduler=FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False), vae=vae,
                 audio_vae=tiny.AudioStats(), text_encoder=None, tokenizer=None, connectors=SplitContext(),
                 transformer=model, vocoder=tiny.NoVocoder())
    t2v, i2v = LTX2Pipeline(**parts), LTX2ImageToVideoPipeline(**parts)
    t2v.set_progress_bar_config(disable=True)
    i2v.set_progress_bar_config(disable=True)

    def noise(seed):
        v, a = packed_noise(seed, 128, plane, audio_t * 128)
        return v.reshape(1, 128, lt, ls, ls), a.reshape(8, audio_t, 16)[None]

    def run(pipe, seed, first=None, image=None):
        video, audio = noise(seed)
        if first is not None:
            video = video.clone()
            video[:, :, :1] = first
        extra = dict(image=image) if image is not None else {}
        frames, _ = pipe(latents=video * std + mean, audio_latents=audio,
                         generator=torch.Generator("cpu").manual_seed(seed), **extra, **common)
        return as_bytes(frames[0].permute(0, 2, 3, 1).float())

    side = r["width"]
    pixels = (torch.arange(side * side * 3) * 7 % 251).to(torch.uint8).reshape(side, side, 3)
    x = pixels.permute(2, 0, 1)[None, :, None].float() / 255.0 * 2 - 1
    with torch.no_grad():
        first = (vae.encode(x).latent_dist.mode() - mean) / std
        out = dict(video=run(t2v, SEED), video_b=run(t2v, SEED + 1), image=pixels.numpy(),
                   video_i2v=run(i2v, SEED, first, PIL.Image.fromarray(pixels.numpy())))
    meta = dict(family="ltxav", size=size, seed=SEED, sigmas=LTX_SIGMAS, context=[LTX_TOKENS, 2 * LTX_CAPTION],
                **r)
    return out, meta


# ---- MiniMax-H3 -------------------------------------------------------------------------------------

MINIMAX_REQUEST = dict(width=128, height=128, frames=39, fps=24, steps=6)


def minimax_h3(size, folder):
    import make_minimax_h3_fixtures as mf
    import make_minimax_h3_references as tiny
    from diffusers import AutoencoderKLMiniMaxH3, MiniMaxH3Scheduler
    from diffusers.modular_pipelines.minimax_h3.modular_blocks_minimax_h3 import MiniMaxH3Blocks
    from diffusers.modular_pipelines.minimax_h3.modular_pipeline import MiniMaxH3ModularPipeline

    import original_layout as ol

    dtype = "F16" if size == "full" else "F32"
    if size == "full":
        mf.CONFIG = {}
    else:
        mf.CONFIG = dict(num_attention_heads=2, attention_head_dim=128, hidden_size=256, num_layers=2,
                         num_refiner_layers=2, ffn_dim=512, text_dim=MINIMAX_TEXT, time_embed_hidden_dim=256,
                         time_embed_dim=128)
    model, stored = mf.make_model(False, dtype)
    save_file({k: v.to(torch.float16 if dtype == "F16" and v.ndim >= 2 else torch.float32).contiguous()
               for k, v in stored.tensors.items()}, os.path.join(folder, "transformer.safetensors"))
    del stored
    mean, std = tiny.latent_statistics()
    vae_sizes = None
    if size == "full":
        vae = AutoencoderKLMiniMaxH3(latents_mean=mean, latents_std=std).eval()
        torch.manual_seed(6)
        heads = vae.config.decoder_num_attention_heads
        for name, p in vae.named_parameters():  # layer scales and register tokens start at zero
            if name.endswith(("scale1", "scale2", "register_tokens", "mask_token")):
                p.data.normal_(0.0, 0.5)
        dim = vae.config.decoder_num_attention_heads * vae.config.decoder_attention_head_dim
        weights = ol.minimax_h3_video_vae_to_original(vae.state_dict(), heads, torch.randn(dim) * 0.5)
    else:
        import make_minimax_h3_vae_fixtures as vf
        vae, weights = tiny.build_vae()
        vae_sizes = dict(encoder_channels=list(vf.CHANNELS), hidden_size=vf.HEADS * vf.HEAD_DIM, num_layers=2,
                         num_heads=vf.HEADS, head_dim=vf.HEAD_DIM, ffn_size=128)
    save_file({k: v.contiguous() for k, v in weights.items()}, os.path.join(folder, "vae.safetensors"))

    r = MINIMAX_REQUEST
    lt, ls = (r["frames"] - 5) // 17 * 5 + 2, r["width"] // 16
    audio_t = round(r["frames"] / 24 * 40)
    plane = lt * ls * ls
    context = torch.randn(MINIMAX_TOKENS, MINIMAX_TEXT, generator=torch.Generator().manual_seed(1)) * 0.2
    context.numpy().astype("<f4").tofile(os.path.join(folder, "context.f32"))

    blocks = MiniMaxH3Blocks()
    blocks.sub_blocks.pop("text_encoder")
    blocks.sub_blocks["decode"].sub_blocks.pop("audio")
    pipe = blocks.init_pipeline()
    pipe.update_components(transformer=model, vae=vae, scheduler=MiniMaxH3Scheduler(shift=12.0),
                           audio_scheduler=MiniMaxH3Scheduler(shift=3.0))
    MiniMaxH3ModularPipeline.min_duration = property(lambda self: 0.5)

    def run(seed):
        v, a = packed_noise(seed, 24, plane, audio_t * 64)
        state = pipe(prompt_embeds=context[None], text_token_tags=torch.ones(MINIMAX_TOKENS, dtype=torch.long),
                     height=r["height"], width=r["width"], num_frames=r["frames"], num_inference_steps=r["steps"],
                     latents=v.reshape(1, 24, lt, ls, ls),
                     audio_latents=a.reshape(32, 2, audio_t).permute(1, 0, 2).contiguous(), output_type="pt")
        return as_bytes(state.get("videos")[0].permute(0, 2, 3, 1).float())

    with torch.no_grad():
        out = dict(video=run(SEED), video_b=run(SEED + 1))
    meta = dict(family="minimax_h3", size=size, seed=SEED, sigmas=pipe.scheduler.sigmas.float().tolist(),
                context=[MINIMAX_TOKENS, MINIMAX_TEXT], vae=vae_sizes, **r)
    return out, meta


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("family", choices=("ltxav", "minimax_h3"))
    ap.add_argument("--size", choices=("full", "reduced"), default="reduced")
    ap.add_argument("--models", default=os.environ.get("TAVRIN_REFMODELS", "/tmp/tavrin-models"))
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    folder = os.path.join(args.models, "full", "av_video", f"{args.family}-{args.size}")
    os.makedirs(folder, exist_ok=True)
    out, meta = (ltxav if args.family == "ltxav" else minimax_h3)(args.size, folder)
    np.savez(os.path.join(folder, "ref.npz"), **out)
    with open(os.path.join(folder, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1048576.0
    print(f"wrote {folder}: video {out['video'].shape}, another seed {psnr(out['video'], out['video_b']):.1f} dB "
          f"away" + (f", image-to-video {psnr(out['video'], out['video_i2v']):.1f} dB from text-to-video"
                     if "video_i2v" in out else "") + f"; peak resident {peak:.2f} GiB")


if __name__ == "__main__":
    main()
