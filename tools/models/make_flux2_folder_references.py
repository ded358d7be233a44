#!/usr/bin/env python3
"""Tiny Flux.2 and klein pipelines as diffusers saves them, and the pipelines' images of them.

  PYTHONPATH=tools/models /work/venv/bin/python tools/models/make_flux2_folder_references.py [--forms flux2 klein]

The folder is committed without its weights: the configurations, the tokenizer's small files and
one random_weights.py manifest per diffusers weight file; the test writes those weights from the
manifests and copies the text encoder from the conditioner fixtures, and so rebuilds the very
folder save_pretrained wrote. Writes to tests/fixtures/sd_reference/flux2_folder/:
  model_index.json, scheduler/, transformer/config.json, vae/config.json, text_encoder/config.json,
  tokenizer/  as Flux2Pipeline.save_pretrained writes them, without tokenizer.json: the tokenizer
        is the Mistral tokenizer of tools/fixtures/make_llm_conditioner_fixtures.py (the tekken
        vocabulary and merges that scripts/setup_vocab.sh writes, which the engine has built in)
  transformer.manifest.json.gz  Flux2Transformer2DModel (2 heads of 128, 2 double and 2 single
        blocks, the guidance embedder, text width 48 = three layers of the 16-wide encoder; the double
        blocks' image queries, text keys and values and image outputs drawn larger, GAINS, so that
        the prompt shows in the image), diffusers names
  vae.manifest.json.gz  AutoencoderKLFlux2 (widths 32, 32, 64, 64), diffusers names, batch-norm
        statistics with a positive variance (the int64 step counter of the batch norm, which no forward
        pass reads, is not in the manifest)
  text_encoder/model.safetensors is tests/fixtures/conditioning/llm/mistral3_flux2_hf/model.safetensors
        (Mistral3ForConditionalGeneration, Mistral Small 3.2 text of 31 layers, 16 wide, saved in
        half precision by save_pretrained); this script checks that the pipeline saves the same
        tensors
  reference.npz  image (uint8 [64, 64, 3]) and latent (the sampler's final latent, [128, 4, 4]) for
        PROMPT; image_b for PROMPT_B (the same words, two swapped), to show the bound is not loose.
klein (tests/fixtures/sd_reference/klein_folder/, Flux2KleinPipeline, is_distilled): the same
transformer widths without the guidance embedder, the text encoder the conditioner fixtures'
qwen3_klein.safetensors (Qwen3ForCausalLM, 36 layers, 16 wide) saved by save_pretrained under its
own names ("model.", which the test writes by renaming the committed file's "text_encoders.llm.model."
ones), the Qwen tokenizer without tokenizer.json and vocab.json/merges.txt (built into the engine),
layers 9, 18, 27, prompts KLEIN_PROMPT and KLEIN_PROMPT_B, guidance 1 (none).
Runs: 64 x 64, seed 42, sigmas 1, 0.75, 0.5, 0.25, 0 (FlowMatchEulerDiscreteScheduler, shift 1, no
dynamic shifting), guidance 4 (embedded, no classifier-free guidance), the pipeline's own prompt
encoding (system prompt, chat template, 512 tokens with the padding, layers 10, 20, 30), one torch
thread. The text encoder's rotary angles are computed in double precision, as in the conditioner's
reference (make_llm_conditioner_fixtures.exact_rotary_angles).
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
import make_flux_llm_references as fl  # noqa: E402
import make_llm_conditioner_fixtures as lc  # noqa: E402
import make_sd_models as msm  # noqa: E402
import random_weights as rw  # noqa: E402

# The conditioner fixture's encoder has embedding rows only for the tokens of its prompt: both
# prompts here are made of those tokens.
PROMPT = "A glass teapot on a wooden table, morning light"
PROMPT_B = "A wooden teapot on a glass table, morning light"
KLEIN_PROMPT = "A red fox in fresh snow under a pine tree"
KLEIN_PROMPT_B = "A pine tree in fresh snow under a red fox"
LLM = os.path.join(ROOT, "tests", "fixtures", "conditioning", "llm")
TEXT_ENCODER = os.path.join(LLM, "mistral3_flux2_hf", "model.safetensors")
KLEIN_TEXT_ENCODER = os.path.join(LLM, "qwen3_klein.safetensors")
SEEDS = {"transformer": 5701, "vae": 5702}
# The tokenizer's files the engine does not read (its vocabularies are built in): left out.
LEFT_OUT = {"tokenizer.json", "vocab.json", "merges.txt"}
# The text reaches a random network weakly: the double blocks' image queries and text keys are drawn
# larger (sharper attention over the 512 text rows) and so are the text values.
GAINS = {"attn.norm_q.weight": 8.0, "attn.norm_added_k.weight": 8.0, "attn.add_v_proj.weight": 6.0,
         "attn.to_out.0.weight": 3.0}


def text_encoder():
    """The committed encoder, read back by from_pretrained (transformers maps its saved names)."""
    from safetensors.torch import load_file
    from transformers import Mistral3Config, Mistral3ForConditionalGeneration, MistralConfig

    text = MistralConfig(**lc.MISTRAL_LAYERS, num_hidden_layers=31, max_position_embeddings=131072,
                         rope_parameters={"rope_type": "default", "rope_theta": 1e9})
    model = Mistral3ForConditionalGeneration(Mistral3Config(text_config=text, vision_config=lc.tiny_pixtral()))
    model.config.use_cache = False
    with tempfile.TemporaryDirectory() as tmp:
        model.save_pretrained(tmp)
        shutil.copy(TEXT_ENCODER, os.path.join(tmp, "model.safetensors"))
        model = Mistral3ForConditionalGeneration.from_pretrained(tmp, torch_dtype=torch.float32,
                                                                 attn_implementation="eager")
    model.config.use_cache = False
    return model.eval(), load_file(TEXT_ENCODER)


def klein_text_encoder():
    """The committed klein encoder under transformers' own names."""
    from safetensors.torch import load_file
    from transformers import Qwen3Config, Qwen3ForCausalLM

    model = Qwen3ForCausalLM(Qwen3Config(**lc.QK_NORM, rope_parameters={"rope_type": "default", "rope_theta": 1e6}))
    stored = {k[len("text_encoders.llm."):]: v for k, v in load_file(KLEIN_TEXT_ENCODER).items()}
    missing, unexpected = model.load_state_dict({k: v.float() for k, v in stored.items()}, strict=False)
    if unexpected or any(k != "lm_head.weight" for k in missing):
        raise SystemExit(f"klein text encoder: missing {missing[:5]}, unexpected {unexpected[:5]}")
    model.tie_weights()
    return model.eval(), stored


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--forms", nargs="+", default=["flux2", "klein"])
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    for form in args.forms:
        make(form, os.path.join(args.out, form + "_folder"))


