#!/usr/bin/env python3
"""Times the work of BM_Sd1Decode512 in PyTorch on the CPU: diffusers.AutoencoderKL at SD 1.x's
configuration (widths 128/256/512/512, random F32 weights) decoding a 1x4x64x64 latent to a
512x512 image, whole and with diffusers' own tiling at 256x256-pixel tiles (32x32 latent units;
diffusers blends a quarter of each tile, where the program's default overlap is a half).

Run: python3 bench/model/torch_vae_reference.py [threads (default 4)] [--runtime=NAME]
--runtime times the whole decode on one runtime of bench/common/peers.py (torch, torch-bf16,
openvino-f32, openvino, onnxruntime) and prints the process's peak resident size.

--wan times BM_WanDecode17x256 / BM_WanEncode17x256 instead: diffusers.AutoencoderKLWan at its
default (Wan 2.1) configuration, random float32 weights, decoding a 1x16x5x32x32 latent to 17
frames of 256x256 and encoding such a clip, with the peak resident size.

--hunyuan times BM_HunyuanDecode17x256 instead: diffusers.AutoencoderKLHunyuanVideo15 at its
default configuration (the encoder dropped, as the program builds the decoder only), random float32
weights, decoding a 1x32x5x16x16 latent to 17 frames of 256x256 in one piece (diffusers has no
temporal tiling), with the peak resident size.

--ltx times BM_LTXDecode25x256 / BM_LTXEncode25x256 instead: diffusers.AutoencoderKLLTX2Video at its
default configuration with timestep_conditioning, random float32 weights, decoding a 1x128x4x8x8
latent (timestep 0.05) to 25 frames of 256x256 in one piece and encoding such a clip, with the peak
resident size.

--minimax times BM_MiniMaxDecode7x256 / BM_MiniMaxEncode17x256 instead: diffusers.AutoencoderKLMiniMaxH3
at its default configuration, random float32 weights (layer scales 0.1 and register tokens drawn, as
the program's benchmark sets them), decoding a 1x24x7x16x16 latent (one window) to 22 frames of
256x256 and encoding 17 frames of 256x256 (one tile and one clip each: diffusers' tiling, on by
default, cuts nothing at 256 pixels); --decode or --encode times only that half, so each process's
peak resident size is its own.

--mage times BM_MageDecode1024 / BM_MageEncode1024 instead: the Mage autoencoder module of the
fixture script (tools/fixtures/mage_vae_reference.py, written from the model's description; no
published implementation exists) at its released widths, random float32 weights, decoding a
1x128x64x64 latent to 1024x1024 and encoding a 1024x1024 image in one piece (no tiling in the module);
--decode or --encode times only that half.
"""

import os
import sys

import torch
from diffusers import AutoencoderKL

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import peers  # noqa: E402
from timing import best_ms  # noqa: E402


VAE_KEY = "sd1_vae_decode_64"


class Decode(torch.nn.Module):
    def __init__(self, vae):
        super().__init__()
        self.vae = vae

    def forward(self, z):
        return self.vae.decode(z, return_dict=False)[0]


@torch.no_grad()
def wan(threads):
    from diffusers import AutoencoderKLWan

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    vae = AutoencoderKLWan().eval()
    params = sum(p.numel() for p in vae.parameters()) / 1e6
    z = torch.randn(1, 16, 5, 32, 32)
    x = torch.rand(1, 3, 17, 256, 256) * 2 - 1
    print(f"torch {torch.__version__}, CPU ({torch.backends.cpu.get_cpu_capability()}), float32, threads {threads}, "
          f"{params:.1f} M parameters")
    dec = best_ms(lambda: vae.decode(z).sample, 1)
    print(f"AutoencoderKLWan.decode 5x32x32 -> 17x256x256: {dec:.0f} ms (best of 1 after a warm-up), "
          f"peak RSS {peers.peak_rss_mib():.0f} MiB")
    enc = best_ms(lambda: vae.encode(x).latent_dist.mode(), 1)
    print(f"AutoencoderKLWan.encode 17x256x256: {enc:.0f} ms (best of 1 after a warm-up), "
          f"peak RSS {peers.peak_rss_mib():.0f} MiB")


