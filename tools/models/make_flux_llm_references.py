#!/usr/bin/env python3
"""Reference images of the LLM-conditioned Flux-layout forms on a fixed text context.

  /work/venvs/e/bin/python tools/models/make_flux_llm_references.py [--out DIR] [--forms FORM ...]

The text encoder of these forms is a language model; the engine's LLM conditioner is checked
against diffusers' encode_prompt on its own (tests/conditioning/). Here a fixed context stands in
for it on both sides: diffusers' pipeline receives it as `prompt_embeds`, the engine's test row a
conditioner double that returns it. Per form this writes to tests/fixtures/sd_reference/:
  models/<form>_transformer.manifest.json.gz, models/<form>_vae.manifest.json.gz
        random weights (random_weights.py) of the tiny transformer and autoencoder, each one file
        (the autoencoders in the diffusers layout, as diffusers' save_pretrained names them)
  <form>_txt2img.npz    context (float32 [1, L, width], the random_weights.py tensor named
                        "<form>.context", a = 1), latent (final, [C, h, w]), image (uint8 [H, W, 3]),
                        image_b (the image of the context with row 3 redrawn, changed_context(): the
                        stand-in for one word changed, which the transformer's GAINS carry at least
                        10 dB below the 40 dB bound)
Forms:
  longcat  LongCatImagePipeline: Flux.1 blocks, no guidance embedding, the text rows numbered
           (0, i, i) and the image grid behind the 512 text rows; 16-channel autoencoder with
           Flux's scale and shift. The transformer file is in the diffusers layout.
  klein    Flux2KleinPipeline: Flux2Transformer2DModel (shared modulation, SwiGLU, 4 rotary axes,
           no guidance embedding), text rows numbered on the fourth axis; AutoencoderKLFlux2
           (128 channels patched 2x2 at 1/16, batch-norm statistics).
  flux2    Flux2Pipeline: the klein widths with the guidance embedder, guidance 4 (the distilled
           guidance the transformer embeds, no classifier-free guidance). Detection tells Flux.2
           from klein by 48 single blocks, which the tiny model lacks; the engine's test names
           the version.
  ovis     OvisImagePipeline: OvisImageTransformer2DModel (YakMLP, RMS norm before the text
           input), text rows numbered (0, i, i); 16-channel autoencoder with Flux's scale and shift.
  The klein, flux2 and ovis transformer files are in the original single-file layout (names
  without a prefix, written by original_layout.flux_transformer_to_original; the diffusers model
  is loaded from that file by tracing element indices through the renaming, and the Flux.2 files
  go back through diffusers' own convert_flux2_transformer_checkpoint_to_diffusers to the same
  weights; diffusers has no converter for Ovis).
  flux3    the text-to-image blocks of diffusers' Flux.3 step-distilled modular pipeline after its
           prompt upsampler and text encoder (Flux3DistilledCoreDenoiseStep, Flux3DecodeStep): a
           tiny flow-map Flux3Transformer2DModel (every step jumps to the next sigma) written in the
           original single-file layout by original_layout.flux3_transformer_to_original and read by
           diffusers through its own convert_flux3_transformer_checkpoint_to_diffusers;
           AutoencoderKLFlux2 in the diffusers layout; context [1, 24, 64].
The latent saved is the sampler's final latent in the diffusion model's space (klein, flux2, flux3:
[128, h/16, w/16] before the batch-norm statistics; longcat, ovis: [16, h/8, w/8] before scale and
shift).
Runs: 64 x 64, seed 42, sigmas 1, 0.75, 0.5, 0.25, 0 (FlowMatchEulerDiscreteScheduler, shift 1,
no dynamic shifting), guidance scale 1 (no classifier-free guidance; flux2: 4, embedded), one
torch thread.
"""

import argparse
import gzip
import json
import os
import sys
import tempfile
import types

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import make_sd_models as msm  # noqa: E402
import original_layout as ol  # noqa: E402
import random_weights as rw  # noqa: E402

