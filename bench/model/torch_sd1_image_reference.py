#!/usr/bin/env python3
"""The work of bench_sd1_image in PyTorch: diffusers' StableDiffusionPipeline on the same full-size
random SD 1.x files (the single file with its diffusers folder as the configuration), 512x512,
20 Euler steps (EulerDiscreteScheduler, the folder's schedule), CFG 7, seed 42, one dtype per run so
that the peak resident size (getrusage) is that dtype's own.

  python bench/model/torch_sd1_image_reference.py [threads (4)] [float32|bfloat16] [model file] [--runtime=NAME]
TAVRIN_BENCH_SIZE and TAVRIN_BENCH_STEPS change the size and the step count; TAVRIN_BENCH_SAVE=PATH
writes the image as an 8-bit PNG (tools/models/psnr.py compares two of them).

--runtime=openvino-f32|openvino|onnxruntime runs the same image with the UNet and the autoencoder's
decoder on that runtime (bench/common/peers.py; converted from the diffusers folder beside the model
file in a child process the first time and cached, so the timed process holds only the runtime's own
copy), the text encoder in PyTorch, and the same Euler loop as the pipeline's.
"""
import os
import resource
import subprocess
import sys
import time

import torch
from diffusers import AutoencoderKL, EulerDiscreteScheduler, StableDiffusionPipeline, UNet2DConditionModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import peers  # noqa: E402


class Step(torch.nn.Module):
    def __init__(self, unet):
        super().__init__()
        self.unet = unet

    def forward(self, sample, timestep, context):
        return self.unet(sample, timestep, context, return_dict=False)[0]


class Decode(torch.nn.Module):
    def __init__(self, vae):
        super().__init__()
        self.vae = vae

    def forward(self, z):
        return self.vae.decode(z, return_dict=False)[0]


def save_image(pixels):
    """Writes pixels ([1, 3, H, W] in [-1, 1], the decoder's output) to $TAVRIN_BENCH_SAVE as a PNG."""
    path = os.environ.get("TAVRIN_BENCH_SAVE")
    if not path:
        return
    from PIL import Image

    rgb = ((pixels[0].float().clamp(-1, 1) + 1) * 127.5).round().to(torch.uint8).permute(1, 2, 0).numpy()
    Image.fromarray(rgb).save(path)


def peer_modules(runtime, folder, size, threads, convert_only=False):
    """The UNet step and the decoder compiled for a peer runtime, from the cache (converting them in
    this process when convert_only, else in a child process first)."""
    keys = (f"sd1_file_unet_{size}", f"sd1_file_decode_{size}")
    if not convert_only and not all(peers.converted(runtime, k) for k in keys):
        subprocess.run([sys.executable, os.path.abspath(__file__), str(threads), "float32", folder,
                        f"--runtime={runtime}", "--convert"], check=True)
    lat = size // 8
    x, t, ctx, z = torch.randn(2, 4, lat, lat), torch.tensor([500.0, 500.0]), torch.randn(2, 77, 768), \
        torch.randn(1, 4, lat, lat)
    unet = UNet2DConditionModel.from_pretrained(folder, subfolder="unet").eval() if convert_only else None
    step = peers.Compiled(Step(unet) if unet is not None else None, (x, t, ctx), runtime, threads, cache_key=keys[0],
                          input_names=["sample", "timestep", "context"])
    del unet
    vae = AutoencoderKL.from_pretrained(folder, subfolder="vae").eval() if convert_only else None
    decode = peers.Compiled(Decode(vae) if vae is not None else None, (z,), runtime, threads, cache_key=keys[1])
    return step, decode


