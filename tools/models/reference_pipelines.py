#!/usr/bin/env python3
"""Reference images from diffusers pipelines, with every random draw written out.

  /work/venv/bin/python tools/models/reference_pipelines.py request.json [--threads N]

The request (JSON; "output" is a path prefix, the rest selects the pipeline and its arguments):
  model            diffusers folder, or a single-file checkpoint together with
  config           the diffusers folder whose configurations from_single_file uses
  prompt, negative_prompt ("")          width, height          seed          guidance_scale (7.0)
  sigmas           the full sigma list, high to low, ending in 0 (N + 1 values for N steps);
                   without it, "steps" runs the scheduler's own schedule
  sampler          "euler" (the only one)
  timestep_spacing "linspace" (default), "trailing" or "leading": only decides how diffusers
                   scales the first noise, see below
  clip_skip        diffusers' clip_skip (optional)
  init_image       PNG of exactly width x height: image-to-image; strength (required) as diffusers
                   reads it, see below
  strength_rule    "diffusers" (default) or "a1111": keep the last int(N * strength) + 1 of the N
                   steps (N - 1 when that reaches N), as A1111 and this project's engine cut them
  noise_draw       "continued" (default: the noise is the draw after the posterior sample) or
                   "reseeded" (the generator is seeded again with `seed` just before the noise draw,
                   so the noise is the stream's first draw, as in this project's engine)
  control          {"model": folder or single file, "config": folder for a single file,
                    "image": PNG hint, "scale": controlnet_conditioning_scale}
  ip_adapter       {"path": folder, "subfolder": "models", "weight_name": file name,
                    "image_encoder_folder": "image_encoder", "image": PNG, "scale": strength}
  embeddings       [{"path": textual-inversion file, "token": the word the prompt uses}]
  hires            {"width", "height", "mode": "bilinear" | "nearest" | "nearest-exact" |
                    "bicubic", "antialias": false, "sigmas": the second pass's list ending in 0}
  max_sequence_length  (SD3, Flux and Chroma, T5 tokens; 256)
  dit_mask         Chroma: true (default) masks the padded text tokens in the transformer as keys
                   (one padding token stays visible); false passes no mask. ChromaPipeline's own
                   mask is a float 0/1 outer product that scaled-dot-product attention adds to the
                   scores as a bias (+1 or +0) instead of masking; here it is turned into a boolean
                   key mask (every text key the pipeline marks 1 visible, the others blocked, the
                   image keys visible), which is what masking means
  ref_images       Flux: [one PNG]: FluxKontextPipeline with that reference at its own size, max_area
                   the request's
                   (_auto_resize off); its latent is the autoencoder's mean.
                   Two or more (sides multiples of 16, each at its own size): FluxKontextPipeline
                   takes one, so a loop of the same scheduler calls its transformer with the image
                   tokens followed by every reference's tokens (each reference's latent the
                   autoencoder's mean), numbered as this project's engine numbers them in its
                   "fixed" mode: index 1 for all, each reference placed below the ones before it
                   when its latent height plus their running height does not exceed its width plus
                   their running width, else to their right, the running extents counted in latent
                   cells (not 2 x 2 patches)
  mask_image       Flux Fill (FluxFillPipeline): with init_image, white where the image is redrawn
  control_image    Flux Control (FluxControlPipeline): the PNG whose latent (a posterior sample) joins
                   the image tokens; "noise_draw" as for image-to-image
  keep_unmasked    Flux Fill: true keeps the latent outside the mask as this project's engine does
                   (FluxFillPipeline alone lets the transformer redraw it): every denoised
                   prediction x - sigma v is replaced by the encoded init latent outside the latent
                   mask, which is the pixel mask rounded (white from 0.5), taken to the latent grid
                   by the maximum over each 8 x 8 cell and widened by one cell (3 x 3 maximum)
Families: SD 1.x / 2.x (StableDiffusion[Img2Img|ControlNet|ControlNetImg2Img]Pipeline), SDXL
(StableDiffusionXL... the same four), SD3 (StableDiffusion3Pipeline, text-to-image), Flux
(FluxPipeline, text-to-image; guidance_scale is the distilled guidance the transformer embeds),
Flux Fill (FluxFillPipeline), Flux Control (FluxControlPipeline), Chroma (ChromaPipeline,
text-to-image; the T5 encoder masked as ChromaPipeline masks it, guidance_scale its classifier-free
scale, no CFG at 1 or below) and ERNIE-Image (ErnieImagePipeline, text-to-image, no prompt
enhancer; the pipeline makes its own linear schedule, so the request's sigmas replace it when the
scheduler is set; classifier-free guidance above 1 with the negative prompt; the final latent is
128 channels at 1/16, decoded as the pipeline decodes it: batch-norm statistics with eps 1e-5,
2 x 2 unpatching, the FLUX.2 autoencoder) and Anima (diffusers' modular AnimaModularPipeline, text
to image, see below).

Outputs, beside the prefix: .png (the 8-bit image), .image.npy (float32 [H, W, 3] in [0, 1] before
rounding), .latent.npy (final latent, diffusion scale, [1, C, h, w]), .noise.npy (the standard
normal draw of the main pass, unscaled), .vae_noise.npy and .init_latent.npy (image-to-image: the
draw that samples the autoencoder posterior, and the encoded start latent before noise),
.first_latent.npy, .hires_input.npy and .hires_noise.npy (hires), .ip_pixels.npy (IP-Adapter: the
image encoder's input), and .record.json (the request, the sigmas and timesteps each pass ran, the first
noise scale, the order and shapes of all random draws, library versions).

How a request maps onto diffusers' EulerDiscreteScheduler, so that an engine drawing the same
standard normal values (torch's CPU generator, float32, seeded with `seed`, latent [1, C, H/8, W/8]
in row-major order) reproduces the image:
  - `sigmas` go to set_timesteps(sigmas=...) unchanged (diffusers wants the trailing 0); each model
    call gets the fractional timestep diffusers interpolates from sigma in log-sigma space over the
    1000 training sigmas of the scaled-linear schedule (k-diffusion's sigma_to_t).
  - x_T = noise * init_noise_sigma, where init_noise_sigma is sigma_max with timestep_spacing
    "linspace" or "trailing" and sqrt(sigma_max^2 + 1) with "leading". The default here is
    "linspace", so x_T = noise * sigma_max, the k-diffusion convention.
  - each step: the model sees x / sqrt(sigma^2 + 1) and t(sigma); classifier-free guidance
    uncond + g * (cond - uncond) with [uncond, cond] in one batch; denoised from epsilon
    (x - sigma * eps) or v (SD 2.x: x / (sigma^2 + 1) - v * sigma / sqrt(sigma^2 + 1)); Euler
    x += (x - denoised) / sigma * (sigma_next - sigma).
  - image-to-image: diffusers first samples the encoded image's posterior (one draw of the latent's
    size), then draws the noise (a second draw of the same size), and runs the last
    int(N * strength) steps: start index s = N - int(N * strength), x = init_latent + sigmas[s] *
    noise. To run an exact sigma tail, pass that tail as `sigmas` with strength 1.0 (s = 0);
    "strength_rule": "a1111" does that for the engine's cut (int(N * strength) + 1 steps), and
    "noise_draw": "reseeded" seeds the generator again before the noise draw, so the posterior
    sample and the noise both start the seed's stream.
  - hires: the first pass's latent is resized with torch.nn.functional.interpolate (mode,
    antialias; align_corners False for the linear modes), then image-to-image over hires.sigmas
    with strength 1.0 and a generator seeded again with `seed`: x = enlarged + hires.sigmas[0] *
    noise, with no autoencoder draw (the input is already a latent).
  - SD3 and Flux (FlowMatchEulerDiscreteScheduler with shift 1 and no dynamic shifting, so the given
    sigmas are used as they are): x_T = noise, timestep = 1000 * sigma, x += (sigma_next - sigma) *
    velocity. Flux draws the noise as [1, 16, h, w] before packing it into 2 x 2 patches; the
    latent written is unpacked again.

Anima: "model" is the diffusion file as published (the Cosmos trunk and the LLM adapter under
"net.", or without the prefix) and "config" a folder whose model_index.json names
AnimaModularPipeline, with the configurations transformer/, text_conditioner/, vae/, scheduler/ and
the tokenizers tokenizer/ (Qwen) and t5_tokenizer/; "text_encoder" is a transformers folder of the
Qwen3 model (a Qwen3ForCausalLM's files are read as Qwen3Model) and "vae" the Wan 2.1 autoencoder as
one file in the original layout. The trunk goes through diffusers' own Cosmos single-file converter,
the "llm_adapter." weights into AnimaTextConditioner as they are named, the autoencoder through
diffusers' Wan converter into AutoencoderKLQwenImage. The modular pipeline (AnimaAutoBlocks) runs
with FlowMatchEulerDiscreteScheduler at shift 1 over the given sigmas (x_T = noise, drawn as
[1, 16, 1, h, w]; each call sees sigma = t / 1000) and ClassifierFreeGuidance at guidance_scale
(uncond + g (cond - uncond); one pass at 1 or below). "anima_gelu": "tanh" switches both GELUs
(the trunk's feed-forward and the adapter's MLP) to the tanh form and "anima_qk_eps" sets the eps of
the trunk's query/key norms (diffusers' Attention default is 1e-5); both are unset by default, so the
pipeline runs as diffusers ships it. The latent written is the pipeline's final latent [16, h, w]
(diffusion scale: before the autoencoder's statistics).
"""

