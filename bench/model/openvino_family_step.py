#!/usr/bin/env python3
"""One denoising call of a family's step benchmark in OpenVINO float32: the diffusers network the
family's PyTorch reference script builds (the same configuration, random weights and inputs),
converted whole with openvino.convert_model (bench/common/peers.py; the conversion is cached under
$TAVRIN_PEER_CACHE, default /tmp/tavrin-peers, so later rounds only compile it), compiled for the
CPU with INFERENCE_PRECISION_HINT f32 at the given thread count. Prints one call after a warm-up
(min and mean over `repeats`) and the process's peak resident size, or why the network does not
convert (the converter's error, or too little free memory for the conversion: about five times
the module's bytes beside it).

  python bench/model/openvino_family_step.py FAMILY [threads (default 4)] [repeats (default 1)]

FAMILY: flux, chroma, flux3, sd3, qwen_image, z_image, wan, ltx2, hunyuan.
"""
import importlib.util
import os
import sys
import time
import traceback

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import peers  # noqa: E402


def available_bytes():
    """MemAvailable of /proc/meminfo in bytes, or None where there is none."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def reference(name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Call(torch.nn.Module):
    """The network as a function of its tensor inputs, in order; `fixed` are the other arguments."""

    def __init__(self, model, names, fixed):
        super().__init__()
        self.model, self.names, self.fixed = model, names, fixed

    def forward(self, *tensors):
        out = self.model(**dict(zip(self.names, tensors)), **self.fixed, return_dict=False)
        return out[0] if isinstance(out, (tuple, list)) else out


def flux_ids(l_img, l_txt, grid, width=3, half=1.0):
    img = torch.zeros(l_img, width)
    img[:, 1] = torch.arange(grid).repeat_interleave(grid).float() * half
    img[:, 2] = torch.arange(grid).repeat(grid).float() * half
    txt = torch.zeros(l_txt, width)
    if width == 4:
        txt[:, 3] = torch.arange(l_txt).float()
    return img, txt


def flux(build):
    f = reference("torch_flux_reference")
    img_ids, txt_ids = flux_ids(f.L_IMG, f.L_TXT, f.GRID)
    inputs = dict(hidden_states=torch.randn(1, f.L_IMG, 64), encoder_hidden_states=torch.randn(1, f.L_TXT, 4096),
                  pooled_projections=torch.randn(1, 768), timestep=torch.tensor([0.5]), img_ids=img_ids,
                  txt_ids=txt_ids, guidance=torch.tensor([3.5]))
    return (f.make_step_model(torch.float32) if build else None), inputs, {}


def chroma(build):
    f = reference("torch_flux_reference")
    img_ids, txt_ids = flux_ids(f.L_IMG, f.L_TXT, f.GRID)
    mask = torch.cat([torch.arange(f.L_TXT) < 64, torch.ones(f.L_IMG, dtype=torch.bool)])[None]
    inputs = dict(hidden_states=torch.randn(1, f.L_IMG, 64), encoder_hidden_states=torch.randn(1, f.L_TXT, 4096),
                  timestep=torch.tensor([0.5]), img_ids=img_ids, txt_ids=txt_ids, attention_mask=mask)
    return (f.make_step_model(torch.float32, chroma=True) if build else None), inputs, {}


def flux3(build):
    from diffusers import Flux3Transformer2DModel

    f = reference("torch_flux_reference")
    img_ids, txt_ids = flux_ids(f.L_IMG, f.L_TXT, f.GRID, width=4, half=0.5)
    inputs = dict(hidden_states=torch.randn(1, f.L_IMG, 128), encoder_hidden_states=torch.randn(1, f.L_TXT, 20480),
                  timestep=torch.tensor([0.5]), img_ids=img_ids, txt_ids=txt_ids)
    model = None
    if build:
        from torch_weights import fill_uniform_fan_in

        model = fill_uniform_fan_in(Flux3Transformer2DModel(num_layers=1, num_single_layers=4).eval())
    return model, inputs, {}


def sd3(build):
    m = reference("torch_mmdit_reference")
    inputs = dict(hidden_states=torch.randn(1, 16, 128, 128), encoder_hidden_states=torch.randn(1, 154, 4096),
                  pooled_projections=torch.randn(1, 2048), timestep=torch.tensor([800.0]))
    return (m.make_step_model() if build else None), inputs, {}


def qwen_image(build):
    q = reference("torch_qwen_image_reference")
    inputs = dict(hidden_states=torch.randn(1, q.L_IMG, 64), encoder_hidden_states=torch.randn(1, q.L_TXT, 3584),
                  encoder_hidden_states_mask=torch.ones(1, q.L_TXT), timestep=torch.tensor([0.5]))
    return (q.make_model(torch.float32, {}) if build else None), inputs, dict(img_shapes=[[(1, q.GRID, q.GRID)]])


class ZImageCall(torch.nn.Module):
    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, x, t, cap_feats):
        return self.model([x], t, [cap_feats], return_dict=False)[0][0]


def z_image(build):
    z = reference("torch_z_image_reference")
    inputs = dict(x=torch.randn(16, 1, 128, 128), t=torch.tensor([0.5]), cap_feats=torch.randn(77, 2560))
    return (ZImageCall(z.make_model(torch.float32)) if build else None), inputs, None


def wan(build):
    w = reference("torch_wan_reference")
    inputs = dict(hidden_states=torch.randn(1, 16, 2, 40, 64), timestep=torch.tensor([500.0]),
                  encoder_hidden_states=torch.randn(1, 512, 4096))
    return (w.make_model(w.CONFIGS["1.3b"], torch.float32) if build else None), inputs, {}


def ltx2(build):
    from diffusers import LTX2VideoTransformer3DModel

    lt = reference("torch_ltxav_reference")
    frames, height, width, audio_frames = 4, 16, 24, 25
    inputs = dict(hidden_states=torch.randn(1, frames * height * width, 128),
                  audio_hidden_states=torch.randn(1, audio_frames, 128),
                  encoder_hidden_states=torch.randn(1, lt.TEXT_TOKENS, 3840),
                  audio_encoder_hidden_states=torch.randn(1, lt.TEXT_TOKENS, 3840), timestep=torch.tensor([500.0]))
    fixed = dict(num_frames=frames, height=height, width=width, fps=24.0, audio_num_frames=audio_frames)
    model = None
    if build:
        model = lt.randomise(LTX2VideoTransformer3DModel(num_layers=2, rope_type="split"), torch.float32)
    return model, inputs, fixed


def hunyuan(build):
    from diffusers import HunyuanVideo15Transformer3DModel

    h = reference("torch_hunyuan_reference")
    inputs = dict(hidden_states=torch.randn(*h.LATENT), timestep=torch.tensor([500.0]),
                  encoder_hidden_states=torch.randn(1, h.TEXT_TOKENS, 3584),
                  encoder_attention_mask=torch.ones(1, h.TEXT_TOKENS),
                  encoder_hidden_states_2=torch.randn(1, h.BYT5_TOKENS, 1472),
                  encoder_attention_mask_2=torch.ones(1, h.BYT5_TOKENS), image_embeds=torch.zeros(1, 1, 1152))
    model = None
    if build:
        model = h.randomise(HunyuanVideo15Transformer3DModel(num_layers=4), torch.float32)
    return model, inputs, {}


FAMILIES = dict(flux=flux, chroma=chroma, flux3=flux3, sd3=sd3, qwen_image=qwen_image, z_image=z_image, wan=wan,
                ltx2=ltx2, hunyuan=hunyuan)


def main():
    family = sys.argv[1]
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    key = f"{family}_step"
    cached = peers.converted("openvino-f32", key)
    with torch.no_grad():
        model, inputs, fixed = FAMILIES[family](not cached)
    module = None
    if model is not None:
        module = model if fixed is None else Call(model, list(inputs), fixed)
        # The conversion holds the traced graph and OpenVINO's copies beside the module: SD3's cut
        # network (1.5 GB of weights) peaked 6.5 GB above them. Refused when the machine has not
        # five times the module's bytes free.
        need = 5 * sum(p.numel() * p.element_size() for p in model.parameters())
        free = available_bytes()
        if free is not None and need > free:
            print(f"{peers.describe('openvino-f32')} {family} step: does not convert here: the conversion needs about "
                  f"{need / 2**30:.1f} GiB more, {free / 2**30:.1f} GiB available")
            return
    tensors = tuple(inputs.values())
    try:
        step = peers.Compiled(module, tensors, "openvino-f32", threads, cache_key=key, input_names=list(inputs))
    except Exception as e:  # noqa: BLE001 - the converter's failure is the result
        reason = traceback.format_exception_only(type(e), e)[-1].strip().splitlines()[0][:300]
        print(f"{peers.describe('openvino-f32')} {family} step: does not convert: {reason}")
        return
    del model, module
    step(*tensors)  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        step(*tensors)
        times.append(time.perf_counter() - start)
    print(f"{peers.describe('openvino-f32')} {family} step, inference precision {step.precision}, threads {threads}: "
          f"best call {min(times) * 1000:.0f} ms over {repeats}, mean {sum(times) / len(times) * 1000:.0f} ms, "
          f"peak resident {peers.peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