SIGMAS = [1.0, 0.75, 0.5, 0.25, 0.0]
SEED = 42
SIZE = 64
CONTEXT = (512, 32)  # LongCat numbers the image grid behind 512 text rows whatever the prompt's length
KLEIN_CONTEXT = (24, 32)
OVIS_CONTEXT = (24, 32)
FLUX2_GUIDANCE = 4.0
FORMS = ["longcat", "klein", "flux2", "ovis", "flux3"]
CHANGED_ROW = 3
# Per form, the transformer weights drawn away from their rules: {part of the stored name: (factor
# on the rule's scale, offset or None for the rule's)} (apply_gains). With the rules' weights one
# changed context row lands 48-64 dB from the context's image; larger text values (the text qkv's
# scale reaches only the values: queries and keys pass an RMS norm), sharper text keys and a
# narrower image input bring it below 30 dB.
FLUX2_GAINS = {"txt_attn.qkv.weight": (8, None), "txt_attn.norm.key_norm.scale": (1, 4.0), "img_in.weight": (0.25, None)}
GAINS = {
    "longcat": {"attn.add_v_proj": (16, None), "attn.norm_added_k": (1, 16.0), "x_embedder.weight": (0.125, None)},
    "klein": FLUX2_GAINS,
    "flux2": FLUX2_GAINS,
    "ovis": FLUX2_GAINS,
    "flux3": {"v_proj": (4, None), "key_norm.scale": (1, 6.0), "emb_in.image.weight": (0.25, None)},
}


def apply_gains(plan, gains):
    """Draws every tensor whose name contains a part of `gains` with its rule's scale times the
    part's factor (and the part's offset, where it names one)."""
    plan.apply_gains(gains)


def write_module(module, path, seed, flux2_statistics=False, gains=None):
    """The module's weights from random_weights.py under its own names (`gains` applied); returns
    the manifest. The FLUX.2 autoencoder's batch-norm statistics get a positive variance."""
    plan = rw.Plan(seed)
    sd = {k: v for k, v in module.state_dict().items() if not k.endswith("num_batches_tracked")}
    msm.add_all(plan, sd)
    apply_gains(plan, gains or {})
    if flux2_statistics:
        for e in plan.entries:
            if e["name"] == "bn.running_mean":
                e["a"], e["c"] = 0.2, 0.0
            elif e["name"] == "bn.running_var":
                e["a"], e["c"] = 0.5, 1.0
    rw.write_safetensors(path, plan, "F32")
    from safetensors.torch import load_file

    missing, unexpected = module.load_state_dict(load_file(path), strict=False)
    if unexpected or any(not k.endswith("num_batches_tracked") for k in missing):
        raise SystemExit(f"{type(module).__name__}: {missing} {unexpected}")
    return plan.manifest("F32")


def gz_json(obj, path):
    with open(path, "wb") as raw:  # no name or time in the header: same bytes each run
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as g:
            g.write(json.dumps(obj, separators=(",", ":")).encode())


def write_original(module, form, path, seed, gains=None):
    """The module's weights drawn under the original single-file names (no prefix, `gains` applied)
    and written there; the module gets them through the renaming run on element indices. Returns
    the manifest and the stored tensors."""
    from safetensors.torch import load_file

    shapes = {k: tuple(v.shape) for k, v in module.state_dict().items()}

    def forward(sd):
        return ol.flux_transformer_to_original(sd, form, prefix="")

    plan = rw.Plan(seed)
    msm.add_all(plan, forward({k: torch.empty(s, dtype=torch.float64) for k, s in shapes.items()}))
    apply_gains(plan, gains or {})
    rw.write_safetensors(path, plan, "F32")
    stored = load_file(path)
    module.load_state_dict(msm.invert_layout(forward, shapes, stored), strict=True)
    return plan.manifest("F32"), stored


def check_flux2_round_trip(module, stored):
    """diffusers' own single-file converter takes the stored file back to the module's weights."""
    from diffusers.loaders import single_file_utils as sfu

    code = sfu.convert_flux2_transformer_checkpoint_to_diffusers.__code__  # width 3072 is hard-coded
    consts = tuple(module.inner_dim if c == 3072 else c for c in code.co_consts)
    convert = types.FunctionType(code.replace(co_consts=consts), sfu.__dict__, "convert")
    back = convert({k: v.clone() for k, v in stored.items()})
    want = module.state_dict()
    if set(back) != set(want):
        raise SystemExit(f"klein round trip: {sorted(set(back) ^ set(want))[:6]}")
    for k, v in want.items():
        if not torch.equal(back[k].float(), v.float()):
            raise SystemExit(f"klein round trip: {k} differs")


