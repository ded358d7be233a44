#!/usr/bin/env python3
"""Reference latents of the tiny random models, small enough to commit for CI (no torch there).

  /work/venv/bin/python tools/models/make_tiny_references.py [--models DIR] [--out DIR] [--only CASE,...]

Runs reference_pipelines.py (one thread, so the numbers do not depend on the machine) on the
tiny models of make_sd_models.py (made first when DIR lacks them) for the table of CASES below,
and writes to tests/fixtures/sd_reference/:
  cases.json             one entry per case: the request (model and input names relative to this
                         folder), the sigmas each pass ran, the first noise scale, the random draws
  <case>.npz             uncompressed (np.savez: each member a little-endian .npy, readable with
                         libzip and a 10-line header parser): noise, latent, image (uint8 [H, W, 3]),
                         and when the case has them vae_noise, init_latent, first_latent,
                         hires_input, hires_noise, init_image, control_image, ip_image (uint8 inputs)
  models/<m>.manifest.json.gz   the manifests of the single files the cases use: with
                         random_weights.py's formula a test rebuilds each model bit for bit
Before writing, every text-to-image and image-to-image case of the SD 1.x/2.x family is run a
second time by a plain Euler loop written from the mapping reference_pipelines.py documents
(own sigma-to-timestep interpolation, x_T = noise * sigma_max, c_in, CFG, epsilon/v denoising);
its timesteps must agree with diffusers' to 1e-3 and, run with diffusers' float32 timesteps, its
latent with the pipeline's to 1e-5 of the latent's range, or nothing is written.
"""

import argparse
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import reference_pipelines as rp  # noqa: E402

SIGMAS = [14.6146, 7.0796, 3.1169, 1.2484, 0.4183, 0.0]
BASE = {"prompt": "a photo of a cat, masterpiece", "negative_prompt": "blurry, low quality", "width": 64,
        "height": 64, "seed": 42, "guidance_scale": 7.0, "sigmas": SIGMAS, "sampler": "euler"}
