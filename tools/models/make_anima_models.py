#!/usr/bin/env python3
"""Random-weight Anima files in the layouts users download and the reference image of diffusers'
modular Anima pipeline for one request, for the slow end-to-end check
(tests/pipeline/request_reference_slow_test.cpp).

  /work/venv/bin/python tools/models/make_anima_models.py [--out DIR] [--threads N]

Writes OUT/tiny/anima/ (OUT: --out, else $TAVRIN_REFMODELS, else /tmp/tavrin-models):
  anima.safetensors   the diffusion file as published: the Cosmos trunk and the LLM adapter under
                      "net." in the original names (net.x_embedder.proj.1, net.blocks.N.self_attn.
                      output_proj, net.llm_adapter.blocks.N.cross_attn.q_proj, ...), F32, at the fixed
                      widths (2048, 16 heads of 128, context 1024, the adapter 1024 wide with 6 blocks
                      of 16 heads over the 32128 T5 rows) with 2 blocks; about 1.1 GB
  text_encoder/       Qwen3ForCausalLM saved by save_pretrained (config.json, model.safetensors; F32):
                      1024 wide (16 query heads and 8 key/value heads of 128, MLP 3072, rope 1e6),
                      2 layers, the full Qwen vocabulary with only the rows of the request's prompts
                      random (the others 0); the pipeline reads it as Qwen3Model; about 750 MB
  qwen_image_vae.safetensors  the Wan 2.1 autoencoder in the original layout at base width 16 (the
                      "wan21/original" model of tests/fixtures/model/wan_vae_models.json.gz)
  diffusers/          what the modular pipeline needs beside those files: model_index.json
                      ("AnimaModularPipeline"), the configurations of the transformer, the text
                      conditioner, the autoencoder and the scheduler (FlowMatchEulerDiscreteScheduler,
                      shift 1), the Qwen tokenizer and the T5 tokenizer (the vocabularies
                      scripts/setup_vocab.sh writes, which the engine has built in)
  ref/request.json    the request (reference_pipelines.py): 128 x 96, seed 42, sigmas 1, 0.75, 0.5,
                      0.25, 0, classifier-free guidance 4 with a negative prompt; no emphasis
  ref/anima.*         what reference_pipelines.py writes for it (png, image.npy, latent.npy,
                      noise.npy, record.json)
  ref/qwen3_context.safetensors  for the slow conditioner check
                      (tests/conditioning/anima_conditioner_slow_test.cpp), per case c of CONTEXT_CASES:
                      c.llm_ids (the Qwen tokenizer's ids, int as float; [151643] for the empty
                      prompt, as the engine encodes it) and c.hidden, Qwen3Model's last_hidden_state
                      (the final norm applied) for them, (n, 1024), read from text_encoder/
The trunk and adapter weights come from tools/models/random_weights.py under the file's names
(seed 9141); diffusers reads the file through its own Cosmos single-file converter.
Peak about 4 GB: run it under the proof lock.
"""

import argparse
import gzip
import json
import os
import subprocess
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
import random_weights as rw  # noqa: E402

PROMPT = "a watercolor lighthouse on a rocky coast at sunset, seagulls over the waves"
NEGATIVE = "blurry, low quality"
OTHER = "a red fox asleep in fresh snow under a pine tree"  # the test's second prompt
REQUEST = {"prompt": PROMPT, "negative_prompt": NEGATIVE, "width": 128, "height": 96, "seed": 42,
           "guidance_scale": 4.0, "sigmas": [1.0, 0.75, 0.5, 0.25, 0.0], "sampler": "euler"}
SEED = 9141
CONTEXT_CASES = {"prompt": PROMPT, "negative": NEGATIVE, "other": OTHER, "empty": ""}
QWEN3 = dict(vocab_size=151936, hidden_size=1024, intermediate_size=3072, num_hidden_layers=2, num_attention_heads=16,
             num_key_value_heads=8, head_dim=128, max_position_embeddings=40960, rms_norm_eps=1e-6,
             tie_word_embeddings=True, rope_parameters={"rope_type": "default", "rope_theta": 1e6})


def network(base, diffusers_dir):
    """The diffusion file from the random-weight formula (one tensor at a time), and the configurations
    of the two diffusers modules it holds."""
    import make_anima_fixtures as af

    with torch.device("meta"):
        tr, ad = af.make_modules(af.FULL)
    ad.register_to_config(min_sequence_length=512)  # the pipeline's conditioner pads to 512 rows
    plan = rw.Plan(SEED)
    for name, t in tr.state_dict().items():
        plan.add_random(af.original_name(name), tuple(t.shape))
    for name, t in ad.state_dict().items():
        plan.add_random("net.llm_adapter." + name, tuple(t.shape))
    size = rw.write_safetensors(os.path.join(base, "anima.safetensors"), plan, "F32")
    tr.save_config(os.path.join(diffusers_dir, "transformer"))
    ad.save_config(os.path.join(diffusers_dir, "text_conditioner"))
    return size