def peer_image(runtime, threads, model, size, steps):
    from transformers import CLIPTextModel, CLIPTokenizer

    folder = os.path.join(os.path.dirname(os.path.abspath(model)), "diffusers")
    start = time.perf_counter()
    step, decode = peer_modules(runtime, folder, size, threads)
    tokenizer = CLIPTokenizer.from_pretrained(folder, subfolder="tokenizer")
    text_encoder = CLIPTextModel.from_pretrained(folder, subfolder="text_encoder").eval()
    scheduler = EulerDiscreteScheduler.from_pretrained(folder, subfolder="scheduler")
    load_s = time.perf_counter() - start
    rss_after_load = peers.peak_rss_mib()

    start = time.perf_counter()
    with torch.inference_mode():
        def encode(text):
            ids = tokenizer(text, padding="max_length", max_length=tokenizer.model_max_length, truncation=True,
                            return_tensors="pt").input_ids
            return text_encoder(ids)[0]

        ctx = torch.cat([encode("blurry"), encode("a photo of a cat")])
        scheduler.set_timesteps(steps)
        latents = torch.randn(1, 4, size // 8, size // 8, generator=torch.Generator("cpu").manual_seed(42))
        latents = latents * scheduler.init_noise_sigma
        for t in scheduler.timesteps:
            inp = scheduler.scale_model_input(torch.cat([latents] * 2), t)
            noise = step(inp, t.float().expand(2).contiguous(), ctx)
            uncond, cond = noise.chunk(2)
            latents = scheduler.step(uncond + 7.0 * (cond - uncond), t, latents).prev_sample
        pixels = decode(latents / 0.18215)
    gen_s = time.perf_counter() - start
    peak = peers.peak_rss_mib()
    save_image(pixels)
    weights = os.path.getsize(model) / (1024.0 * 1024.0)
    print(f"{peers.describe(runtime)} (inference precision {step.precision}), {threads} threads, {size}x{size}, "
          f"{steps} steps euler, CFG 7")
    print(f"  load {load_s:.1f} s, seconds per image {gen_s:.1f} ({gen_s / steps:.2f} s per step)")
    print(f"  peak RSS {peak:.0f} MiB (after loading {rss_after_load:.0f} MiB), weights on disk {weights:.0f} MiB, "
          f"ratio {peak / weights:.2f}")


def main():
    runtime = peers.runtime_arg(sys.argv, default="torch")
    convert_only = "--convert" in sys.argv
    if convert_only:
        sys.argv.remove("--convert")
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype_name = sys.argv[2] if len(sys.argv) > 2 else "float32"
    models = os.environ.get("TAVRIN_REFMODELS", "/tmp/tavrin-models")
    model = sys.argv[3] if len(sys.argv) > 3 else f"{models}/full/sd1/sd1.safetensors"
    config = os.path.join(os.path.dirname(os.path.abspath(model)), "diffusers")
    size = int(os.environ.get("TAVRIN_BENCH_SIZE", "512"))
    steps = int(os.environ.get("TAVRIN_BENCH_STEPS", "20"))
    dtype = {"float32": torch.float32, "bfloat16": torch.bfloat16}[dtype_name]
    torch.set_num_threads(threads)
    if convert_only:
        peer_modules(runtime, model, size, threads, convert_only=True)
        return
    if not runtime.startswith("torch"):
        peer_image(runtime, threads, model, size, steps)
        return

    start = time.perf_counter()
    pipe = StableDiffusionPipeline.from_single_file(model, config=config, local_files_only=True, dtype=dtype)
    pipe.scheduler = EulerDiscreteScheduler.from_config(pipe.scheduler.config)
    pipe.set_progress_bar_config(disable=True)
    load_s = time.perf_counter() - start
    rss_after_load = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

    start = time.perf_counter()
    with torch.inference_mode():
        out = pipe(prompt="a photo of a cat", negative_prompt="blurry", width=size, height=size,
                   num_inference_steps=steps, guidance_scale=7.0, generator=torch.Generator("cpu").manual_seed(42),
                   output_type="pt")
    gen_s = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    save_image(out.images * 2 - 1)  # the pipeline's tensors are in [0, 1]
    weights = os.path.getsize(model) / (1024.0 * 1024.0)
    print(f"PyTorch {torch.__version__} {dtype_name}, {threads} threads, {size}x{size}, {steps} steps euler, CFG 7")
    print(f"  load {load_s:.1f} s, seconds per image {gen_s:.1f} ({gen_s / steps:.2f} s per step)")
    print(f"  peak RSS {peak:.0f} MiB (after loading {rss_after_load:.0f} MiB), weights on disk {weights:.0f} MiB, "
          f"ratio {peak / weights:.2f}")


if __name__ == "__main__":
    main()
