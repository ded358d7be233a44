#!/usr/bin/env python3
"""The work of bench_video in PyTorch, and the files both read.

  python bench/model/torch_video_reference.py make [dir]
      writes into dir (default $TAVRIN_REFMODELS/full/wan_video, TAVRIN_REFMODELS defaulting to
      /tmp/tavrin-models): wan_t2v_1_3b.safetensors, the Wan2.1-T2V-1.3B configuration (1536 wide,
      12 heads, feed-forward 8960, 30 blocks, text width 4096) with the random weights of
      tools/models/random_weights.py (seed TRANSFORMER_SEED, the text path drawn as TEXT_GAINS says)
      in F16 under the original Wan names; wan21_vae.safetensors, the published Wan 2.1 autoencoder
      (AutoencoderKLWan() after torch.manual_seed(0)) with its random initial weights in F32 under
      the diffusers names; context.f32, a fixed text context [512, 4096] (what UMT5 gives: 512 rows;
      normal values times 0.2 from torch.Generator seed 0) as raw float32.
  python bench/model/torch_video_reference.py [threads (4)] [float32|bfloat16] [dir]
      diffusers' WanPipeline on those files: the transformer converted with diffusers' own
      convert_wan_transformer_to_diffusers, the context as prompt_embeds, 320 x 512, 17 frames,
      10 steps of FlowMatchEulerDiscreteScheduler (shift 5, the version's default), no classifier-free
      guidance, seed 42. Prints the seconds per video, the part spent in the transformer and in the
      autoencoder, and the peak resident size beside the weights on disk.
  python bench/model/torch_video_reference.py make-ltxav [dir]
      writes into dir (default $TAVRIN_REFMODELS/full/ltxav_video): ltxav_2blocks.safetensors,
      LTX2VideoTransformer3DModel at its default (released) widths cut to 2 blocks with split rotary
      halves, random weights (uniform with fan-in scaling, generator seed 0) in F16 under the LTX-2
      single file's names (tools/models/original_layout.py); ltx2_vae.safetensors, the released
      LTX-2 video autoencoder (AutoencoderKLLTX2Video with the conditioned decoder and the released
      compression 32 / 8, its own initialisation after torch.manual_seed(5)) in F32 under the
      single file's names; ltx_audio_vae.safetensors, the
      released LTX-2 audio decoder and vocoder with bandwidth extension (the formula weights of
      tools/fixtures/make_audio_vae_fixtures.py); context.f32, a fixed context [1024, 2 x 3840]:
      what the video and the audio text connectors give, side by side.
  python bench/model/torch_video_reference.py ltxav [threads (4)] [float32|bfloat16] [dir]
      diffusers' LTX2Pipeline with those weights (the transformer and autoencoders rebuilt from the
      same generators, the connectors replaced by the split of the fixed context), 512 x 768, 25
      frames at 24 fps, 10 steps, no guidance of any kind, seed 42, video and audio decoded.
TAVRIN_BENCH_STEPS, TAVRIN_BENCH_FRAMES, TAVRIN_BENCH_WIDTH and TAVRIN_BENCH_HEIGHT change the step
and frame counts and the size (the Wan size stays fixed).
"""
import os
import resource
import sys
import time

import torch

WIDTH, HEIGHT = 512, 320
CONFIG = dict(patch_size=(1, 2, 2), num_attention_heads=12, attention_head_dim=128, in_channels=16, out_channels=16,
              text_dim=4096, freq_dim=256, ffn_dim=8960, num_layers=30, cross_attn_norm=True,
              qk_norm="rms_norm_across_heads", eps=1e-6)


def default_dir():
    return os.path.join(os.environ.get("TAVRIN_REFMODELS", "/tmp/tavrin-models"), "full", "wan_video")


# The 1.3B transformer's text path drawn away from the random_weights.py rules, as the tiny Wan
# fixtures draw theirs ({part of the stored name: (factor on the rule's scale, offset or None)}):
# wider cross-attention values, sharper text keys (the keys pass an RMS norm, so their scale sits in
# the norm's weight) and a narrower image input, so the clip follows its context; half the tiny
# fixtures' gains, since with theirs the full network's final latent strays past its bound.
TEXT_GAINS = {"cross_attn.v.weight": (4, None), "cross_attn.norm_k.weight": (1, 2.0),
              "patch_embedding.weight": (0.25, None)}
TRANSFORMER_SEED = 1301