import argparse
import importlib
import json
import os
import sys

import numpy as np
import torch

FAMILY = {"StableDiffusionPipeline": "sd", "StableDiffusionXLPipeline": "sdxl",
          "StableDiffusion3Pipeline": "sd3", "FluxPipeline": "flux", "FluxFillPipeline": "flux_fill",
          "FluxControlPipeline": "flux_control", "ChromaPipeline": "chroma", "ErnieImagePipeline": "ernie_image",
          "AnimaModularPipeline": "anima"}
PIPELINES = {  # family -> (txt2img, img2img, control, control img2img)
    "sd": ("StableDiffusionPipeline", "StableDiffusionImg2ImgPipeline", "StableDiffusionControlNetPipeline",
           "StableDiffusionControlNetImg2ImgPipeline"),
    "sdxl": ("StableDiffusionXLPipeline", "StableDiffusionXLImg2ImgPipeline",
             "StableDiffusionXLControlNetPipeline", "StableDiffusionXLControlNetImg2ImgPipeline"),
    "sd3": ("StableDiffusion3Pipeline", None, None, None),
    "flux": ("FluxPipeline", None, None, None),
    "flux_fill": ("FluxFillPipeline", None, None, None),
    "flux_control": ("FluxControlPipeline", None, None, None),
    "chroma": ("ChromaPipeline", None, None, None),
    "ernie_image": ("ErnieImagePipeline", None, None, None),
}
FLOW = ("sd3", "flux", "flux_fill", "flux_control", "chroma", "anima")
FLUX = ("flux", "flux_fill", "flux_control", "chroma")
RANDN_MODULES = {
    "vae": "diffusers.models.autoencoders.vae",
    "pipeline": [
        "diffusers.pipelines.stable_diffusion.pipeline_stable_diffusion",
        "diffusers.pipelines.stable_diffusion.pipeline_stable_diffusion_img2img",
        "diffusers.pipelines.controlnet.pipeline_controlnet",
        "diffusers.pipelines.controlnet.pipeline_controlnet_img2img",
        "diffusers.pipelines.stable_diffusion_xl.pipeline_stable_diffusion_xl",
        "diffusers.pipelines.stable_diffusion_xl.pipeline_stable_diffusion_xl_img2img",
        "diffusers.pipelines.controlnet.pipeline_controlnet_sd_xl",
        "diffusers.pipelines.controlnet.pipeline_controlnet_sd_xl_img2img",
        "diffusers.pipelines.stable_diffusion_3.pipeline_stable_diffusion_3",
        "diffusers.pipelines.flux.pipeline_flux",
        "diffusers.pipelines.flux.pipeline_flux_fill",
        "diffusers.pipelines.flux.pipeline_flux_kontext",
        "diffusers.pipelines.flux.pipeline_flux_control",
        "diffusers.pipelines.chroma.pipeline_chroma",
        "diffusers.pipelines.ernie_image.pipeline_ernie_image",
        "diffusers.modular_pipelines.anima.before_denoise",
    ],
}


