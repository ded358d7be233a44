#!/usr/bin/env python3
"""The work of bench_unet in PyTorch: one evaluation of diffusers' UNet2DConditionModel with the
published SD 1.x configuration and random weights, latent 64x64x4 at batch 2 (classifier-free
guidance at 512x512), a 77x768 context, in float32 and bfloat16, at a given thread count; then the
same step with the SD 1.x ControlNet (ControlNetModel from the UNet, 512x512 hint) run before it.

  python bench/model/torch_unet_reference.py [threads (default 4)] [repeats (default 3)] [--runtime=NAME]

--runtime times the plain step (no ControlNet) on one runtime of bench/common/peers.py (torch,
torch-bf16, openvino-f32, openvino, onnxruntime) and prints the process's peak resident size; without
it, PyTorch float32 and bfloat16 with and without the ControlNet.
"""
import os
import sys
import time

import torch
from diffusers import ControlNetModel, UNet2DConditionModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import peers  # noqa: E402

SD1 = dict(act_fn="silu", center_input_sample=False, downsample_padding=1, flip_sin_to_cos=True, freq_shift=0,
           in_channels=4, out_channels=4, layers_per_block=2, mid_block_scale_factor=1, norm_eps=1e-5,
           norm_num_groups=32, sample_size=64, block_out_channels=[320, 640, 1280, 1280],
           down_block_types=["CrossAttnDownBlock2D"] * 3 + ["DownBlock2D"],
           up_block_types=["UpBlock2D"] + ["CrossAttnUpBlock2D"] * 3, attention_head_dim=8,
           cross_attention_dim=768)


UNET_KEY = "sd1_unet_b2_64"


class Step(torch.nn.Module):
    """The UNet as a function of its three tensors (what the peers convert)."""

    def __init__(self, unet):
        super().__init__()
        self.unet = unet

    def forward(self, sample, timestep, context):
        return self.unet(sample, timestep, context, return_dict=False)[0]


def timed(fn, repeats):
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def one_runtime(runtime, model, x, t, ctx, threads, repeats):
    if runtime.startswith("torch"):
        dtype = torch.bfloat16 if runtime == "torch-bf16" else torch.float32
        m = model.to(dtype)
        with torch.inference_mode():
            times = timed(lambda: m(x.to(dtype), t, ctx.to(dtype)), repeats)
        extra = ""
    else:
        step = peers.Compiled(Step(model) if model is not None else None, (x, t, ctx), runtime, threads,
                              cache_key=UNET_KEY, input_names=["sample", "timestep", "context"])
        del model
        times = timed(lambda: step(x, t, ctx), repeats)
        extra = f", inference precision {step.precision}" if runtime.startswith("openvino") else ""
    print(f"{peers.describe(runtime)} UNet2DConditionModel SD1 step{extra}, threads {threads}: "
          f"min {min(times):.2f} s, mean {sum(times) / len(times):.2f} s over {repeats}, "
          f"peak RSS {peers.peak_rss_mib():.0f} MiB")


def main():
    runtime = peers.runtime_arg(sys.argv, default=None)
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    # A converted UNet in the peers' cache is read from there: the process then holds only the
    # runtime's copy of the weights (its peak resident size is the runtime's own).
    cached = runtime is not None and not runtime.startswith("torch") and peers.converted(runtime, UNET_KEY)
    model = None if cached else UNet2DConditionModel(**SD1).eval()
    x = torch.randn(2, 4, 64, 64)
    t = torch.tensor([500.0, 500.0])
    ctx = torch.randn(2, 77, 768)
    if runtime is not None:
        one_runtime(runtime, model, x, t, ctx, threads, repeats)
        return
    for dtype in (torch.float32, torch.bfloat16):
        m = model.to(dtype)
        with torch.inference_mode():
            m(x.to(dtype), t, ctx.to(dtype))  # warm-up
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                m(x.to(dtype), t, ctx.to(dtype))
                times.append(time.perf_counter() - start)
        print(f"torch {torch.__version__} UNet2DConditionModel SD1 step, {str(dtype).split('.')[-1]}, threads "
              f"{threads}: min {min(times):.2f} s, mean {sum(times) / len(times):.2f} s over {repeats}")

    controlnet = ControlNetModel.from_unet(model.float()).eval()
    hint = torch.rand(2, 3, 512, 512)
    for dtype in (torch.float32, torch.bfloat16):
        m, c = model.to(dtype), controlnet.to(dtype)

        def step():
            down, mid = c(x.to(dtype), t, ctx.to(dtype), controlnet_cond=hint.to(dtype), conditioning_scale=0.9,
                          return_dict=False)
            m(x.to(dtype), t, ctx.to(dtype), down_block_additional_residuals=down, mid_block_additional_residual=mid)

        with torch.inference_mode():
            step()  # warm-up
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                step()
                times.append(time.perf_counter() - start)
        print(f"torch {torch.__version__} ControlNetModel + UNet2DConditionModel SD1 step, "
              f"{str(dtype).split('.')[-1]}, threads {threads}: min {min(times):.2f} s, "
              f"mean {sum(times) / len(times):.2f} s over {repeats}")


if __name__ == "__main__":
    main()