def text_encoder(base, tok):
    import make_llm_conditioner_fixtures as llm
    from transformers import Qwen3Config, Qwen3ForCausalLM

    rows = set()
    for p in (PROMPT, NEGATIVE, OTHER, ""):
        rows |= set(tok(p).input_ids)
    rows.add(151643)  # the engine's id of an empty prompt
    model = Qwen3ForCausalLM(Qwen3Config(**QWEN3))
    llm.randomise(model, rows, torch.Generator().manual_seed(20261219))
    model.save_pretrained(os.path.join(base, "text_encoder"), safe_serialization=True)


@torch.no_grad()
def context_reference(base, tok):
    """Qwen3Model's final normed hidden states of the cases' ids, read back from the saved folder."""
    from safetensors.torch import save_file
    from transformers import Qwen3Model

    model = Qwen3Model.from_pretrained(os.path.join(base, "text_encoder"), dtype=torch.float32).eval()
    ref = {}
    for name, text in CONTEXT_CASES.items():
        ids = tok(text).input_ids or [151643]
        ref[f"{name}.llm_ids"] = torch.tensor(ids, dtype=torch.float32)
        ref[f"{name}.hidden"] = model(input_ids=torch.tensor([ids])).last_hidden_state[0].contiguous()
    save_file(ref, os.path.join(base, "ref", "qwen3_context.safetensors"))


def autoencoder(base, diffusers_dir):
    from diffusers import AutoencoderKLQwenImage
    from safetensors.torch import save_file

    with gzip.open(os.path.join(ROOT, "tests", "fixtures", "model", "wan_vae_models.json.gz")) as f:
        manifest = json.load(f)["wan21/original"]
    tensors = {e["name"]: torch.from_numpy(np.ascontiguousarray(
        rw.generate(e.get("key", e["name"]), e["shape"], manifest["seed"], e["a"], e["c"])))
        for e in manifest["tensors"]}
    save_file(tensors, os.path.join(base, "qwen_image_vae.safetensors"))
    AutoencoderKLQwenImage(base_dim=16).save_config(os.path.join(diffusers_dir, "vae"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.environ.get("TAVRIN_REFMODELS", "/tmp/tavrin-models"))
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    import diffusers
    import transformers
    from diffusers import FlowMatchEulerDiscreteScheduler
    from transformers import AutoTokenizer, T5TokenizerFast

    import reference_pipelines as rp

    diffusers.utils.logging.set_verbosity_error()
    transformers.utils.logging.disable_progress_bar()
    base = os.path.join(args.out, "tiny", "anima")
    folder = os.path.join(base, "diffusers")
    os.makedirs(folder, exist_ok=True)
    vocab = subprocess.check_output(["bash", os.path.join(ROOT, "scripts", "setup_vocab.sh")], text=True).strip()
    tok = AutoTokenizer.from_pretrained(os.path.join(vocab, "qwen3"))
    tok.save_pretrained(os.path.join(folder, "tokenizer"))
    T5TokenizerFast(tokenizer_file=os.path.join(vocab, "t5_tokenizer.json")).save_pretrained(
        os.path.join(folder, "t5_tokenizer"))
    FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False).save_config(
        os.path.join(folder, "scheduler"))
    with open(os.path.join(folder, "model_index.json"), "w") as f:
        json.dump({"_class_name": "AnimaModularPipeline", "_diffusers_version": diffusers.__version__}, f, indent=1)
    size = network(base, folder)
    print(f"wrote {base}/anima.safetensors ({size / 2**20:.0f} MiB)")
    text_encoder(base, tok)
    autoencoder(base, folder)
    torch.set_num_threads(args.threads)
    os.makedirs(os.path.join(base, "ref"), exist_ok=True)
    context_reference(base, tok)
    req = dict(REQUEST, model=os.path.join(base, "anima.safetensors"), config=folder,
               text_encoder=os.path.join(base, "text_encoder"), vae=os.path.join(base, "qwen_image_vae.safetensors"),
               output=os.path.join(base, "ref", "anima"))
    with open(os.path.join(base, "ref", "request.json"), "w") as f:
        json.dump(req, f, indent=1)
    rec = rp.run(req, args.threads)
    print(f"wrote {req['output']}.* ({rec['pass']['pipeline']}, {len(rec['pass']['sigmas_run']) - 1} steps)")


if __name__ == "__main__":
    main()