class Draws:
    """Records every randn_tensor call of the pipelines and the autoencoder, in order."""

    def __init__(self):
        self.items = []
        self.reseed = None  # seed the pipeline's noise generator again with this before its draws
        self._patched = []
        for site, names in RANDN_MODULES.items():
            for name in [names] if isinstance(names, str) else names:
                try:
                    mod = importlib.import_module(name)
                except ImportError:
                    continue
                orig = mod.randn_tensor
                mod.randn_tensor = self._wrap(orig, site)
                self._patched.append((mod, orig))

    def _wrap(self, orig, site):
        def randn_tensor(*args, **kwargs):
            gen = kwargs.get("generator")
            if site == "pipeline" and self.reseed is not None and isinstance(gen, torch.Generator):
                gen.manual_seed(self.reseed)
            t = orig(*args, **kwargs)
            self.items.append((site, t.detach().clone()))
            return t

        return randn_tensor

    def take(self):
        items, self.items = self.items, []
        return items


def fail(msg):
    raise SystemExit(f"reference_pipelines: {msg}")


def load_image(path, size=None):
    from PIL import Image

    img = Image.open(path).convert("RGB")
    if size is not None and img.size != tuple(size):
        fail(f"{path} is {img.size[0]}x{img.size[1]}, the request needs {size[0]}x{size[1]}")
    return img


def load_base(req, dtype):
    import diffusers

    model = req["model"]
    if os.path.isdir(model):
        with open(os.path.join(model, "model_index.json")) as f:
            cls_name = json.load(f)["_class_name"]
        pipe = getattr(diffusers, cls_name).from_pretrained(model, dtype=dtype, local_files_only=True)
    else:
        config = req.get("config") or fail("a single-file model needs \"config\" (a diffusers folder)")
        with open(os.path.join(config, "model_index.json")) as f:
            cls_name = json.load(f)["_class_name"]
        pipe = getattr(diffusers, cls_name).from_single_file(model, config=config, local_files_only=True, dtype=dtype)
    if cls_name not in FAMILY:
        fail(f"unsupported pipeline {cls_name}")
    return pipe, FAMILY[cls_name]


def load_controlnet(spec, dtype):
    from diffusers import ControlNetModel

    path = spec["model"]
    if os.path.isdir(path):
        return ControlNetModel.from_pretrained(path, dtype=dtype, local_files_only=True)
    return ControlNetModel.from_single_file(path, config=spec.get("config"), local_files_only=True, dtype=dtype)


def set_scheduler(pipe, family, req):
    from diffusers import EulerDiscreteScheduler, FlowMatchEulerDiscreteScheduler

    if req.get("sampler", "euler") != "euler":
        fail("only the euler sampler is supported")
    if family in FLOW or family == "ernie_image":
        kw = {"shift": 1.0, "use_dynamic_shifting": False} if "sigmas" in req else {}
        pipe.scheduler = FlowMatchEulerDiscreteScheduler.from_config(pipe.scheduler.config, **kw)
        if family == "ernie_image" and "sigmas" in req:
            fixed_sigmas(pipe.scheduler, [float(x) for x in req["sigmas"]])
    else:
        kw = {"timestep_spacing": req.get("timestep_spacing", "linspace")}
        if "prediction_type" in req:
            kw["prediction_type"] = req["prediction_type"]
        pipe.scheduler = EulerDiscreteScheduler.from_config(pipe.scheduler.config, **kw)


