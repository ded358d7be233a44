#!/usr/bin/env python3
"""Tiny Wan 2.1 pipelines as diffusers saves them, and each pipeline's clip of them.

  PYTHONPATH=tools/models /work/venv/bin/python tools/models/make_wan_folder_references.py \
      [--form t2v|i2v|flf|vace] [--out DIR]

Each folder is committed without its weights: the configurations, the tokenizer files and one
random_weights.py manifest per weight file; the test writes the weights from the manifests at run
time and so rebuilds the very folder save_pretrained wrote. Writes to
tests/fixtures/sd_reference/wan_folder_<form>/:
  model_index.json, scheduler/, transformer/config.json, vae/config.json, text_encoder/config.json,
  tokenizer/ (and image_encoder/config.json, image_processor/ for i2v) as the pipeline's
        save_pretrained writes them; the tokenizer is the UMT5-shaped Unigram model of
        tools/fixtures/make_unigram_tokenizer_fixtures.py (T5TokenizerFast on its tokenizer.json)
  transformer.manifest.json.gz  the transformer (width 256 = two heads of 128, 2 blocks, text width
        32, feed-forward 128; the text embedding and the cross-attention outputs drawn three times
        larger, so that the prompt shows in the clip) under its diffusers names:
        t2v  WanTransformer3DModel;
        i2v  the same with 36 input channels, an image embedding of the CLIP width (64) and the
             added image key/value projections (the image embedding and those drawn three times
             larger too, so that the CLIP features show);
        flf  the i2v transformer with the first-last-frame image positions (2 x 17);
        vace WanVACETransformer3DModel with VACE blocks after both blocks, 96 context channels
  vae.manifest.json.gz  AutoencoderKLWan(base_dim=16), diffusers names
  text_encoder.manifest.json.gz  UMT5EncoderModel (width 32, 2 layers, 4 heads of 8, gated GELU
        feed-forward 64, the tokenizer's 307 ids), transformers' names
  image_encoder.manifest.json.gz (i2v, flf)  transformers' CLIPVisionModel (no projection, as the
        published Wan 2.1 I2V folders hold): width 64, 4 heads, 3 layers, MLP 128, patch 8,
        32 x 32 images, exact GELU; CLIPImageProcessor at 32 pixels
  transformer_original.manifest.json.gz  the transformer's same values under the original Wan names
        ("model.diffusion_model."), for the single-file form of the same model
  reference.npz  video (uint8 [5, 64, 64, 3]) and latent (the sampler's final latent) for PROMPT;
        video_b for PROMPT_B (t2v, vace) or for image_b (i2v; flf: image_b as the last frame), to
        show the bound is not loose; i2v, flf: image, last_image and image_b (uint8 [64, 64, 3]);
        i2v: image_wide (uint8 [56, 88, 3]) and video_wide, its clip; flf: last_image_wide and
        video_wide, the clip with it as the last frame (the pipeline stretches both to 64 x 64);
        vae_input_wide: that image as the pipeline's video processor hands it to the autoencoder;
        vace: reference and control_0 .. control_4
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
# The image-to-video folder's own draws (the shared components keep the text-to-video seeds).
I2V_SEEDS = {"transformer": 5611, "image_encoder": 5614}
FLF_SEEDS = {"transformer": 5631, "image_encoder": 5634}
VACE_SEEDS = {"transformer": 5621}
VISION = dict(hidden_size=64, intermediate_size=128, num_attention_heads=4, num_hidden_layers=3, patch_size=8,
              image_size=32, hidden_act="gelu", layer_norm_eps=1e-5, num_channels=3)
BOOSTED = (".text_embedding.", ".img_emb.", ".k_img.", ".v_img.")


def boosted(name):
    """The weights drawn three times larger: a random network hears its conditions weakly."""
    if any(part in name for part in BOOSTED):
        return True
    return ".cross_attn.o." in name and name.endswith("weight")


def draw_transformer(transformer, seed):
    """The transformer's values drawn under the original names (the single-file form) and loaded
    under the diffusers names: the renaming is one to one. Returns the original manifest and the
    diffusers name of each original one."""
    original, _ = wf.stored_weights(transformer, seed, "F32")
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
    for e in original["tensors"]:
        if boosted(e["name"]):
            e["a"] *= 3.0
    values = rw.regenerate_from_manifest(original)
    missing, unexpected = transformer.load_state_dict(
        {diffusers_names[n]: torch.from_numpy(np.ascontiguousarray(v)).float() for n, v in values.items()},
        strict=True)
    if missing or unexpected:
        raise SystemExit(f"Wan: missing {missing[:5]}, unexpected {unexpected[:5]}")
    return original, diffusers_names


def save_folder(pipe, modules, seeds, original, diffusers_names, out):
    """save_pretrained into a scratch folder; its non-weight files copied to `out`, one manifest per
    weight file beside them."""
    with tempfile.TemporaryDirectory() as tmp:
        manifests = {name: fl.write_module(module, os.path.join(tmp, name + ".safetensors"), seeds[name])
                     for name, module in modules.items()}
        layout = json.loads(json.dumps(original))
        for e in layout["tensors"]:
            e["key"], e["name"] = e.get("key", e["name"]), diffusers_names[e["name"]]
        manifests["transformer"] = layout
        saved = os.path.join(tmp, "pipe")
        pipe.save_pretrained(saved)
        for root, _, files in os.walk(saved):
            for f in files:
                if f.endswith(".safetensors"):
                    continue
                rel = os.path.relpath(os.path.join(root, f), saved)
                os.makedirs(os.path.dirname(os.path.join(out, rel)), exist_ok=True)
                shutil.copy(os.path.join(root, f), os.path.join(out, rel))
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
            fl.gz_json(manifest, os.path.join(out, name + ".manifest.json.gz"))
    fl.gz_json(original, os.path.join(out, "transformer_original.manifest.json.gz"))


def run(pipe, prompt, **inputs):
    seen = {}

    def keep(p, i, t, kw):
        seen["latents"] = kw["latents"].clone()
        return {}

    with torch.no_grad():
        video = pipe(prompt=prompt, height=fl.SIZE, width=fl.SIZE, num_frames=wr.FRAMES,
                     num_inference_steps=len(fl.SIGMAS) - 1, guidance_scale=1.0, output_type="np",
                     generator=torch.Generator("cpu").manual_seed(fl.SEED), callback_on_step_end=keep,
                     callback_on_step_end_tensor_inputs=["latents"], **inputs).frames[0]
    return seen["latents"][0], (video * 255).round().astype(np.uint8)


def wide_picture(name):
    """An 88 x 56 RGB image, another size and aspect than the video's: 8 x 8 blocks of the formula's
    values with white in every column a nearest stretch to 64 columns skips (x not of the form
    floor(i * 88 / 64)), so that how the pipeline resizes it (PIL's Lanczos, stretched) shows in
    the clip."""
    v = rw.generate(name, (3, 7, 11), 0, 1.0).astype(np.float64)
    v = np.kron(v, np.ones((1, 8, 8)))
    v = (v - v.min()) / (v.max() - v.min())
    kept = set(i * 88 // 64 for i in range(64))
    for x in range(88):
        if x not in kept:
            v[:, :, x] = 1.0
    return (v.transpose(1, 2, 0) * 255).round().astype(np.uint8)


def vae_input(pipe, picture):
    """What the pipeline's video processor makes of a picture for a 64 x 64 video, as bytes [64, 64, 3]."""
    from PIL import Image
    x = pipe.video_processor.preprocess(Image.fromarray(picture), height=64, width=64)[0]
    return ((x.permute(1, 2, 0).numpy() + 1.0) * 127.5).round().clip(0, 255).astype(np.uint8)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--form", choices=("t2v", "i2v", "flf", "vace"), default="t2v")
    ap.add_argument("--out")
    args = ap.parse_args()
    out = args.out or os.path.join(ROOT, "tests", "fixtures", "sd_reference", "wan_folder_" + args.form)
    torch.set_num_threads(1)
    msm.quiet()
    from diffusers import (AutoencoderKLWan, FlowMatchEulerDiscreteScheduler, WanImageToVideoPipeline, WanPipeline,
                           WanTransformer3DModel, WanVACEPipeline, WanVACETransformer3DModel)
    from PIL import Image
    from transformers import (CLIPImageProcessor, CLIPVisionConfig, CLIPVisionModel, T5TokenizerFast, UMT5Config,
                              UMT5EncoderModel)

    tokenizer = T5TokenizerFast(tokenizer_file=TOKENIZER, extra_ids=0, eos_token="</s>", unk_token="<unk>",
                                pad_token="<pad>")
    vocab = len(tokenizer)
    text_encoder = UMT5EncoderModel(UMT5Config(vocab_size=vocab, d_model=32, d_kv=8, d_ff=64, num_layers=2,
                                               num_heads=4, relative_attention_num_buckets=32,
                                               relative_attention_max_distance=128, feed_forward_proj="gated-gelu",
                                               dense_act_fn="gelu_new", is_gated_act=True)).eval()
    vae = AutoencoderKLWan(base_dim=16).eval()
    scheduler = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0)
    modules = {"vae": vae, "text_encoder": text_encoder}
    seeds = dict(SEEDS)
    if args.form == "t2v":
        transformer = WanTransformer3DModel(**wf.BASE).eval()
        pipe_of = lambda: WanPipeline(tokenizer=tokenizer, text_encoder=text_encoder, transformer=transformer,
                                      vae=vae, scheduler=scheduler)
    elif args.form in ("i2v", "flf"):
        seeds.update(I2V_SEEDS if args.form == "i2v" else FLF_SEEDS)
        config = dict(wf.I2V, image_dim=VISION["hidden_size"])
        if args.form == "flf":
            config["pos_embed_seq_len"] = 2 * (1 + (VISION["image_size"] // VISION["patch_size"]) ** 2)
        transformer = WanTransformer3DModel(**config).eval()
        image_encoder = CLIPVisionModel(CLIPVisionConfig(**VISION)).eval()
        modules["image_encoder"] = image_encoder
        processor = CLIPImageProcessor(size={"shortest_edge": VISION["image_size"]},
                                       crop_size={"height": VISION["image_size"], "width": VISION["image_size"]})
        pipe_of = lambda: WanImageToVideoPipeline(tokenizer=tokenizer, text_encoder=text_encoder, vae=vae,
                                                  scheduler=scheduler, image_processor=processor,
                                                  image_encoder=image_encoder, transformer=transformer)
    else:
        seeds.update(VACE_SEEDS)
        transformer = WanVACETransformer3DModel(**dict(wf.BASE, vace_layers=[0, 1], vace_in_channels=96)).eval()
        pipe_of = lambda: WanVACEPipeline(tokenizer=tokenizer, text_encoder=text_encoder, transformer=transformer,
                                          vae=vae, scheduler=scheduler)
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    original, diffusers_names = draw_transformer(transformer, seeds["transformer"])
    pipe = pipe_of()
    # save_folder loads each module with its drawn weights before the pipeline runs.
    save_folder(pipe, modules, seeds, original, diffusers_names, out)

    pipe.scheduler = wr.scheduler()
    pipe.set_progress_bar_config(disable=True)
    extra = {}
    if args.form == "t2v":
        latent, video = run(pipe, PROMPT)
        _, video_b = run(pipe, PROMPT_B)
    elif args.form == "i2v":
        image, image_b = wr.picture("wan.image"), wr.picture("wan.last_image")
        latent, video = run(pipe, PROMPT, image=Image.fromarray(image))
        _, video_b = run(pipe, PROMPT, image=Image.fromarray(image_b))
        wide = wide_picture("wan.image_wide")
        _, video_wide = run(pipe, PROMPT, image=Image.fromarray(wide))
        extra = dict(image=image, image_b=image_b, image_wide=wide, video_wide=video_wide,
                     vae_input_wide=vae_input(pipe, wide))
    elif args.form == "flf":
        image, last, image_b = wr.picture("wan.image"), wr.picture("wan.last_image"), wr.picture("wan.image_b")
        latent, video = run(pipe, PROMPT, image=Image.fromarray(image), last_image=Image.fromarray(last))
        _, video_b = run(pipe, PROMPT, image=Image.fromarray(image), last_image=Image.fromarray(image_b))
        wide = wide_picture("wan.last_image_wide")
        _, video_wide = run(pipe, PROMPT, image=Image.fromarray(image), last_image=Image.fromarray(wide))
        extra = dict(image=image, last_image=last, image_b=image_b, last_image_wide=wide, video_wide=video_wide,
                     vae_input_wide=vae_input(pipe, wide))
    else:
        reference = wr.picture("wan.vace_reference")
        controls = [wr.picture(f"wan.control_{i}") for i in range(wr.FRAMES)]
        vace = dict(video=[Image.fromarray(c) for c in controls], reference_images=[Image.fromarray(reference)],
                    conditioning_scale=1.0)
        latent, video = run(pipe, PROMPT, **vace)
        latent = latent[:, 1:]  # the reference frame leaves before decoding
        _, video_b = run(pipe, PROMPT_B, **vace)
        extra = dict(reference=reference, **{f"control_{i}": c for i, c in enumerate(controls)})
    np.savez(os.path.join(out, "reference.npz"), latent=latent.numpy().astype("<f4"), video=video,
             video_b=video_b, **extra)
    print(f"wan folder {args.form}: ids {tokenizer(PROMPT).input_ids}, latent {tuple(latent.shape)}, video mean "
          f"{video.mean():.1f}, the other input {np.abs(video.astype(float) - video_b).mean():.2f} apart")


if __name__ == "__main__":
    main()