def transformer_plan():
    """The random_weights.py plan of the 1.3B transformer under the original Wan names."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "models"))
    import original_layout as ol
    import random_weights as rw
    from diffusers import WanTransformer3DModel

    with torch.device("meta"):
        model = WanTransformer3DModel(**CONFIG)
    shapes = {k: tuple(p.shape) for k, p in model.named_parameters()}
    plan = rw.Plan(TRANSFORMER_SEED)
    for name, shape in ol.wan_transformer_to_original(shapes).items():
        plan.add_random(name, shape)
    plan.apply_gains(TEXT_GAINS)
    return plan, rw


def make(folder):
    from diffusers import AutoencoderKLWan
    from safetensors.torch import save_file

    os.makedirs(folder, exist_ok=True)
    plan, rw = transformer_plan()
    rw.write_safetensors(os.path.join(folder, "wan_t2v_1_3b.safetensors"), plan, "F16")
    torch.manual_seed(0)
    vae = AutoencoderKLWan()
    save_file({k: v.contiguous() for k, v in vae.state_dict().items()}, os.path.join(folder, "wan21_vae.safetensors"))
    context = torch.randn(512, 4096, generator=torch.Generator().manual_seed(0)) * 0.2
    context.numpy().astype("<f4").tofile(os.path.join(folder, "context.f32"))
    print(f"wrote {folder}")


def load_transformer(path, dtype):
    """WanTransformer3DModel of CONFIG with the weights of the original-layout file, each read from
    the mapped file and widened to dtype on its own (no whole F16 copy is held beside the model),
    then renamed by diffusers' own convert_wan_transformer_to_diffusers."""
    from diffusers import WanTransformer3DModel
    from diffusers.loaders.single_file_utils import convert_wan_transformer_to_diffusers
    from diffusers.models.transformers.transformer_wan import WanRotaryPosEmbed
    from safetensors import safe_open

    with torch.device("meta"):
        model = WanTransformer3DModel(**CONFIG)
    with safe_open(path, "pt") as f:
        state = {k: f.get_tensor(k).to(dtype) for k in f.keys()}
    model.load_state_dict(convert_wan_transformer_to_diffusers(state), strict=True, assign=True)
    del state
    # The rotary tables are buffers computed at construction: made on the meta device, so made again.
    model.rope = WanRotaryPosEmbed(128, (1, 2, 2), 1024)
    return model.eval()


def timed(module, log):
    """Adds the seconds of every call of module.forward to log[0]."""
    forward = module.forward

    def wrapped(*args, **kwargs):
        start = time.perf_counter()
        out = forward(*args, **kwargs)
        log[0] += time.perf_counter() - start
        return out

    module.forward = wrapped


def run(threads, dtype, folder):
    import numpy as np
    from diffusers import AutoencoderKLWan, FlowMatchEulerDiscreteScheduler, WanPipeline
    from safetensors.torch import load_file

    torch.set_num_threads(threads)
    steps = int(os.environ.get("TAVRIN_BENCH_STEPS", "10"))
    frames = int(os.environ.get("TAVRIN_BENCH_FRAMES", "17"))
    files = [os.path.join(folder, n) for n in ("wan_t2v_1_3b.safetensors", "wan21_vae.safetensors")]
    start = time.perf_counter()
    model = load_transformer(files[0], dtype)
    vae = AutoencoderKLWan().eval()
    vae.load_state_dict(load_file(files[1]), strict=True)
    scheduler = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=5.0, use_dynamic_shifting=False)
    pipe = WanPipeline(tokenizer=None, text_encoder=None, transformer=model, vae=vae, scheduler=scheduler)
    pipe.set_progress_bar_config(disable=True)
    context = torch.from_numpy(np.fromfile(os.path.join(folder, "context.f32"), dtype="<f4").reshape(1, 512, 4096))
    load_s = time.perf_counter() - start
    rss_after_load = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    network, decode = [0.0], [0.0]
    timed(model, network)
    timed(vae.decoder, decode)
    start = time.perf_counter()
    with torch.inference_mode():
        video = pipe(prompt=None, prompt_embeds=context.to(dtype), height=HEIGHT, width=WIDTH, num_frames=frames,
                     num_inference_steps=steps, guidance_scale=1.0, output_type="np",
                     generator=torch.Generator("cpu").manual_seed(42)).frames[0]
    gen_s = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    weights = sum(os.path.getsize(f) for f in files) / (1024.0 * 1024.0)
    print(f"PyTorch {str(dtype).split('.')[-1]}, {threads} threads, {WIDTH}x{HEIGHT}, {frames} frames, {steps} steps "
          f"flow euler, no CFG ({video.shape[0]} frames out)")
    print(f"  seconds per video {gen_s:.1f}: transformer {network[0]:.1f} ({network[0] / steps:.2f} s per step), "
          f"autoencoder decode {decode[0]:.1f}")
    print(f"  load {load_s:.1f} s")
    print(f"  peak RSS {peak:.0f} MiB (after loading {rss_after_load:.0f} MiB), weights on disk {weights:.0f} MiB, "
          f"ratio {peak / weights:.2f}")