def make(form, out):
    from diffusers import AutoencoderKLFlux2, FlowMatchEulerDiscreteScheduler, Flux2KleinPipeline, Flux2Pipeline, \
        Flux2Transformer2DModel
    from safetensors import safe_open

    klein = form == "klein"
    if klein:
        tokenizer = lc.qwen_tokenizer()
        encoder, stored_encoder = klein_text_encoder()
        width = lc.QK_NORM["hidden_size"]
    else:
        tokenizer = lc.mistral_tokenizer()
        encoder, stored_encoder = text_encoder()
        width = lc.MISTRAL_LAYERS["hidden_size"]
    transformer = Flux2Transformer2DModel(patch_size=1, in_channels=128, num_layers=2, num_single_layers=2,
                                          attention_head_dim=128, num_attention_heads=2, joint_attention_dim=3 * width,
                                          guidance_embeds=not klein).eval()
    vae = AutoencoderKLFlux2(block_out_channels=(32, 32, 64, 64), latent_channels=32, norm_num_groups=32,
                             sample_size=64).eval()
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    with tempfile.TemporaryDirectory() as tmp:
        manifests = {"vae": fl.write_module(vae, os.path.join(tmp, "vae.safetensors"), SEEDS["vae"],
                                            flux2_statistics=True)}
        plan = rw.Plan(SEEDS["transformer"])
        msm.add_all(plan, transformer.state_dict())
        for e in plan.entries:
            for part, gain in GAINS.items():
                if e["name"].startswith("transformer_blocks.") and e["name"].endswith(part):
                    e["a"] *= gain
                    e["c"] = e["c"] * gain
        rw.write_safetensors(os.path.join(tmp, "transformer.safetensors"), plan, "F32")
        from safetensors.torch import load_file
        transformer.load_state_dict(load_file(os.path.join(tmp, "transformer.safetensors")), strict=True)
        manifests["transformer"] = plan.manifest("F32")

        sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
        if klein:
            pipe = Flux2KleinPipeline(scheduler=sched, vae=vae, text_encoder=encoder.half(), tokenizer=tokenizer,
                                      transformer=transformer, is_distilled=True)
        else:
            pipe = Flux2Pipeline(scheduler=sched, vae=vae, text_encoder=encoder.half(), tokenizer=tokenizer,
                                 transformer=transformer)
        saved = os.path.join(tmp, "pipe")
        pipe.save_pretrained(saved)
        encoder.float()
        for root, _, files in os.walk(saved):
            for f in files:
                rel = os.path.relpath(os.path.join(root, f), saved)
                if f.endswith(".safetensors") or (rel.startswith("tokenizer") and f in LEFT_OUT):
                    continue
                os.makedirs(os.path.dirname(os.path.join(out, rel)), exist_ok=True)
                shutil.copy(os.path.join(root, f), os.path.join(out, rel))
        weights = sorted(os.path.relpath(os.path.join(r, f), saved) for r, _, fs in os.walk(saved) for f in fs
                         if f.endswith(".safetensors"))
        print("weight files:", weights)
        # The saved text encoder holds the committed tensors.
        (rel,) = [w for w in weights if w.startswith("text_encoder/")]
        with safe_open(os.path.join(saved, rel), "pt") as f:
            if set(f.keys()) != set(stored_encoder):
                raise SystemExit(f"text encoder: saved names differ: {sorted(set(f.keys()) ^ set(stored_encoder))[:6]}")
            for k in f.keys():
                if not torch.equal(f.get_tensor(k), stored_encoder[k]):
                    raise SystemExit(f"text encoder: saved {k} differs from the committed file")
        for name, manifest in manifests.items():
            (rel,) = [w for w in weights if w.startswith(name + "/")]
            with safe_open(os.path.join(saved, rel), "pt") as f:
                # The batch-norm step counter (an int64 scalar no forward pass reads) is left out.
                keys = {k for k in f.keys() if not k.endswith("num_batches_tracked")}
                drawn = {e["name"] for e in manifest["tensors"]}
                if keys != drawn:
                    raise SystemExit(f"{name}: saved names differ from the drawn ones: {sorted(keys ^ drawn)[:6]}")
                values = rw.regenerate_from_manifest(manifest)
                for k in keys:
                    if not np.array_equal(values[k].astype(np.float32), f.get_tensor(k).float().numpy()):
                        raise SystemExit(f"{name}: saved {k} holds other values than drawn")
            manifest["file"] = rel
            fl.gz_json(manifest, os.path.join(out, name + ".manifest.json.gz"))

    if not klein:
        lc.exact_rotary_angles(pipe.text_encoder.model.language_model.rotary_emb, 1e9, 128)
    pipe.set_progress_bar_config(disable=True)

    def run(prompt):
        seen = {}

        def keep(p, i, t, kw):
            seen["latents"] = kw["latents"].clone()
            return {}

        with torch.no_grad():
            image = pipe(prompt=prompt, height=fl.SIZE, width=fl.SIZE, sigmas=fl.SIGMAS[:-1],
                         guidance_scale=1.0 if klein else fl.FLUX2_GUIDANCE, output_type="np",
                         generator=torch.Generator("cpu").manual_seed(fl.SEED), callback_on_step_end=keep,
                         callback_on_step_end_tensor_inputs=["latents"]).images[0]
        n = fl.SIZE // 16
        # packed [1, n * n, 128] tokens, row-major over the grid -> [128, n, n]
        return seen["latents"][0].T.reshape(128, n, n), (image * 255).round().astype(np.uint8)

    latent, image = run(KLEIN_PROMPT if klein else PROMPT)
    _, image_b = run(KLEIN_PROMPT_B if klein else PROMPT_B)
    np.savez(os.path.join(out, "reference.npz"), latent=latent.numpy().astype("<f4"), image=image,
             image_b=image_b)
    d = image.astype(float) - image_b
    psnr = 10 * np.log10(255.0 ** 2 / max(np.mean(d * d), 1e-12))
    print(f"{form} folder: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}, "
          f"image mean {image.mean():.1f}, the other prompt's image {psnr:.1f} dB from it")


if __name__ == "__main__":
    main()