def fixed_sigmas(sched, sigmas):
    """ErnieImagePipeline passes its own linspace(1, 0) to set_timesteps: the scheduler runs the
    given sigmas (high to low, ending in 0) instead; with shift 1 they stay as they are and each
    timestep is 1000 sigma."""
    orig = sched.set_timesteps

    def set_timesteps(num_inference_steps=None, device=None, sigmas=None, **kw):
        return orig(sigmas=sigmas_run[:-1], device=device)

    sigmas_run = list(sigmas)
    sched.set_timesteps = set_timesteps


def schedule_kwargs(family, sigmas, steps):
    if sigmas is None:
        return {"num_inference_steps": int(steps)}
    sigmas = [float(s) for s in sigmas]
    if len(sigmas) < 2 or sigmas[-1] != 0.0:
        fail("sigmas must hold at least two values and end in 0")
    if any(b > a for a, b in zip(sigmas, sigmas[1:])):
        fail("sigmas must not increase")
    if family == "ernie_image":  # the scheduler holds them (fixed_sigmas)
        return {"num_inference_steps": len(sigmas) - 1}
    return {"sigmas": sigmas[:-1] if family in FLOW else sigmas}


def a1111_tail(sigmas, strength):
    """The sigmas an A1111-style cut keeps: int(N * strength) + 1 of the N steps, at most N."""
    n = len(sigmas) - 1
    t_enc = int(strength * n)
    if t_enc == n and t_enc > 0:
        t_enc = n - 1
    first = min(max(n - t_enc - 1, 0), n - 1)
    return sigmas[first:]


def decode(pipe, family, latents):
    vae = pipe.vae
    if family == "ernie_image":  # as ErnieImagePipeline decodes (its batch-norm eps is 1e-5)
        mean = vae.bn.running_mean.view(1, -1, 1, 1)
        std = torch.sqrt(vae.bn.running_var.view(1, -1, 1, 1) + 1e-5)
        x = pipe._unpatchify_latents(latents * std + mean)
        image = vae.decode(x, return_dict=False)[0]
        return pipe.image_processor.postprocess(image, output_type="np")[0]
    if family in FLOW:
        x = latents / vae.config.scaling_factor + vae.config.shift_factor
    else:
        x = latents / vae.config.scaling_factor
    image = vae.decode(x, return_dict=False)[0]
    return pipe.image_processor.postprocess(image, output_type="np")[0]


class NoiseHook:
    """Wraps scheduler.add_noise to record the start latent of image-to-image runs."""

    def __init__(self, pipe):
        self.calls = []
        sched = pipe.scheduler
        if not hasattr(type(sched), "add_noise"):
            return
        orig = sched.add_noise

        def add_noise(original_samples, noise, timesteps):
            self.calls.append((original_samples.detach().clone(), noise.detach().clone()))
            return orig(original_samples, noise, timesteps)

        sched.add_noise = add_noise


def run_pass(pipe, family, kwargs, draws):
    hook = NoiseHook(pipe)
    pipe.set_progress_bar_config(disable=True)
    with torch.no_grad():
        latents = pipe(**kwargs).images
    sched = pipe.scheduler
    begin = sched.begin_index or 0
    info = {
        "pipeline": type(pipe).__name__,
        "sigmas": [float(s) for s in sched.sigmas],
        "sigmas_run": [float(s) for s in sched.sigmas[begin:]],
        "timesteps_run": [float(t) for t in sched.timesteps[begin:]],
        "init_noise_sigma": float(getattr(sched, "init_noise_sigma", 1.0)),
    }
    got = draws.take()
    info["draws"] = [{"site": site, "shape": list(t.shape)} for site, t in got]
    return latents, info, got, hook.calls


class KeyMask:
    """Attention processor wrapper: the float 0/1 outer product [B, 1, S, S] a Chroma block builds
    from the text mask becomes a boolean key mask [B, 1, 1, S] (key j visible when any query row
    marks it 1: the image queries are all 1, so exactly the keys the text mask keeps)."""

    def __init__(self, inner):
        self.inner = inner

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None):
        if attention_mask is not None:
            attention_mask = attention_mask.amax(dim=-2, keepdim=True) > 0
        return self.inner(attn, hidden_states, encoder_hidden_states, attention_mask, image_rotary_emb)


def chroma_mask(pipe, on):
    """Chroma's transformer mask: a boolean key mask (on) or none (off)."""
    n = 0
    for module in pipe.transformer.modules():
        if hasattr(module, "processor") and hasattr(module, "set_processor"):
            module.processor = KeyMask(module.processor)
            n += 1
    if n == 0:
        fail("no attention processors found in the Chroma transformer")
    if not on:
        pipe._prepare_attention_mask = lambda *args, **kwargs: None


