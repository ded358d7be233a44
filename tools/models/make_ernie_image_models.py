#!/usr/bin/env python3
"""A random-weight ERNIE-Image pipeline folder and the diffusers reference of one request, for the
slow end-to-end check (tests/pipeline/request_reference_slow_test.cpp).

  /work/venv/bin/python tools/models/make_ernie_image_models.py [--out DIR] [--threads N]

Writes OUT/tiny/ernie_image/ (OUT: --out, else $TAVRIN_REFMODELS, else /tmp/tavrin-models):
  diffusers/      ErnieImagePipeline.save_pretrained: model_index.json and
    transformer/  ErnieImageTransformer2DModel reduced to width 256 (two heads of 128), two layers,
                  feed-forward 64, 128 latent channels, patch 1, caption width 16; sharded
    text_encoder/ Mistral3Model with a Ministral 3 text model of 26 layers (16 wide, one 128-wide
                  head, YaRN frequencies as published) and a one-layer Pixtral tower; the pipeline
                  reads hidden_states[-2], the output of layer 25
    tokenizer/    the transformers tokenizer made from the Mistral vocabulary and merges that
                  scripts/setup_vocab.sh writes (the engine's built-in vocabulary)
    vae/          AutoencoderKLFlux2 with widths 32/32/64/64 (batch-norm variance in [0.5, 1.5))
    scheduler/    FlowMatchEulerDiscreteScheduler (shift 1)
  ref/request.json  the request (reference_pipelines.py): 128 x 96, seed 42, sigmas 1, 0.75, 0.5,
                  0.25, 0, classifier-free guidance 4 with the empty negative prompt
  ref/ernie.*     what reference_pipelines.py writes for it (png, image.npy, latent.npy,
                  noise.npy, record.json)
Weights come from tools/models/random_weights.py under the names the folder stores (the text
model's token rows are random only for the tokens of the request's prompts; the others are 0).
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
import random_weights as rw  # noqa: E402

PROMPT = "A paper lantern floating over a calm lake at night, warm orange glow, pine trees on the far shore"
REQUEST = {"prompt": PROMPT, "negative_prompt": "", "width": 128, "height": 96, "seed": 42, "guidance_scale": 4.0,
           "sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "sampler": "euler"}
TRANSFORMER = dict(hidden_size=256, num_attention_heads=2, num_layers=2, ffn_hidden_size=64, in_channels=128,
                   out_channels=128, patch_size=1, text_in_dim=16, rope_theta=256, rope_axes_dim=(32, 48, 48))


def random_weights(module, seed, statistics=False):
    """Every weight of the module from random_weights.py under its own name; the FLUX.2 autoencoder's
    batch-norm statistics get a positive variance."""
    plan = rw.Plan(seed)
    for name, t in module.state_dict().items():
        if name.endswith("num_batches_tracked"):
            continue
        if statistics and name == "bn.running_var":
            plan.add_random(name, tuple(t.shape), a=0.5, c=1.0)
        elif statistics and name == "bn.running_mean":
            plan.add_random(name, tuple(t.shape), a=0.2, c=0.0)
        else:
            plan.add_random(name, tuple(t.shape))
    values = rw.regenerate_from_manifest(plan.manifest("F32"))
    state = {k: torch.from_numpy(np.ascontiguousarray(v)) for k, v in values.items()}
    missing, unexpected = module.load_state_dict(state, strict=False)
    if unexpected or any(not k.endswith("num_batches_tracked") for k in missing):
        raise SystemExit(f"{type(module).__name__}: {missing} {unexpected}")
    return module.eval()


def text_encoder(tok):
    import make_llm_conditioner_fixtures as llm
    from transformers import Ministral3Config, Mistral3Config, Mistral3Model

    rows = set(tok(PROMPT).input_ids) | set(tok("").input_ids)
    model = Mistral3Model(Mistral3Config(text_config=Ministral3Config(**llm.MISTRAL_LAYERS, num_hidden_layers=26),
                                         vision_config=llm.tiny_pixtral()))
    return llm.randomise(model, rows, torch.Generator().manual_seed(20261230))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.environ.get("TAVRIN_REFMODELS", "/tmp/tavrin-models"))
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    import diffusers
    import make_llm_conditioner_fixtures as llm
    from diffusers import AutoencoderKLFlux2, ErnieImagePipeline, ErnieImageTransformer2DModel, \
        FlowMatchEulerDiscreteScheduler

    import reference_pipelines as rp

    torch.set_num_threads(args.threads)
    diffusers.utils.logging.set_verbosity_error()
    base = os.path.join(args.out, "tiny", "ernie_image")
    folder = os.path.join(base, "diffusers")
    tok = llm.mistral_tokenizer()
    pipe = ErnieImagePipeline(
        transformer=random_weights(ErnieImageTransformer2DModel(**TRANSFORMER), 3951),
        vae=random_weights(AutoencoderKLFlux2(block_out_channels=(32, 32, 64, 64), latent_channels=32,
                                              norm_num_groups=32, sample_size=64), 3952, statistics=True),
        text_encoder=text_encoder(tok), tokenizer=tok,
        scheduler=FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False))
    pipe.save_pretrained(folder, safe_serialization=True)
    # The transformer as published folders hold it: shards and their index.
    pipe.transformer.save_pretrained(os.path.join(folder, "transformer"), max_shard_size="1MB",
                                     safe_serialization=True)
    whole = os.path.join(folder, "transformer", "diffusion_pytorch_model.safetensors")
    if os.path.exists(whole):
        os.remove(whole)
    os.makedirs(os.path.join(base, "ref"), exist_ok=True)
    req = dict(REQUEST, model=folder, output=os.path.join(base, "ref", "ernie"))
    with open(os.path.join(base, "ref", "request.json"), "w") as f:
        json.dump(req, f, indent=1)
    rec = rp.run(req, args.threads)
    print(f"wrote {folder} and {req['output']}.* ({rec['pass']['pipeline']}, "
          f"{len(rec['pass']['sigmas_run']) - 1} steps)")


if __name__ == "__main__":
    main()