def changed_context(form, context):
    """The context with row CHANGED_ROW redrawn (the random_weights.py tensor "<form>.context_b",
    a = 1): the fixed-context stand-in for a prompt with one word changed."""
    b = context.clone()
    b[0, CHANGED_ROW] = torch.from_numpy(rw.generate(f"{form}.context_b", (context.shape[2],), 0, 1.0))
    return b


def save(out, form, context, draw):
    """Draws the context and its changed twin (`draw`: context -> final latent, image in [0, 1]) and
    saves context, latent, image and image_b."""
    context_b = changed_context(form, context)
    latent, image = draw(context)
    _, image_b = draw(context_b)
    image, image_b = ((x * 255).round().astype(np.uint8) for x in (image, image_b))
    np.savez(os.path.join(out, f"{form}_txt2img.npz"), context=context.numpy().astype("<f4"),
             latent=latent.numpy().astype("<f4"), image=image, image_b=image_b)
    mse = np.mean((image.astype(np.float64) - image_b) ** 2)
    print(f"{form}: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}, "
          f"one context row changed {10 * np.log10(255.0 ** 2 / mse):.1f} dB")


def run_and_save(pipe, out, form, context, final_latent, guidance_scale=1.0):
    """Run the pipeline on the fixed context and on its changed twin and save both."""

    def draw(c):
        seen = {}

        def keep(p, i, t, kw):
            seen["latents"] = kw["latents"].clone()
            return {}

        with torch.no_grad():
            image = pipe(prompt=None, prompt_embeds=c, height=SIZE, width=SIZE, sigmas=SIGMAS[:-1],
                         guidance_scale=guidance_scale, output_type="np",
                         generator=torch.Generator("cpu").manual_seed(SEED), callback_on_step_end=keep,
                         callback_on_step_end_tensor_inputs=["latents"]).images[0]
        return final_latent(seen["latents"]), image

    save(out, form, context, draw)


def flux2_form(out, tmp, form):
    """klein (Flux2KleinPipeline, no guidance embedding, no classifier-free guidance) or flux2
    (Flux2Pipeline, guidance 4 through the guidance embedder); the same tiny widths."""
    from diffusers import AutoencoderKLFlux2, FlowMatchEulerDiscreteScheduler, Flux2KleinPipeline, Flux2Pipeline, \
        Flux2Transformer2DModel

    guided = form == "flux2"
    transformer = Flux2Transformer2DModel(patch_size=1, in_channels=128, num_layers=2, num_single_layers=2,
                                          attention_head_dim=128, num_attention_heads=2,
                                          joint_attention_dim=KLEIN_CONTEXT[1], guidance_embeds=guided).eval()
    vae = AutoencoderKLFlux2(block_out_channels=(32, 32, 64, 64), latent_channels=32, norm_num_groups=32,
                             sample_size=64).eval()
    manifest, stored = write_original(transformer, "flux2", os.path.join(tmp, "t.safetensors"), 0, GAINS[form])
    check_flux2_round_trip(transformer, stored)
    manifests = {f"{form}_transformer": manifest,
                 f"{form}_vae": write_module(vae, os.path.join(tmp, "v.safetensors"), 0, flux2_statistics=True)}
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    if guided:
        pipe = Flux2Pipeline(scheduler=sched, vae=vae, text_encoder=None, tokenizer=None, transformer=transformer)
    else:
        pipe = Flux2KleinPipeline(scheduler=sched, vae=vae, text_encoder=None, tokenizer=None,
                                  transformer=transformer, is_distilled=True)
    pipe.set_progress_bar_config(disable=True)
    context = torch.from_numpy(rw.generate(f"{form}.context", (1,) + KLEIN_CONTEXT, 0, 1.0)).float()
    n = SIZE // 16
    # packed [1, n * n, 128] tokens, row-major over the grid -> [128, n, n]
    run_and_save(pipe, out, form, context, lambda x: x[0].T.reshape(128, n, n),
                 guidance_scale=FLUX2_GUIDANCE if guided else 1.0)
    for name, m in manifests.items():
        gz_json(m, os.path.join(out, "models", name + ".manifest.json.gz"))