def keep_unmasked(pipe, mask_path, width, height):
    """Flux Fill that keeps the latent outside the mask: the transformer's velocity v becomes
    m v + (1 - m) (x - x0) / sigma, so that the denoised x - sigma v is m (x - sigma v) + (1 - m) x0
    (x0: the encoded init latent the pipeline draws first, m: the widened latent mask)."""
    from PIL import Image

    mask = torch.from_numpy(np.asarray(Image.open(mask_path).convert("L"), dtype=np.float32) / 255.0)
    mask = (mask >= 0.5).float()[None, None]
    f = pipe.vae_scale_factor
    cells = torch.nn.functional.max_pool2d(mask, f)
    cells = torch.nn.functional.max_pool2d(cells, 3, stride=1, padding=1)
    h, w = height // f, width // f
    c = pipe.vae.config.latent_channels
    m = pipe._pack_latents(cells.expand(1, c, h, w), 1, c, h, w)
    state = {}
    encode = pipe._encode_vae_image

    def keep_init(image, generator):
        x0 = encode(image=image, generator=generator)
        state["x0"] = pipe._pack_latents(x0, 1, c, h, w)
        return x0

    pipe._encode_vae_image = keep_init
    forward = pipe.transformer.forward

    def kept(**kwargs):  # FluxFillPipeline passes every argument by name
        out = forward(**kwargs)
        v = out[0] if isinstance(out, tuple) else out.sample
        x = kwargs["hidden_states"][..., : v.shape[-1]]
        sigma = kwargs["timestep"].view(-1, 1, 1)  # t / 1000: the sigma itself at shift 1
        v = m * v + (1 - m) * (x - state["x0"]) / sigma
        return (v,) if isinstance(out, tuple) else type(out)(sample=v)

    pipe.transformer.forward = kept