LTX_TEXT_TOKENS, LTX_CAPTION = 1024, 3840


def ltx_dir():
    return os.path.join(os.environ.get("TAVRIN_REFMODELS", "/tmp/tavrin-models"), "full", "ltxav_video")


def ltx_transformer_state():
    """The 2-block transformer's random weights (F16 values), in diffusers' names."""
    from diffusers import LTX2VideoTransformer3DModel

    gen = torch.Generator().manual_seed(0)
    with torch.device("meta"):
        model = LTX2VideoTransformer3DModel(num_layers=2, rope_type="split")
    tensors = {}
    for name, p in model.named_parameters():
        if p.ndim >= 2:
            a = (3.0 / p[0].numel()) ** 0.5
            v = (torch.rand(p.shape, generator=gen) * 2 - 1) * a
        elif name.endswith(".weight"):
            v = torch.ones(p.shape)
        else:
            v = (torch.rand(p.shape, generator=gen) * 2 - 1) * 0.05
        tensors[name] = v.half()
    return tensors


def ltx_video_vae():
    from diffusers import AutoencoderKLLTX2Video

    # The released configuration names its compression (32 in space, 8 in time): diffusers would
    # count the temporal-only down block as spatial too and size the latent for 64 and 16.
    torch.manual_seed(5)
    return AutoencoderKLLTX2Video(timestep_conditioning=True, spatial_compression_ratio=32,
                                  temporal_compression_ratio=8).eval()


def ltx_audio():
    """(decoder, vocoder with bandwidth extension, single-file entries) of the audio fixtures."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fixtures"))
    import make_audio_vae_fixtures as av

    vae, vocoder, entries, _, _ = av.ltx_build({}, {}, True, False)
    return vae, vocoder, entries, av


def make_ltxav(folder):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "models"))
    import original_layout as ol
    from safetensors.torch import save_file

    os.makedirs(folder, exist_ok=True)
    tensors = ltx_transformer_state()
    save_file({k: v.contiguous() for k, v in ol.ltx2_transformer_to_original(tensors).items()},
              os.path.join(folder, "ltxav_2blocks.safetensors"))
    del tensors
    vae = ltx_video_vae()
    save_file({k: v.contiguous() for k, v in ol.ltx2_video_vae_to_original(vae.state_dict()).items()},
              os.path.join(folder, "ltx2_vae.safetensors"))
    del vae
    _, _, entries, av = ltx_audio()
    av.write_manifest_file(entries, os.path.join(folder, "ltx_audio_vae.safetensors"))
    gen = torch.Generator().manual_seed(1)
    context = torch.randn(LTX_TEXT_TOKENS, 2 * LTX_CAPTION, generator=gen) * 0.2
    context.numpy().astype("<f4").tofile(os.path.join(folder, "context.f32"))
    print(f"wrote {folder}")


class SplitContext(torch.nn.Module):
    """Stands in for LTX2TextConnectors: the fixed context is both connectors' outputs side by side."""

    device = torch.device("cpu")  # what the pipeline asks of its modules
    dtype = torch.float32

    def forward(self, embeds, mask, padding_side="left"):
        return embeds[..., :LTX_CAPTION], embeds[..., LTX_CAPTION:], mask