def klein(out, tmp):
    flux2_form(out, tmp, "klein")


def flux2(out, tmp):
    flux2_form(out, tmp, "flux2")


def ovis(out, tmp):
    from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, OvisImagePipeline, \
        OvisImageTransformer2DModel

    transformer = OvisImageTransformer2DModel(patch_size=1, in_channels=64, out_channels=64, num_layers=2,
                                              num_single_layers=2, attention_head_dim=128, num_attention_heads=2,
                                              joint_attention_dim=OVIS_CONTEXT[1]).eval()
    vae = AutoencoderKL(**msm.vae_config("tiny", "flux")).eval()
    manifest, _ = write_original(transformer, "ovis", os.path.join(tmp, "t.safetensors"), 0, GAINS["ovis"])
    manifests = {"ovis_transformer": manifest, "ovis_vae": write_module(vae, os.path.join(tmp, "v.safetensors"), 0)}
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    pipe = OvisImagePipeline(scheduler=sched, vae=vae, text_encoder=None, tokenizer=None, transformer=transformer)
    pipe.set_progress_bar_config(disable=True)
    context = torch.from_numpy(rw.generate("ovis.context", (1,) + OVIS_CONTEXT, 0, 1.0)).float()
    run_and_save(pipe, out, "ovis", context,
                 lambda x: pipe._unpack_latents(x, SIZE, SIZE, pipe.vae_scale_factor)[0])
    for name, m in manifests.items():
        gz_json(m, os.path.join(out, "models", name + ".manifest.json.gz"))


def longcat(out, tmp):
    from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, LongCatImagePipeline, \
        LongCatImageTransformer2DModel

    transformer = LongCatImageTransformer2DModel(patch_size=1, in_channels=64, num_layers=2, num_single_layers=2,
                                                 attention_head_dim=128, num_attention_heads=2,
                                                 joint_attention_dim=CONTEXT[1], pooled_projection_dim=CONTEXT[1],
                                                 axes_dims_rope=[16, 56, 56]).eval()
    vae = AutoencoderKL(**msm.vae_config("tiny", "flux")).eval()
    manifests = {
        "longcat_transformer": write_module(transformer, os.path.join(tmp, "t.safetensors"), 0,
                                            gains=GAINS["longcat"]),
        "longcat_vae": write_module(vae, os.path.join(tmp, "v.safetensors"), 0),
    }
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    pipe = LongCatImagePipeline(scheduler=sched, vae=vae, text_encoder=None, tokenizer=None, text_processor=None,
                                transformer=transformer)
    pipe.set_progress_bar_config(disable=True)
    # diffusers 0.43's encode_prompt takes len(prompt) before it looks at prompt_embeds, so a call
    # with prompt_embeds alone fails; the batch of one is given here.
    encode = pipe.encode_prompt
    pipe.encode_prompt = lambda prompt=None, **kw: encode(prompt=[""] if prompt is None else prompt, **kw)
    context = torch.from_numpy(rw.generate("longcat.context", (1,) + CONTEXT, 0, 1.0)).float()

    def draw(c):
        with torch.no_grad():
            packed = pipe(prompt=None, prompt_embeds=c, height=SIZE, width=SIZE, sigmas=SIGMAS[:-1],
                          guidance_scale=1.0, enable_prompt_rewrite=False, output_type="latent",
                          generator=torch.Generator("cpu").manual_seed(SEED)).images
            latent = pipe._unpack_latents(packed, SIZE, SIZE, pipe.vae_scale_factor)
            x = latent / vae.config.scaling_factor + vae.config.shift_factor
            image = pipe.image_processor.postprocess(vae.decode(x, return_dict=False)[0], output_type="np")[0]
        return latent[0], image

    save(out, "longcat", context, draw)
    for name, manifest in manifests.items():
        gz_json(manifest, os.path.join(out, "models", name + ".manifest.json.gz"))


FLUX3_SIZE = 64
FLUX3_CONTEXT = (24, 64)


