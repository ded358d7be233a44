#!/usr/bin/env python3
"""References of the slow full-size ControlNet, IP-Adapter and CLIP vision checks.

  /work/venv/bin/python tools/models/make_slow_extension_references.py [--only controlnet,ip_adapter,clip_vision]
      [--threads N] [--models DIR]

Reads the full-size random models of make_sd_models.py under DIR/full (default
$TAVRIN_REFMODELS or /tmp/tavrin-models): sd1, controlnet_sd15 and ip_adapter (make them with
--full --models sd1,controlnet,ip_adapter first). Writes, next to the models (never committed):

  controlnet_sd15/ref/  hint.png and hint.npy (a synthetic 256 x 256 edge map, uint8 [H, W, 3]),
                        request.json and edges.* (StableDiffusionControlNetPipeline on the SD 1.x
                        single file and control_sd15.safetensors, see reference_pipelines.py)
  ip_adapter/ref/       reference.png and reference.npy (a synthetic 320 x 240 image), plain and
                        plus requests and images (StableDiffusionPipeline + load_ip_adapter of
                        ip-adapter[-plus]_sd15.safetensors)
  ip_adapter/ref/clip_vision.safetensors
                        transformers' CLIPVisionModelWithProjection on models/image_encoder (in
                        float32; image_encoder_f32.safetensors is the same encoder widened to F32):
                        "pixels" (two preprocessed images [2, 3, 224, 224]), "hidden.k" and
                        "pooled.k" for k in HIDDEN_STATES (k = the output of layer k; pooled = the
                        visual projection of the post-normed class token of that state)

Every request is 256 x 256, euler over SIGMAS (8 steps), guidance 7, seed 42, "cpu" generator.
"""

import argparse
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

SIGMAS = [14.6146, 8.0, 4.5, 2.5, 1.4, 0.75, 0.38, 0.13, 0.0]
BASE = {"prompt": "a photo of a cat", "negative_prompt": "blurry", "width": 256, "height": 256, "seed": 42,
        "guidance_scale": 7.0, "sampler": "euler", "sigmas": SIGMAS}
CONTROL_SCALE = 0.8
IP_SCALE = 0.7
# 32: the last layer (clip skip <= 1), 31: clip skip 2 (IP-Adapter plus), 30: clip skip 3.
HIDDEN_STATES = [30, 31, 32]