def run_ltxav(threads, dtype, folder):
    import numpy as np
    from diffusers import FlowMatchEulerDiscreteScheduler, LTX2Pipeline, LTX2VideoTransformer3DModel

    torch.set_num_threads(threads)
    steps = int(os.environ.get("TAVRIN_BENCH_STEPS", "10"))
    frames = int(os.environ.get("TAVRIN_BENCH_FRAMES", "25"))
    width = int(os.environ.get("TAVRIN_BENCH_WIDTH", "768"))
    height = int(os.environ.get("TAVRIN_BENCH_HEIGHT", "512"))
    files = [os.path.join(folder, n) for n in ("ltxav_2blocks.safetensors", "ltx2_vae.safetensors",
                                               "ltx_audio_vae.safetensors")]
    start = time.perf_counter()
    model = LTX2VideoTransformer3DModel(num_layers=2, rope_type="split")
    model.load_state_dict({k: v.to(dtype) for k, v in ltx_transformer_state().items()}, strict=True)
    model = model.to(dtype).eval()
    vae = ltx_video_vae().to(dtype)
    audio_vae, vocoder, _, _ = ltx_audio()
    audio_vae, vocoder = audio_vae.to(dtype), vocoder.to(dtype)
    scheduler = FlowMatchEulerDiscreteScheduler(use_dynamic_shifting=True, base_shift=0.95, max_shift=2.05,
                                                base_image_seq_len=1024, max_image_seq_len=4096)
    pipe = LTX2Pipeline(scheduler=scheduler, vae=vae, audio_vae=audio_vae, text_encoder=None, tokenizer=None,
                        connectors=SplitContext(), transformer=model, vocoder=vocoder)
    pipe.set_progress_bar_config(disable=True)
    context = torch.from_numpy(np.fromfile(os.path.join(folder, "context.f32"), dtype="<f4").reshape(
        1, LTX_TEXT_TOKENS, 2 * LTX_CAPTION))
    load_s = time.perf_counter() - start
    rss_after_load = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    network, decode, audio_decode = [0.0], [0.0], [0.0]
    timed(model, network)
    timed(vae.decoder, decode)
    timed(audio_vae.decoder, audio_decode)
    timed(vocoder, audio_decode)
    start = time.perf_counter()
    with torch.inference_mode():
        video, audio = pipe(prompt=None, prompt_embeds=context.to(dtype),
                            prompt_attention_mask=torch.ones(1, LTX_TEXT_TOKENS, dtype=torch.long), height=height,
                            width=width, num_frames=frames, frame_rate=24.0, num_inference_steps=steps,
                            guidance_scale=1.0, stg_scale=0.0, modality_scale=1.0, guidance_rescale=0.0,
                            audio_guidance_scale=1.0, audio_stg_scale=0.0, audio_modality_scale=1.0,
                            audio_guidance_rescale=0.0, output_type="np", return_dict=False,
                            generator=torch.Generator("cpu").manual_seed(42))
    gen_s = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    weights = sum(os.path.getsize(f) for f in files) / (1024.0 * 1024.0)
    print(f"PyTorch LTX2Pipeline (2 blocks) {str(dtype).split('.')[-1]}, {threads} threads, {width}x{height}, "
          f"{frames} frames, {steps} steps euler, no guidance (video {tuple(np.asarray(video).shape)}, audio "
          f"{tuple(audio.shape)})")
    other = gen_s - network[0] - decode[0] - audio_decode[0]
    print(f"  seconds per video {gen_s:.1f}: transformer {network[0]:.1f} ({network[0] / steps:.2f} s per step), "
          f"autoencoder decode {decode[0]:.1f}, audio decode {audio_decode[0]:.1f}, other {other:.1f}")
    print(f"  load {load_s:.1f} s")
    print(f"  peak RSS {peak:.0f} MiB (after loading {rss_after_load:.0f} MiB), weights on disk {weights:.0f} MiB, "
          f"ratio {peak / weights:.2f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "make-ltxav":
        make_ltxav(sys.argv[2] if len(sys.argv) > 2 else ltx_dir())
        return
    if len(sys.argv) > 1 and sys.argv[1] == "ltxav":
        threads = int(sys.argv[2]) if len(sys.argv) > 2 else 4
        dtype = {"float32": torch.float32, "bfloat16": torch.bfloat16}[sys.argv[3] if len(sys.argv) > 3 else "float32"]
        run_ltxav(threads, dtype, sys.argv[4] if len(sys.argv) > 4 else ltx_dir())
        return
    if len(sys.argv) > 1 and sys.argv[1] == "make":
        make(sys.argv[2] if len(sys.argv) > 2 else default_dir())
        return
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = {"float32": torch.float32, "bfloat16": torch.bfloat16}[sys.argv[2] if len(sys.argv) > 2 else "float32"]
    run(threads, dtype, sys.argv[3] if len(sys.argv) > 3 else default_dir())


if __name__ == "__main__":
    main()
