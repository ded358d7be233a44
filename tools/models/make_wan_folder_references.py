#!/usr/bin/env python3
"""A tiny Wan 2.1 text-to-video pipeline as diffusers saves it, and WanPipeline's clip of it.

  PYTHONPATH=tools/models /work/venv/bin/python tools/models/make_wan_folder_references.py [--out DIR]

The folder is committed without its weights: the configurations, the tokenizer files and one
random_weights.py manifest per weight file; the test writes the weights from the manifests at run
time and so rebuilds the very folder save_pretrained wrote. Writes to
tests/fixtures/sd_reference/wan_folder_t2v/:
  model_index.json, scheduler/, transformer/config.json, vae/config.json, text_encoder/config.json,
  tokenizer/  as WanPipeline.save_pretrained writes them; the tokenizer is the UMT5-shaped Unigram
        model of tools/fixtures/make_unigram_tokenizer_fixtures.py (T5TokenizerFast on its
        tokenizer.json)
  transformer.manifest.json.gz  WanTransformer3DModel (width 256 = two heads of 128, 2 blocks, text
        width 32, feed-forward 128; the text embedding and the cross-attention outputs drawn three
        times larger, so that the prompt shows in the clip) under its diffusers names
  vae.manifest.json.gz  AutoencoderKLWan(base_dim=16), diffusers names
  text_encoder.manifest.json.gz  UMT5EncoderModel (width 32, 2 layers, 4 heads of 8, gated GELU
        feed-forward 64, the tokenizer's 307 ids), transformers' names
  transformer_original.manifest.json.gz  the transformer's same values under the original Wan names
        ("model.diffusion_model."), for the single-file form of the same model
  reference.npz  video (uint8 [5, 64, 64, 3]) and latent (the sampler's final latent) for PROMPT;
        video_b for PROMPT_B, to show the bound is not loose.
Runs: 64 x 64, 5 frames, seed 42, sigmas 1, 0.75, 0.5, 0.25, 0 (Euler, given as sigmas), no
classifier-free guidance, the pipeline's 512-token text, one torch thread.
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
import make_sd_models as msm  # noqa: E402
import make_wan_fixtures as wf  # noqa: E402
import make_wan_references as wr  # noqa: E402
import original_layout as ol  # noqa: E402
import random_weights as rw  # noqa: E402

PROMPT = "a photo of a cat"
PROMPT_B = "two dogs running on the beach at night"
TOKENIZER = os.path.join(ROOT, "tests", "fixtures", "tokenizers", "unigram", "umt5_shaped.json")
SEEDS = {"transformer": 5601, "vae": 5602, "text_encoder": 5603}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference", "wan_folder_t2v"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    from diffusers import AutoencoderKLWan, FlowMatchEulerDiscreteScheduler, WanPipeline, WanTransformer3DModel
    from transformers import T5TokenizerFast, UMT5Config, UMT5EncoderModel

    tokenizer = T5TokenizerFast(tokenizer_file=TOKENIZER, extra_ids=0, eos_token="</s>", unk_token="<unk>",
                                pad_token="<pad>")
    vocab = len(tokenizer)
    text_encoder = UMT5EncoderModel(UMT5Config(vocab_size=vocab, d_model=32, d_kv=8, d_ff=64, num_layers=2,
                                               num_heads=4, relative_attention_num_buckets=32,
                                               relative_attention_max_distance=128, feed_forward_proj="gated-gelu",
                                               dense_act_fn="gelu_new", is_gated_act=True)).eval()
    transformer = WanTransformer3DModel(**wf.BASE).eval()
    vae = AutoencoderKLWan(base_dim=16).eval()
    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    # The transformer's values are drawn under the original names (the single-file form) and stored
    # under the diffusers names: the renaming is one to one.
    original, _ = wf.stored_weights(transformer, SEEDS["transformer"], "F32")
    index, offset = {}, 0
    for k, v in transformer.state_dict().items():
        index[k] = torch.arange(offset, offset + v.numel(), dtype=torch.float64).reshape(v.shape)
        offset += v.numel()
    by_first = {int(ix.reshape(-1)[0]): (k, ix) for k, ix in index.items()}
    renamed = []
    for name, ix in ol.wan_transformer_to_original(index, wf.PREFIX).items():
        k, own = by_first[int(ix.reshape(-1)[0])]
        if own.shape != ix.shape or not torch.equal(own, ix):
            raise SystemExit(f"{name} is not one diffusers weight")
        renamed.append((name, k))
    diffusers_names = dict(renamed)
    # The text reaches a random network weakly: the text embedding and the cross-attention output
    # are drawn three times larger, so another prompt gives a clip well below the bound.
    for e in original["tensors"]:
        if ".text_embedding." in e["name"] or (".cross_attn.o." in e["name"] and e["name"].endswith("weight")):
            e["a"] *= 3.0
    values = rw.regenerate_from_manifest(original)
    missing, unexpected = transformer.load_state_dict(
        {diffusers_names[n]: torch.from_numpy(np.ascontiguousarray(v)).float() for n, v in values.items()},
        strict=True)
    if missing or unexpected:
        raise SystemExit(f"Wan: missing {missing[:5]}, unexpected {unexpected[:5]}")
    with tempfile.TemporaryDirectory() as tmp:
        manifests = {name: fl.write_module(module, os.path.join(tmp, name + ".safetensors"), SEEDS[name])
                     for name, module in (("vae", vae), ("text_encoder", text_encoder))}
        layout = json.loads(json.dumps(original))
        for e in layout["tensors"]:
            e["key"], e["name"] = e.get("key", e["name"]), diffusers_names[e["name"]]
        manifests["transformer"] = layout
        pipe = WanPipeline(tokenizer=tokenizer, text_encoder=text_encoder, transformer=transformer, vae=vae,
                           scheduler=FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0))
        saved = os.path.join(tmp, "pipe")
        pipe.save_pretrained(saved)
        for root, _, files in os.walk(saved):
            for f in files:
                if f.endswith(".safetensors"):
                    continue
                rel = os.path.relpath(os.path.join(root, f), saved)
                os.makedirs(os.path.dirname(os.path.join(args.out, rel)), exist_ok=True)
                shutil.copy(os.path.join(root, f), os.path.join(args.out, rel))
        weights = sorted(os.path.relpath(os.path.join(r, f), saved) for r, _, fs in os.walk(saved) for f in fs
                         if f.endswith(".safetensors"))
        print("weight files:", weights)
        from safetensors import safe_open
        for name, manifest in manifests.items():
            (rel,) = [w for w in weights if w.startswith(name + "/")]
            with safe_open(os.path.join(saved, rel), "pt") as f:
                stored = {k: f.get_tensor(k).float().numpy() for k in f.keys()}
            # A tied weight is saved once, holding the values drawn last: each saved tensor takes
            # the entry whose values it holds.
            drawn = manifest["tensors"]
            values = rw.regenerate_from_manifest(manifest)
            chosen = []
            if name == "transformer":  # renamed one to one above
                keep = set(stored)
                chosen = [e for e in drawn if e["name"] in keep]
                stored = {}
            for key, tensor in stored.items():
                match = [e for e in drawn if values[e["name"]].shape == tensor.shape and
                         np.array_equal(values[e["name"]].astype(np.float32), tensor)]
                if not match:
                    raise SystemExit(f"{name}: the saved {key} holds no drawn values")
                e = dict(match[0], name=key)
                e.setdefault("key", match[0].get("key", match[0]["name"]))
                chosen.append(e)
            manifest["tensors"] = chosen
            manifest["file"] = rel
            fl.gz_json(manifest, os.path.join(args.out, name + ".manifest.json.gz"))
    fl.gz_json(original, os.path.join(args.out, "transformer_original.manifest.json.gz"))

    pipe.scheduler = wr.scheduler()
    pipe.set_progress_bar_config(disable=True)

    def run(prompt):
        seen = {}

        def keep(p, i, t, kw):
            seen["latents"] = kw["latents"].clone()
            return {}

        with torch.no_grad():
            video = pipe(prompt=prompt, height=fl.SIZE, width=fl.SIZE, num_frames=wr.FRAMES,
                         num_inference_steps=len(fl.SIGMAS) - 1, guidance_scale=1.0, output_type="np",
                         generator=torch.Generator("cpu").manual_seed(fl.SEED), callback_on_step_end=keep,
                         callback_on_step_end_tensor_inputs=["latents"]).frames[0]
        return seen["latents"][0], (video * 255).round().astype(np.uint8)

    latent, video = run(PROMPT)
    _, video_b = run(PROMPT_B)
    np.savez(os.path.join(args.out, "reference.npz"), latent=latent.numpy().astype("<f4"), video=video,
             video_b=video_b)
    print(f"wan folder: ids {tokenizer(PROMPT).input_ids}, latent {tuple(latent.shape)}, video mean "
          f"{video.mean():.1f}, other prompt {np.abs(video.astype(float) - video_b).mean():.2f} apart")


if __name__ == "__main__":
    main()