@torch.no_grad()
def hunyuan(threads):
    from diffusers import AutoencoderKLHunyuanVideo15

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    vae = AutoencoderKLHunyuanVideo15().eval()
    vae.encoder = None
    params = sum(p.numel() for p in vae.parameters()) / 1e6
    z = torch.randn(1, 32, 5, 16, 16)
    print(f"torch {torch.__version__}, CPU ({torch.backends.cpu.get_cpu_capability()}), float32, threads {threads}, "
          f"{params:.1f} M parameters")
    dec = best_ms(lambda: vae.decode(z).sample, 1)
    print(f"AutoencoderKLHunyuanVideo15.decode 5x16x16 -> 17x256x256: {dec:.0f} ms (best of 1 after a warm-up), "
          f"peak RSS {peers.peak_rss_mib():.0f} MiB")


@torch.no_grad()
def ltx(threads):
    from diffusers import AutoencoderKLLTX2Video

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    vae = AutoencoderKLLTX2Video(timestep_conditioning=True).eval()
    params = sum(p.numel() for p in vae.parameters()) / 1e6
    z = torch.randn(1, 128, 4, 8, 8)
    x = torch.rand(1, 3, 25, 256, 256) * 2 - 1
    temb = torch.tensor([0.05])
    print(f"torch {torch.__version__}, CPU ({torch.backends.cpu.get_cpu_capability()}), float32, threads {threads}, "
          f"{params:.1f} M parameters")
    dec = best_ms(lambda: vae.decode(z, temb).sample, 1)
    print(f"AutoencoderKLLTX2Video.decode 4x8x8 -> 25x256x256: {dec:.0f} ms (best of 1 after a warm-up), "
          f"peak RSS {peers.peak_rss_mib():.0f} MiB")
    enc = best_ms(lambda: vae.encode(x).latent_dist.mode(), 1)
    print(f"AutoencoderKLLTX2Video.encode 25x256x256: {enc:.0f} ms (best of 1 after a warm-up), "
          f"peak RSS {peers.peak_rss_mib():.0f} MiB")


@torch.no_grad()
def minimax(threads, parts):
    from diffusers import AutoencoderKLMiniMaxH3

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    vae = AutoencoderKLMiniMaxH3().eval()
    for block in vae.decoder.transformer_blocks:
        block.scale1.fill_(0.1)
        block.scale2.fill_(0.1)
    vae.decoder.register_tokens.normal_()
    params = sum(p.numel() for p in vae.parameters()) / 1e6
    print(f"torch {torch.__version__}, CPU ({torch.backends.cpu.get_cpu_capability()}), float32, threads {threads}, "
          f"{params:.1f} M parameters")
    if "decode" in parts:
        z = torch.randn(1, 24, 7, 16, 16)
        dec = best_ms(lambda: vae.decode(z).sample, 1)
        print(f"AutoencoderKLMiniMaxH3.decode 7x16x16 -> 22x256x256: {dec:.0f} ms (best of 1 after a warm-up), "
              f"peak RSS {peers.peak_rss_mib():.0f} MiB")
    if "encode" in parts:
        x = torch.rand(1, 3, 17, 256, 256)
        enc = best_ms(lambda: vae.encode(x).latent_dist.mode(), 1)
        print(f"AutoencoderKLMiniMaxH3.encode 17x256x256: {enc:.0f} ms (best of 1 after a warm-up), "
              f"peak RSS {peers.peak_rss_mib():.0f} MiB")