CASES = [
    ("sd1_txt2img", "sd1", {}),
    ("sd1_txt2img_cfg1_48x80", "sd1", {"width": 48, "height": 80, "guidance_scale": 1.0, "seed": 3}),
    # the engine's cut (int(N x strength) + 1 steps) and its draws (noise from the seed again after
    # the posterior sample)
    ("sd1_img2img", "sd1", {"init_image": "init_image", "strength": 0.6, "seed": 5, "strength_rule": "a1111",
                            "noise_draw": "reseeded"}),
    ("sd1_controlnet", "sd1", {"control": {"model": "control_sd15", "image": "control_image", "scale": 0.8}}),
    ("sd1_ip_adapter", "sd1", {"ip_adapter": {"weight_name": "ip-adapter_sd15", "image": "ip_image", "scale": 0.6}}),
    ("sd1_ip_adapter_plus", "sd1", {"ip_adapter": {"weight_name": "ip-adapter-plus_sd15", "image": "ip_image",
                                                   "scale": 0.6}}),
    ("sd1_embedding", "sd1", {"prompt": "a photo of a sd1_emb cat", "embeddings": [{"path": "sd1_emb", "token": "sd1_emb"}]}),
    ("sd1_hires", "sd1", {"hires": {"width": 128, "height": 128, "mode": "bilinear", "antialias": False,
                                    "sigmas": [3.1169, 1.2484, 0.4183, 0.0]}}),
    ("sd2_txt2img_vpred", "sd2", {}),
    ("sdxl_txt2img", "sdxl", {}),
    ("sd3_txt2img", "sd3", {"sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "guidance_scale": 5.0}),
    # T5 padded to 77 tokens like the engine's 77-token windows (diffusers' default of 256 changes
    # every T5 output, since T5 runs without a mask, and the length of the MMDiT's context)
    ("sd3_txt2img_t5_77", "sd3", {"sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "guidance_scale": 5.0,
                                  "max_sequence_length": 77}),
    # Flux: distilled guidance 3.5, no classifier-free guidance, T5 padded to the engine's 256-token
    # window
    ("flux_txt2img", "flux", {"sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "guidance_scale": 3.5,
                              "max_sequence_length": 256}),
    # Kontext: the same model with one reference image (FluxKontextPipeline)
    ("flux_kontext", "flux", {"sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "guidance_scale": 3.5,
                              "max_sequence_length": 256, "ref_images": ["init_image"]}),
    # Fill: the whole image redrawn (a white mask: the engine keeps unmasked latents, FluxFillPipeline
    # redraws them, so only a full mask compares both), the masked image and the mask as the
    # transformer's extra channels; noise from the seed again after the posterior draws
    ("flux_fill", "flux_fill", {"sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "guidance_scale": 30.0,
                                "max_sequence_length": 256, "init_image": "init_image",
                                "mask_image": "full_mask", "noise_draw": "reseeded"}),
    # Kontext with two references (the second 64 x 48, placed below the first in the engine's
    # "fixed" numbering): FluxKontextPipeline's pieces in a loop, since the pipeline takes one
    ("flux_kontext_two", "flux", {"sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "guidance_scale": 3.5,
                                  "max_sequence_length": 256, "ref_images": ["init_image", "wide_image"]}),
    # Flux Control: the control image's latent joins the image tokens (128 wide); noise from the
    # seed again after the posterior draw
    ("flux_control", "flux_control", {"sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "guidance_scale": 10.0,
                                      "max_sequence_length": 256, "control_image": "control_image",
                                      "noise_draw": "reseeded"}),
    # Fill with a disc redrawn: the engine keeps the latent outside the (widened) latent mask at
    # every step, so the reference replaces the denoised prediction there by the init latent
    ("flux_fill_partial", "flux_fill", {"sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "guidance_scale": 30.0,
                                        "max_sequence_length": 256, "init_image": "init_image",
                                        "mask_image": "disc_mask", "noise_draw": "reseeded",
                                        "keep_unmasked": True}),
    # Chroma: T5 alone padded to the engine's 512 tokens, classifier-free guidance with the negative
    # prompt, the transformer's text mask a boolean key mask (ChromaPipeline's float 0/1 mask would
    # be added to the scores as a bias)
    ("chroma_txt2img", "chroma", {"sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "guidance_scale": 4.0,
                                  "max_sequence_length": 512}),
]


def input_images():
    """Synthetic inputs (pure functions of the pixel position)."""
    y, x = np.mgrid[0:64, 0:64]
    init = np.stack([x * 4, y * 4, 128 + 100 * np.sin(x / 5.0 + y / 7.0)], -1)
    hint = np.zeros((64, 64, 3))
    r = np.hypot(x - 30, y - 34)
    hint[(np.abs(r - 18) < 1.5) | (np.abs(x - y) < 1)] = 255
    y, x = np.mgrid[0:72, 0:80]
    ip = np.stack([255 * ((x // 8 + y // 8) % 2), x * 3, y * 3], -1)
    full_mask = np.full((64, 64, 3), 255)
    y, x = np.mgrid[0:64, 0:64]
    disc_mask = np.repeat((255 * (np.hypot(x - 37, y - 26) < 13))[..., None], 3, -1)
    y, x = np.mgrid[0:48, 0:64]
    wide = np.stack([255 - 3 * x, 128 + 120 * np.cos(x / 4.0 - y / 6.0), 5 * y], -1)
    return {k: v.clip(0, 255).astype(np.uint8) for k, v in
            (("init_image", init), ("control_image", hint), ("ip_image", ip), ("full_mask", full_mask),
             ("disc_mask", disc_mask), ("wide_image", wide))}


def resolve(req, models, images_dir):
    """Request with the fixture's names replaced by paths under the tiny model folder."""
    r = json.loads(json.dumps(req))
    fam = r.pop("family")
    r["model"] = os.path.join(models, fam, "diffusers")
    for key in ("init_image", "mask_image", "control_image"):
        if key in r:
            r[key] = os.path.join(images_dir, r[key] + ".png")
    if "ref_images" in r:
        r["ref_images"] = [os.path.join(images_dir, name + ".png") for name in r["ref_images"]]
    if "control" in r:
        c = r["control"]
        c["config"] = os.path.join(models, "controlnet_sd15", "diffusers")
        c["model"] = os.path.join(models, "controlnet_sd15", c["model"] + ".safetensors")
        c["image"] = os.path.join(images_dir, c["image"] + ".png")
    if "ip_adapter" in r:
        ip = r["ip_adapter"]
        ip.update(path=os.path.join(models, "ip_adapter"), subfolder="models",
                  image_encoder_folder="image_encoder", weight_name=ip["weight_name"] + ".safetensors",
                  image=os.path.join(images_dir, ip["image"] + ".png"))
    for e in r.get("embeddings", []):
        e["path"] = os.path.join(models, "embeddings", e["path"] + ".safetensors")
    return r


def documented_loop(req, record, out):
    """A plain Euler loop written from the documented mapping (SD 1.x/2.x, no extensions)."""
    import diffusers

    pipe = diffusers.StableDiffusionPipeline.from_pretrained(req["model"], dtype=torch.float32)
    pred = pipe.scheduler.config.prediction_type
    # diffusers builds the training schedule in float32 (torch.linspace, then cumprod)
    betas = torch.linspace(0.00085 ** 0.5, 0.012 ** 0.5, 1000, dtype=torch.float32) ** 2
    alphas_cumprod = torch.cumprod(1 - betas, 0)
    log_sigmas = np.log(np.array(((1 - alphas_cumprod) / alphas_cumprod) ** 0.5))

    def sigma_to_t(s):
        ls = np.log(max(s, 1e-10))
        lo = min(int(np.sum(ls >= log_sigmas)) - 1, 998)  # last training sigma at or below s
        lo = max(lo, 0)
        w = np.clip((log_sigmas[lo] - ls) / (log_sigmas[lo] - log_sigmas[lo + 1]), 0, 1)
        return (1 - w) * lo + w * (lo + 1)

    g = req.get("guidance_scale", 7.0)
    with torch.no_grad():
        cond, uncond = pipe.encode_prompt(req["prompt"], "cpu", 1, g > 1, req.get("negative_prompt", ""))
        sig = [float(np.float32(s)) for s in record["pass"]["sigmas_run"]]
        noise = torch.from_numpy(np.load(out + ".noise.npy"))[None]
        if "init_image" in req:
            x = torch.from_numpy(np.load(out + ".init_latent.npy"))[None] + sig[0] * noise
        else:
            x = noise * sig[0]
        t_err = max(abs(sigma_to_t(np.float32(s)) - t) for s, t in zip(sig, record["pass"]["timesteps_run"]))
        if not t_err < 1e-3:
            raise SystemExit(f"documented sigma-to-timestep differs from diffusers' by {t_err}")
        # the model calls take diffusers' own float32 timesteps (checked just above), so the loop
        # below isolates the rest of the mapping from last-bit timestep rounding
        for s, s_next, t in zip(sig[:-1], sig[1:], record["pass"]["timesteps_run"]):
            t = torch.tensor(t, dtype=torch.float32)
            s, s_next = torch.tensor(s, dtype=torch.float32), torch.tensor(s_next, dtype=torch.float32)
            x_in = x / (s * s + 1) ** 0.5
            if g > 1:
                out_u, out_c = pipe.unet(torch.cat([x_in, x_in]), t, torch.cat([uncond, cond])).sample.chunk(2)
                model_out = out_u + g * (out_c - out_u)
            else:
                model_out = pipe.unet(x_in, t, cond).sample
            if pred == "v_prediction":
                denoised = model_out * (-s / (s * s + 1) ** 0.5) + x / (s * s + 1)
            else:
                denoised = x - s * model_out
            x = x + (x - denoised) / s * (s_next - s)
    ref = np.load(out + ".latent.npy")
    err = np.abs(x[0].numpy() - ref).max() / (ref.max() - ref.min())
    if not err < 1e-5:
        raise SystemExit(f"documented loop differs from the pipeline by {err:.2e} of the latent range")
    return err, t_err


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--models", default="/tmp/tavrin-models")
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    ap.add_argument("--only", default="",
                    help="comma list of cases to (re)make; the other committed cases stay as they are")
    args = ap.parse_args()
    only = [c for c in args.only.split(",") if c]
    unknown = set(only) - {c[0] for c in CASES}
    if unknown:
        raise SystemExit(f"unknown cases: {', '.join(sorted(unknown))}")
    cases = [c for c in CASES if not only or c[0] in only]
    torch.set_num_threads(1)
    models = os.path.join(args.models, "tiny")
    needed = ["sd1", "sd2", "sdxl", "sd3", "flux", "flux_fill", "flux_control", "chroma", "controlnet_sd15",
              "ip_adapter", "embeddings"]
    make = [sys.executable, os.path.join(HERE, "make_sd_models.py"), "--out", args.models]
    if only:
        needed = sorted({c[1] for c in cases})
        make += ["--models", ",".join(needed)]
    if not all(os.path.isdir(os.path.join(models, m)) for m in needed):
        subprocess.run(make, check=True)
    tmp = tempfile.mkdtemp()
    images = input_images()
    from PIL import Image

    for name, arr in images.items():
        Image.fromarray(arr).save(os.path.join(tmp, name + ".png"))
    staging = os.path.join(tmp, "out")
    os.makedirs(os.path.join(staging, "models"))
    index = []
    used_models = set()
    for case, family, overrides in cases:
        req = dict(BASE, **overrides, family=family)
        full = resolve(req, models, tmp)
        prefix = os.path.join(tmp, case)
        full["output"] = prefix
        record = rp.run(full, threads=1)
        check = None
        if family in ("sd1", "sd2") and not any(k in req for k in ("control", "ip_adapter", "embeddings", "hires")):
            check = documented_loop(full, record, prefix)
        arrays = {}
        for key in ("noise", "latent", "vae_noise", "init_latent", "first_latent", "hires_input", "hires_noise"):
            if os.path.isfile(f"{prefix}.{key}.npy"):
                arrays[key] = np.load(f"{prefix}.{key}.npy").astype("<f4")
        arrays["image"] = np.asarray(Image.open(prefix + ".png").convert("RGB"), dtype=np.uint8)
        for key in ("init_image", "mask_image", "control_image"):
            if key in req:
                arrays[key] = images[req[key]]
        for i, name in enumerate(req.get("ref_images", [])):
            arrays[f"ref_image_{i}"] = images[name]
        if "control" in req:
            arrays["control_image"] = images["control_image"]
            used_models.add("controlnet_sd15/control_sd15")
        if "ip_adapter" in req:
            arrays["ip_image"] = images["ip_image"]
            used_models.add("ip_adapter/models/" + req["ip_adapter"]["weight_name"])
            used_models.add("ip_adapter/models/image_encoder")
        for e in req.get("embeddings", []):
            used_models.add("embeddings/" + e["path"])
        used_models.add(f"{family}/{family}")
        np.savez(os.path.join(staging, case + ".npz"), **arrays)
        entry = {"case": case, "request": {k: v for k, v in req.items() if k != "family"}, "model": family,
                 "pass": {k: v for k, v in record["pass"].items() if k != "sigmas"}}
        if "hires_pass" in record:
            entry["hires_pass"] = {k: v for k, v in record["hires_pass"].items() if k != "sigmas"}
        if only:
            entry["versions"] = record["versions"]  # may differ from the other cases'
        if check is not None:
            entry["documented_loop_error"] = float(check[0])
            entry["documented_timestep_error"] = float(check[1])
        index.append(entry)
        print(f"{case}: {', '.join(sorted(arrays))}" + (f" (documented loop agrees to {check[0]:.1e}, timesteps to {check[1]:.1e})"
                                                 if check is not None else ""))
    for m in sorted(used_models):
        src = os.path.join(models, m + ".manifest.json")
        dst = os.path.join(staging, "models", os.path.basename(m) + ".manifest.json.gz")
        with open(src, "rb") as f, open(dst, "wb") as raw:  # no name or time in the header: same bytes each run
            with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as g:
                g.write(f.read())
    if only:
        # merge: the new entries replace their namesakes, in the table's order
        with open(os.path.join(args.out, "cases.json")) as f:
            committed = json.load(f)
        made = {e["case"]: e for e in index}
        kept = {e["case"]: e for e in committed["cases"] if e["case"] not in made}
        committed["cases"] = [made.get(c[0]) or kept[c[0]] for c in CASES if c[0] in made or c[0] in kept]
        with open(os.path.join(staging, "cases.json"), "w") as f:
            json.dump(committed, f, indent=1)
        shutil.copytree(staging, args.out, dirs_exist_ok=True)
    else:
        with open(os.path.join(staging, "cases.json"), "w") as f:
            json.dump({"versions": record["versions"], "models": "tools/models/make_sd_models.py (tiny, seed 0, F32)",
                       "cases": index}, f, indent=1)
        shutil.rmtree(args.out, ignore_errors=True)
        shutil.copytree(staging, args.out)
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(args.out) for f in fs)
    print(f"wrote {args.out} ({total / 1024:.0f} KiB)")


if __name__ == "__main__":
    main()