def edge_map(size=256):
    """White one-pixel-wide outlines on black: a circle, a rectangle and a diagonal, as an edge
    detector would give them."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    r = np.hypot(x - 0.55 * size, y - 0.45 * size)
    edges = np.abs(r - 0.28 * size) < 0.75
    x0, x1, y0, y1 = int(0.12 * size), int(0.42 * size), int(0.58 * size), int(0.9 * size)
    box = np.zeros_like(edges)
    box[y0:y1 + 1, [x0, x1]] = True
    box[[y0, y1], x0:x1 + 1] = True
    edges |= box
    edges |= np.abs(x - (size - 1 - y)) < 0.5
    return np.repeat((edges * 255).astype(np.uint8)[:, :, None], 3, axis=2)


def reference_image(width=320, height=240):
    """A smooth colour field with a checkered patch: a pure function of the pixel position."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    img = np.stack([128 + 120 * np.sin(x / 23.0), 128 + 120 * np.cos(y / 17.0), 255 * x / (width - 1)], -1)
    patch = (x > 180) & (x < 280) & (y > 60) & (y < 180)
    img[patch] = (255 * ((x[patch] // 10 + y[patch] // 10) % 2))[:, None]
    return np.rint(img).clip(0, 255).astype(np.uint8)


def write_image(array, stem):
    from PIL import Image

    Image.fromarray(array).save(stem + ".png")
    np.save(stem + ".npy", array)


def run_request(req, path, threads):
    import reference_pipelines as rp

    with open(path, "w") as f:
        json.dump(req, f, indent=1)
    rec = rp.run(req, threads)
    print(f"wrote {req['output']}.png ({rec['pass']['pipeline']})")


def need(path):
    if not os.path.exists(path):
        raise SystemExit(f"missing {path}: run make_sd_models.py --full --models sd1,controlnet,ip_adapter first")
    return path


def controlnet(full, threads):
    sd1, cn = os.path.join(full, "sd1"), os.path.join(full, "controlnet_sd15")
    ref = os.path.join(cn, "ref")
    os.makedirs(ref, exist_ok=True)
    write_image(edge_map(), os.path.join(ref, "hint"))
    req = dict(BASE, model=need(os.path.join(sd1, "sd1.safetensors")), config=need(os.path.join(sd1, "diffusers")),
               control={"model": need(os.path.join(cn, "control_sd15.safetensors")),
                        "config": need(os.path.join(cn, "diffusers")), "image": os.path.join(ref, "hint.png"),
                        "scale": CONTROL_SCALE},
               output=os.path.join(ref, "edges"))
    run_request(req, os.path.join(ref, "request.json"), threads)


def ip_adapter(full, threads):
    sd1, ip = os.path.join(full, "sd1"), os.path.join(full, "ip_adapter")
    ref = os.path.join(ip, "ref")
    os.makedirs(ref, exist_ok=True)
    write_image(reference_image(), os.path.join(ref, "reference"))
    for label, weights in (("plain", "ip-adapter_sd15.safetensors"), ("plus", "ip-adapter-plus_sd15.safetensors")):
        need(os.path.join(ip, "models", weights))
        req = dict(BASE, model=need(os.path.join(sd1, "sd1.safetensors")), config=need(os.path.join(sd1, "diffusers")),
                   ip_adapter={"path": ip, "subfolder": "models", "weight_name": weights,
                               "image_encoder_folder": "image_encoder", "image": os.path.join(ref, "reference.png"),
                               "scale": IP_SCALE},
                   output=os.path.join(ref, label))
        run_request(req, os.path.join(ref, label + "_request.json"), threads)


def clip_vision(full, threads):
    import torch
    from PIL import Image
    from safetensors.torch import save_file
    from transformers import CLIPImageProcessor, CLIPVisionModelWithProjection

    torch.set_num_threads(threads)
    ip = os.path.join(full, "ip_adapter")
    folder = need(os.path.join(ip, "models", "image_encoder"))
    ref = os.path.join(ip, "ref")
    os.makedirs(ref, exist_ok=True)
    enc = CLIPVisionModelWithProjection.from_pretrained(folder, dtype=torch.float32, local_files_only=True).eval()
    # The processor diffusers' load_ip_adapter sets up, on the IP-Adapter reference image and the edge map.
    processor = CLIPImageProcessor()
    images = [Image.fromarray(reference_image()), Image.fromarray(edge_map())]
    pixels = processor(images, return_tensors="pt").pixel_values.float()
    out = {"pixels": pixels}
    with torch.no_grad():
        res = enc(pixel_values=pixels, output_hidden_states=True)
        last = enc.config.num_hidden_layers
        for k in HIDDEN_STATES:
            h = res.hidden_states[k]
            out[f"hidden.{k}"] = h
            out[f"pooled.{k}"] = enc.visual_projection(enc.vision_model.post_layernorm(h[:, 0, :]))
        if not torch.allclose(out[f"pooled.{last}"], res.image_embeds, atol=1e-5):
            raise SystemExit("the pooled projection of the last layer is not transformers' image_embeds")
    path = os.path.join(ref, "clip_vision.safetensors")
    save_file({k: v.contiguous() for k, v in out.items()}, path)
    # The same weights widened to F32 (exactly): ggml multiplies F16 weights with activations
    # rounded to F16, so the F32 copy shows the engine's arithmetic without that rounding.
    from safetensors.torch import load_file

    wide = os.path.join(ref, "image_encoder_f32.safetensors")
    save_file({k: v.float().contiguous() for k, v in load_file(os.path.join(folder, "model.safetensors")).items()},
              wide, metadata={"format": "pt"})
    print(f"wrote {path} (hidden states {HIDDEN_STATES} of {last})")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default="controlnet,ip_adapter,clip_vision")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--models", default=os.environ.get("TAVRIN_REFMODELS", "/tmp/tavrin-models"))
    args = ap.parse_args()
    full = os.path.join(args.models, "full")
    jobs = {"controlnet": controlnet, "ip_adapter": ip_adapter, "clip_vision": clip_vision}
    for name in args.only.split(","):
        if name not in jobs:
            raise SystemExit(f"unknown reference {name}; choose from {', '.join(jobs)}")
        jobs[name](full, args.threads)


if __name__ == "__main__":
    sys.exit(main())