@torch.no_grad()
def mage(threads, parts):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fixtures"))
    import mage_vae_reference as mv

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    vae = mv.MageVAE().eval()
    params = sum(p.numel() for p in vae.parameters()) / 1e6
    print(f"torch {torch.__version__}, CPU ({torch.backends.cpu.get_cpu_capability()}), float32, threads {threads}, "
          f"{params:.1f} M parameters")
    if "decode" in parts:
        z = torch.randn(1, 128, 64, 64)
        dec = best_ms(lambda: vae.decode(z), 1)
        print(f"Mage decode 64x64 -> 1024x1024: {dec:.0f} ms (best of 1 after a warm-up), "
              f"peak RSS {peers.peak_rss_mib():.0f} MiB")
    if "encode" in parts:
        x = torch.rand(1, 3, 1024, 1024) * 2 - 1
        enc = best_ms(lambda: vae.encode_moments(x), 1)
        print(f"Mage encode 1024x1024: {enc:.0f} ms (best of 1 after a warm-up), "
              f"peak RSS {peers.peak_rss_mib():.0f} MiB")


@torch.no_grad()
def main():
    for name, fn in (("--mage", mage),):
        if name in sys.argv:
            sys.argv.remove(name)
            parts = [p for p in ("decode", "encode") if "--" + p in sys.argv] or ["decode", "encode"]
            for p in parts:
                if "--" + p in sys.argv:
                    sys.argv.remove("--" + p)
            fn(int(sys.argv[1]) if len(sys.argv) > 1 else 4, parts)
            return
    if "--minimax" in sys.argv:
        sys.argv.remove("--minimax")
        parts = [p for p in ("decode", "encode") if "--" + p in sys.argv] or ["decode", "encode"]
        for p in parts:
            if "--" + p in sys.argv:
                sys.argv.remove("--" + p)
        minimax(int(sys.argv[1]) if len(sys.argv) > 1 else 4, parts)
        return
    if "--ltx" in sys.argv:
        sys.argv.remove("--ltx")
        ltx(int(sys.argv[1]) if len(sys.argv) > 1 else 4)
        return
    if "--hunyuan" in sys.argv:
        sys.argv.remove("--hunyuan")
        hunyuan(int(sys.argv[1]) if len(sys.argv) > 1 else 4)
        return
    if "--wan" in sys.argv:
        sys.argv.remove("--wan")
        wan(int(sys.argv[1]) if len(sys.argv) > 1 else 4)
        return
    runtime = peers.runtime_arg(sys.argv, default=None)
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    # A converted decoder in the peers' cache is read from there, so the process holds only the
    # runtime's copy of the weights.
    cached = runtime is not None and not runtime.startswith("torch") and peers.converted(runtime, VAE_KEY)
    vae = None if cached else AutoencoderKL(
        block_out_channels=(128, 256, 512, 512), down_block_types=("DownEncoderBlock2D",) * 4,
        up_block_types=("UpDecoderBlock2D",) * 4, layers_per_block=2, latent_channels=4, norm_num_groups=32,
        sample_size=512).eval()
    z = torch.randn(1, 4, 64, 64)
    if runtime is not None:
        if runtime.startswith("torch"):
            dtype = torch.bfloat16 if runtime == "torch-bf16" else torch.float32
            dec = Decode(vae.to(dtype))
            ms = best_ms(lambda: dec(z.to(dtype)), 3)
            extra = ""
        else:
            dec = peers.Compiled(Decode(vae) if vae is not None else None, (z,), runtime, threads, cache_key=VAE_KEY)
            del vae
            ms = best_ms(lambda: dec(z), 3)
            extra = f", inference precision {dec.precision}" if runtime.startswith("openvino") else ""
        print(f"{peers.describe(runtime)} AutoencoderKL.decode 64x64x4 -> 512x512, whole{extra}, threads {threads}: "
              f"{ms:.0f} ms (best of 3), peak RSS {peers.peak_rss_mib():.0f} MiB")
        return
    print(f"torch {torch.__version__}, CPU, threads {threads}")
    whole = best_ms(lambda: vae.decode(z).sample, 3)
    print(f"AutoencoderKL.decode 64x64x4 -> 512x512, whole: {whole:.0f} ms")
    vae.enable_tiling()
    vae.tile_sample_min_size = 256
    vae.tile_latent_min_size = 32
    tiled = best_ms(lambda: vae.decode(z).sample, 3)
    print(f"AutoencoderKL.decode 64x64x4 -> 512x512, tiled 256px (overlap 0.25): {tiled:.0f} ms")


if __name__ == "__main__":
    main()