def flux3(out, tmp):
    """Flux.3 (flow map) through Flux3DistilledModularPipeline: the transformer written in the
    original single-file layout (the engine does not read diffusers' Flux.3 folder) and read by
    diffusers through its own single-file converter; the FLUX.2-style autoencoder in the diffusers
    layout."""
    from diffusers import AutoencoderKLFlux2, FlowMatchEulerDiscreteScheduler, Flux3Transformer2DModel
    from diffusers.loaders.single_file_utils import convert_flux3_transformer_checkpoint_to_diffusers
    from diffusers.modular_pipelines import SequentialPipelineBlocks
    from diffusers.modular_pipelines.flux3.decoders import Flux3DecodeStep
    from diffusers.modular_pipelines.flux3.modular_blocks_flux3_distilled import Flux3DistilledCoreDenoiseStep
    from safetensors.torch import load_file

    import original_layout as ol

    transformer = Flux3Transformer2DModel(in_channels=128, cond_in_channels=128, num_layers=1, num_single_layers=2,
                                          attention_head_dim=128, num_attention_heads=2,
                                          joint_attention_dim=FLUX3_CONTEXT[1], flow_map=True).eval()
    original = ol.flux3_transformer_to_original(transformer.state_dict(), prefix="")
    plan = rw.Plan(0)
    for name, t in original.items():
        plan.add_random(name, tuple(t.shape))
    apply_gains(plan, GAINS["flux3"])
    path = os.path.join(tmp, "flux3_t.safetensors")
    rw.write_safetensors(path, plan, "F32")
    transformer.load_state_dict(convert_flux3_transformer_checkpoint_to_diffusers(load_file(path)), strict=True)
    manifests = {"flux3_transformer": plan.manifest("F32")}

    vae = AutoencoderKLFlux2(block_out_channels=(64, 64, 128, 128), decoder_block_out_channels=(32, 32, 64, 64),
                             latent_channels=32, norm_num_groups=32, sample_size=FLUX3_SIZE).eval()
    plan = rw.Plan(0)
    for name, t in vae.state_dict().items():
        if name.endswith("num_batches_tracked"):
            continue
        if name == "bn.running_var":
            plan.add_random(name, tuple(t.shape), a=0.5, c=1.0)
        elif name == "bn.running_mean":
            plan.add_random(name, tuple(t.shape), a=0.2, c=0.0)
        else:
            plan.add_random(name, tuple(t.shape))
    path = os.path.join(tmp, "flux3_v.safetensors")
    rw.write_safetensors(path, plan, "F32")
    vae.load_state_dict(load_file(path), strict=False)
    manifests["flux3_vae"] = plan.manifest("F32")

    # The text-to-image blocks of Flux3DistilledAutoBlocks after its prompt upsampler and text encoder
    # (the context is given as prompt_embeds).
    blocks = SequentialPipelineBlocks.from_blocks_dict({"denoise": Flux3DistilledCoreDenoiseStep(),
                                                        "decode": Flux3DecodeStep()})
    pipe = blocks.init_pipeline()
    pipe.update_components(transformer=transformer, vae=vae,
                           scheduler=FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0,
                                                                     use_dynamic_shifting=False))
    context = torch.from_numpy(rw.generate("flux3.context", (1,) + FLUX3_CONTEXT, 0, 1.0)).float()

    def draw(c):
        with torch.no_grad():
            latent = pipe(prompt_embeds=c, height=FLUX3_SIZE, width=FLUX3_SIZE, sigmas=SIGMAS[:-1],
                          generator=torch.Generator("cpu").manual_seed(SEED), output="latents")
            image = pipe(prompt_embeds=c, height=FLUX3_SIZE, width=FLUX3_SIZE, sigmas=SIGMAS[:-1],
                         generator=torch.Generator("cpu").manual_seed(SEED), output_type="np", output="images")
        image = np.asarray(image)[0] if not isinstance(image, np.ndarray) else image[0]
        return torch.as_tensor(np.asarray(latent[0])), image

    save(out, "flux3", context, draw)
    for name, manifest in manifests.items():
        gz_json(manifest, os.path.join(out, "models", name + ".manifest.json.gz"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    ap.add_argument("--forms", nargs="+", choices=FORMS, default=FORMS)
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    os.makedirs(os.path.join(args.out, "models"), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for form in args.forms:
            globals()[form](args.out, tmp)


if __name__ == "__main__":
    main()