def reference_ids(sizes, n_axes=3):
    """Position ids of reference latents of (h, w) latent cells in the engine's "fixed" mode."""
    rows, max_h, max_w = [], 0, 0
    for h, w in sizes:
        h_extra, w_extra = (0, max_w) if h + max_h > w + max_w else (max_h, 0)
        ids = torch.zeros(h // 2, w // 2, n_axes)
        ids[..., 0] = 1
        ids[..., 1] = torch.arange(h // 2)[:, None] + h_extra
        ids[..., 2] = torch.arange(w // 2)[None, :] + w_extra
        rows.append(ids.reshape(-1, n_axes))
        max_h, max_w = max(max_h, h_extra + h), max(max_w, w_extra + w)
    return torch.cat(rows)


def kontext_references(pipe, kwargs, images, draws):
    """Flux text-to-image with several references: FluxKontextPipeline's transformer, scheduler and
    prompt encoding in a plain loop; the returned latents are packed like the pipeline's."""
    import diffusers.pipelines.flux.pipeline_flux_kontext as kontext

    width, height, g = kwargs["width"], kwargs["height"], kwargs["guidance_scale"]
    c = pipe.transformer.config.in_channels // 4
    f = pipe.vae_scale_factor
    vae = pipe.vae
    with torch.no_grad():
        prompt_embeds, pooled, text_ids = pipe.encode_prompt(
            prompt=kwargs["prompt"], prompt_2=None, max_sequence_length=kwargs["max_sequence_length"])
        tokens, sizes = [], []
        for img in images:
            w, h = img.size
            if w % 16 or h % 16:
                fail("references of several need sides that are multiples of 16")
            pixels = pipe.image_processor.preprocess(img, height=h, width=w)
            mean = vae.encode(pixels).latent_dist.mode()
            lat = (mean - vae.config.shift_factor) * vae.config.scaling_factor
            tokens.append(pipe._pack_latents(lat, 1, c, h // f, w // f))
            sizes.append((h // f, w // f))
        refs = torch.cat(tokens, 1)
        h8, w8 = height // f, width // f
        noise = kontext.randn_tensor((1, c, h8, w8), generator=kwargs["generator"], dtype=torch.float32)
        x = pipe._pack_latents(noise, 1, c, h8, w8)
        ids = torch.cat([pipe._prepare_latent_image_ids(1, h8 // 2, w8 // 2, "cpu", torch.float32),
                         reference_ids(sizes)])
        sched = pipe.scheduler
        sched.set_timesteps(sigmas=kwargs["sigmas"])
        guidance = torch.full([1], g, dtype=torch.float32)
        for t in sched.timesteps:
            v = pipe.transformer(hidden_states=torch.cat([x, refs], 1), timestep=t.expand(1) / 1000,
                                 guidance=guidance, pooled_projections=pooled, encoder_hidden_states=prompt_embeds,
                                 txt_ids=text_ids, img_ids=ids, return_dict=False)[0]
            x = sched.step(v[:, : x.shape[1]], t, x, return_dict=False)[0]
    info = {
        "pipeline": "FluxKontextPipeline components, own loop over several references",
        "sigmas": [float(s) for s in sched.sigmas],
        "sigmas_run": [float(s) for s in sched.sigmas],
        "timesteps_run": [float(t) for t in sched.timesteps],
        "init_noise_sigma": 1.0,
        "reference_ids": ids[h8 // 2 * w8 // 2:].tolist(),
    }
    got = draws.take()
    info["draws"] = [{"site": site, "shape": list(t.shape)} for site, t in got]
    return x, info, got, []


def save(path, array):
    np.save(path, np.ascontiguousarray(np.asarray(array, dtype=np.float32)))


def pipeline_class(req):
    folder = req["model"] if os.path.isdir(req["model"]) else req.get("config")
    if not folder:
        return None
    with open(os.path.join(folder, "model_index.json")) as f:
        return json.load(f)["_class_name"]


def load_anima(req, dtype):
    """AnimaModularPipeline on the published files (see the module's help)."""
    from diffusers import AnimaTextConditioner, AutoencoderKLQwenImage, CosmosTransformer3DModel, \
        FlowMatchEulerDiscreteScheduler
    from diffusers.guiders import ClassifierFreeGuidance
    from diffusers.loaders.single_file_utils import convert_cosmos_transformer_checkpoint_to_diffusers, \
        convert_wan_vae_to_diffusers
    from diffusers.modular_pipelines import AnimaAutoBlocks
    from safetensors.torch import load_file
    from transformers import AutoTokenizer, Qwen3Model, T5TokenizerFast

    config = req["config"]
    for key in ("text_encoder", "vae"):
        if key not in req:
            fail(f"Anima needs \"{key}\"")
    state = load_file(req["model"])
    adapter, trunk = {}, {}
    for name, t in state.items():
        bare = name[len("net."):] if name.startswith("net.") else name
        if bare.startswith("llm_adapter."):
            adapter[bare[len("llm_adapter."):]] = t
        else:
            trunk["net." + bare] = t
    del state

    def module(cls, sub, weights):
        m = cls.from_config(cls.load_config(os.path.join(config, sub))).to(dtype)
        missing, unexpected = m.load_state_dict(weights, strict=False)
        if missing or unexpected:
            fail(f"{cls.__name__}: missing {missing[:4]}, unexpected {unexpected[:4]}")
        return m.eval()

    transformer = module(CosmosTransformer3DModel, "transformer", convert_cosmos_transformer_checkpoint_to_diffusers(trunk))
    conditioner = module(AnimaTextConditioner, "text_conditioner", adapter)
    vae = module(AutoencoderKLQwenImage, "vae", convert_wan_vae_to_diffusers(load_file(req["vae"])))
    del trunk, adapter
    if req.get("anima_gelu") is not None:
        mode = {"tanh": "tanh", "exact": "none"}.get(req["anima_gelu"]) or fail("anima_gelu: tanh or exact")
        for block in transformer.transformer_blocks:
            block.ff.net[0].approximate = mode
        for block in conditioner.blocks:
            block.mlp[1].approximate = mode
    if req.get("anima_qk_eps") is not None:
        for block in transformer.transformer_blocks:
            for attn in (block.attn1, block.attn2):
                attn.norm_q.eps = attn.norm_k.eps = float(req["anima_qk_eps"])
    text_encoder = Qwen3Model.from_pretrained(req["text_encoder"], dtype=dtype, local_files_only=True).eval()
    sched = FlowMatchEulerDiscreteScheduler.from_config(
        FlowMatchEulerDiscreteScheduler.load_config(os.path.join(config, "scheduler")), shift=1.0,
        use_dynamic_shifting=False)
    pipe = AnimaAutoBlocks().init_pipeline()
    pipe.update_components(
        transformer=transformer, text_conditioner=conditioner, vae=vae, text_encoder=text_encoder, scheduler=sched,
        tokenizer=AutoTokenizer.from_pretrained(os.path.join(config, "tokenizer")),
        t5_tokenizer=T5TokenizerFast.from_pretrained(os.path.join(config, "t5_tokenizer")),
        guider=ClassifierFreeGuidance(guidance_scale=float(req.get("guidance_scale", 7.0))))
    quiet = [pipe._blocks]
    while quiet:  # the denoising loop sits a few levels down
        block = quiet.pop()
        if hasattr(block, "set_progress_bar_config"):
            block.set_progress_bar_config(disable=True)
        quiet += list(getattr(block, "sub_blocks", {}).values())
    return pipe


def run_anima(req, draws, out):
    import diffusers
    import transformers
    from PIL import Image

    pipe = load_anima(req, torch.float32)
    if req.get("sampler", "euler") != "euler":
        fail("only the euler sampler is supported")
    sigmas = schedule_kwargs("anima", req.get("sigmas"), None)["sigmas"]
    prompts = {"prompt": req["prompt"], "negative_prompt": req.get("negative_prompt", "")}
    qwen_ids = {k: pipe.tokenizer(v).input_ids for k, v in prompts.items()}
    t5_ids = {k: pipe.t5_tokenizer(v).input_ids for k, v in prompts.items()}
    with torch.no_grad():
        got = pipe(**prompts, width=int(req["width"]), height=int(req["height"]), sigmas=sigmas,
                   generator=torch.Generator("cpu").manual_seed(int(req["seed"])), output_type="np",
                   output=["images", "latents"])
    sched = pipe.scheduler
    noise = [t for site, t in draws.take() if site == "pipeline"]
    if len(noise) != 1:
        fail(f"expected one noise draw, got {len(noise)}")
    save(out + ".noise.npy", noise[0][0, :, 0])
    save(out + ".latent.npy", got["latents"][0, :, 0])
    image = got["images"][0]
    save(out + ".image.npy", image)
    Image.fromarray((image * 255).round().astype("uint8")).save(out + ".png")
    record = {"request": req, "family": "anima", "pass": {
        "pipeline": "AnimaModularPipeline (AnimaAutoBlocks)",
        "sigmas_run": [float(s) for s in sched.sigmas], "timesteps_run": [float(t) for t in sched.timesteps],
        "init_noise_sigma": 1.0, "draws": [{"site": "pipeline", "shape": list(noise[0].shape)}],
        "guidance": pipe.guider.config["guidance_scale"], "qwen_ids": qwen_ids, "t5_ids": t5_ids}}
    record["versions"] = {"torch": torch.__version__, "diffusers": diffusers.__version__,
                          "transformers": transformers.__version__}
    with open(out + ".record.json", "w") as f:
        json.dump(record, f, indent=1)
    return record


def run(req, threads=None):
    import diffusers
    import transformers
    from PIL import Image

    if threads:
        torch.set_num_threads(threads)
    diffusers.utils.logging.set_verbosity_error()
    diffusers.utils.logging.disable_progress_bar()
    transformers.utils.logging.set_verbosity_error()
    transformers.utils.logging.disable_progress_bar()
    out = req.get("output") or fail("the request needs \"output\" (a path prefix)")
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    dtype = torch.float32
    draws = Draws()
    if pipeline_class(req) == "AnimaModularPipeline":
        return run_anima(req, draws, out)
    base, family = load_base(req, dtype)
    width, height = int(req["width"]), int(req["height"])
    fill = family == "flux_fill"
    img2img = "init_image" in req and not fill
    control = req.get("control")
    names = PIPELINES[family]
    cls_name = names[(2 if control else 0) + (1 if img2img else 0)]
    refs = req.get("ref_images", [])
    if refs:
        if family != "flux" or img2img or control:
            fail("reference images: with Flux text-to-image (FluxKontextPipeline)")
        cls_name = "FluxKontextPipeline"
    if cls_name is None:
        fail(f"{family} supports text-to-image only here")
    cls = getattr(diffusers, cls_name)
    extra = {}
    if control:
        if req.get("hires"):
            fail("hires with a ControlNet needs a hint at the hires size; not supported")
        extra["controlnet"] = load_controlnet(control, dtype)
    pipe = base if cls is type(base) and not extra else cls.from_pipe(base, **extra)
    set_scheduler(pipe, family, req)
    for emb in req.get("embeddings", []):
        if family == "sdxl":
            from safetensors.torch import load_file

            sd = load_file(emb["path"])
            pipe.load_textual_inversion(sd["clip_l"], token=emb["token"], text_encoder=pipe.text_encoder,
                                        tokenizer=pipe.tokenizer)
            pipe.load_textual_inversion(sd["clip_g"], token=emb["token"], text_encoder=pipe.text_encoder_2,
                                        tokenizer=pipe.tokenizer_2)
        else:
            pipe.load_textual_inversion(emb["path"], token=emb["token"])
    seed = int(req["seed"])
    kwargs = dict(prompt=req["prompt"], negative_prompt=req.get("negative_prompt", ""),
                  guidance_scale=float(req.get("guidance_scale", 7.0)), output_type="latent",
                  generator=torch.Generator("cpu").manual_seed(seed))
    kwargs.update(schedule_kwargs(family, req.get("sigmas"), req.get("steps")))
    if req.get("clip_skip"):
        kwargs["clip_skip"] = int(req["clip_skip"])
    if family in FLOW:
        kwargs["max_sequence_length"] = int(req.get("max_sequence_length", 256))
    if family == "ernie_image":
        kwargs["use_pe"] = False
    if img2img:
        if "strength" not in req:
            fail("image-to-image needs \"strength\"")
        kwargs["image"] = load_image(req["init_image"], (width, height))
        kwargs["strength"] = float(req["strength"])
        rule = req.get("strength_rule", "diffusers")
        if rule == "a1111":
            if "sigmas" not in kwargs:
                fail("\"strength_rule\": \"a1111\" needs \"sigmas\"")
            kwargs["sigmas"] = a1111_tail(kwargs["sigmas"], kwargs["strength"])
            kwargs["strength"] = 1.0
        elif rule != "diffusers":
            fail(f"unknown strength_rule {rule!r}")
        draw = req.get("noise_draw", "continued")
        if draw == "reseeded":
            draws.reseed = seed
        elif draw != "continued":
            fail(f"unknown noise_draw {draw!r}")
    else:
        kwargs.update(width=width, height=height)
    if fill:
        kwargs.pop("negative_prompt")  # FluxFillPipeline has no negative prompt
        # FluxFillPipeline over the whole schedule (strength 1); the noise is the seed's first
        # draw when "noise_draw" is "reseeded" (the autoencoder's posterior draws come first).
        if "init_image" not in req or "mask_image" not in req:
            fail("Flux Fill needs \"init_image\" and \"mask_image\"")
        kwargs.update(image=load_image(req["init_image"], (width, height)),
                      mask_image=load_image(req["mask_image"], (width, height)), strength=1.0)
        if req.get("noise_draw", "continued") == "reseeded":
            draws.reseed = seed
        if req.get("keep_unmasked"):
            keep_unmasked(pipe, req["mask_image"], width, height)
    elif req.get("keep_unmasked"):
        fail("\"keep_unmasked\" is a Flux Fill option")
    if family == "chroma":
        chroma_mask(pipe, bool(req.get("dit_mask", True)))
    elif "dit_mask" in req:
        fail("\"dit_mask\" is a Chroma option")
    if family == "flux_control":
        # FluxControlPipeline: the control image's posterior draw comes first, then the noise (the
        # seed's first draw again when "noise_draw" is "reseeded").
        if "control_image" not in req:
            fail("Flux Control needs \"control_image\"")
        kwargs.pop("negative_prompt")  # FluxControlPipeline has no negative prompt
        kwargs["control_image"] = load_image(req["control_image"], (width, height))
        if req.get("noise_draw", "continued") == "reseeded":
            draws.reseed = seed
    if len(refs) == 1:
        # The reference at its own size (a multiple of 16), not resized to a preferred resolution.
        kwargs.update(image=load_image(refs[0]), _auto_resize=False, max_area=width * height)
    if control:
        hint = load_image(control["image"], (width, height))
        kwargs["control_image" if img2img else "image"] = hint
        kwargs["controlnet_conditioning_scale"] = float(control.get("scale", 1.0))
        kwargs["guess_mode"] = False
    ip = req.get("ip_adapter")
    if ip:
        pipe.load_ip_adapter(ip["path"], subfolder=ip.get("subfolder", "models"), weight_name=ip["weight_name"],
                             image_encoder_folder=ip.get("image_encoder_folder", "image_encoder"),
                             local_files_only=True)
        pipe.set_ip_adapter_scale(float(ip.get("scale", 1.0)))
        ip_image = load_image(ip["image"])
        kwargs["ip_adapter_image"] = ip_image
        save(out + ".ip_pixels.npy", pipe.feature_extractor(ip_image, return_tensors="pt").pixel_values[0].numpy())

    record = {"request": req, "family": family}
    if len(refs) > 1:
        latents, info, got, noised = kontext_references(pipe, kwargs, [load_image(r) for r in refs], draws)
    else:
        latents, info, got, noised = run_pass(pipe, family, kwargs, draws)
    if family in FLUX:  # the pipeline returns packed 2 x 2 patches
        latents = pipe._unpack_latents(latents, height, width, pipe.vae_scale_factor)
    draws.reseed = None
    record["pass"] = info
    main_noise = [t for site, t in got if site == "pipeline"]
    if main_noise:
        save(out + ".noise.npy", main_noise[0][0])
    vae_noise = [t for site, t in got if site == "vae"]
    if vae_noise:
        save(out + ".vae_noise.npy", vae_noise[0][0])
    if noised:
        if not main_noise or not torch.equal(noised[0][1], main_noise[0]):
            fail("the noise added to the start latent is not the recorded draw")
        save(out + ".init_latent.npy", noised[0][0][0])

    hires = req.get("hires")
    if hires:
        save(out + ".first_latent.npy", latents[0])
        h2, w2 = int(hires["height"]), int(hires["width"])
        scale = pipe.vae_scale_factor
        mode = hires.get("mode", "bilinear")
        interp = dict(size=(h2 // scale, w2 // scale), mode=mode, antialias=bool(hires.get("antialias", False)))
        if mode in ("bilinear", "bicubic"):
            interp["align_corners"] = False
        enlarged = torch.nn.functional.interpolate(latents, **interp)
        save(out + ".hires_input.npy", enlarged[0])
        second = getattr(diffusers, names[1]).from_pipe(pipe)
        set_scheduler(second, family, req)
        kw2 = dict(kwargs)
        for k in ("width", "height", "num_inference_steps", "sigmas"):
            kw2.pop(k, None)
        kw2.update(image=enlarged, strength=1.0, generator=torch.Generator("cpu").manual_seed(seed))
        kw2.update(schedule_kwargs(family, hires.get("sigmas"), hires.get("steps")))
        latents, info2, got2, _ = run_pass(second, family, kw2, draws)
        record["hires_pass"] = info2
        save(out + ".hires_noise.npy", [t for site, t in got2 if site == "pipeline"][0][0])
        pipe = second

    save(out + ".latent.npy", latents[0])
    with torch.no_grad():
        image = decode(pipe, family, latents)
    save(out + ".image.npy", image)
    Image.fromarray((image * 255).round().astype("uint8")).save(out + ".png")
    record["versions"] = {"torch": torch.__version__, "diffusers": diffusers.__version__,
                          "transformers": transformers.__version__}
    with open(out + ".record.json", "w") as f:
        json.dump(record, f, indent=1)
    return record


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("request", help="JSON request file")
    ap.add_argument("--threads", type=int, default=1,
                    help="torch CPU threads (1: results do not depend on the machine's core count)")
    args = ap.parse_args()
    with open(args.request) as f:
        req = json.load(f)
    rec = run(req, args.threads)
    print(f"wrote {req['output']}.png and its arrays ({rec['pass']['pipeline']}, "
          f"{len(rec['pass']['sigmas_run']) - 1} steps)")


if __name__ == "__main__":
    sys.exit(main())
