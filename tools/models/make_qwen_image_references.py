#!/usr/bin/env python3
"""Reference image of Qwen Image through its real text path.

  /work/venv/bin/python tools/models/make_qwen_image_references.py [--out DIR]

diffusers' QwenImagePipeline encodes the prompt itself with the tiny Qwen2.5-VL text model of the LLM
conditioner's fixtures (tests/fixtures/conditioning/llm/qwen25vl.safetensors, 16 wide, one 128-wide
head, 2 layers, only the rows of its Qwen Image prompt and template random) and the Qwen
tokenizer.json of scripts/setup_vocab.sh. Writes to tests/fixtures/sd_reference/:
  models/qwen_image_transformer.manifest.json.gz  random weights (random_weights.py) of a tiny
        QwenImageTransformer2DModel (2 blocks, 2 heads of 32, rotary axes 8/12/12, context width
        16 = the text model's) under diffusers' names, as the transformer/ folder of a diffusers
        checkpoint stores them; the attention drawn larger (BOOST) so the text matters
  the autoencoder: AutoencoderKLQwenImage(base_dim=16) with the weights of the Wan autoencoder
        fixtures' "qwen" model (tools/fixtures/make_wan_vae_fixtures.py, diffusers' names; the test
        rebuilds it from tests/fixtures/model/wan_vae_models.json.gz)
  qwen_image_text.npz  latent (the sampler's final latent [16, 8, 8] before the statistics), image
        (uint8 [64, 64, 3]); image_b: the prompt with one word changed (every token of both prompts
        has a random row)
With --edit it writes instead the edit with one reference through QwenImageEditPlusPipeline: the
Qwen2.5-VL with its vision tower of the conditioner's fixtures (qwen25vl_vision.safetensors, only the
rows of its edit prompts random; the encoder handed the token types its ids imply, as those fixtures
do), the same autoencoder, and a 1024 x 1024 reference of one colour (reference() below). The
pipeline resizes its copy for the vision tower to 384 x 384 (Lanczos) and the processor to 392 x 392
(bicubic); the engine resizes once, with its own filter. This random tower is so sensitive to the
filters that a smooth pattern put the engine's image at 27.6 dB from diffusers' (and a direct bicubic
resize to 392 alone moves diffusers' own image to 39.6 dB), so the reference is flat, which every
filter keeps; at 1024 x 1024 the autoencoder's copy is not resized on either side:
  models/qwen_image_edit_transformer.manifest.json.gz  the transformer above with larger text keys
        and values and a narrower image input (EDIT_BOOST)
  qwen_image_edit.npz  latent, image; image_b: the prompt with one word changed
Run: 64 x 64, seed 42, sigmas 1, 0.75, 0.5, 0.25, 0 (FlowMatchEulerDiscreteScheduler, shift 1, no
dynamic shifting), no classifier-free guidance (no negative prompt), one torch thread.
"""

import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
import make_flux_llm_references as fl  # noqa: E402
import make_llm_conditioner_fixtures as lf  # noqa: E402
import make_sd_models as msm  # noqa: E402
import make_wan_vae_fixtures as wvf  # noqa: E402
import random_weights as rw  # noqa: E402

PROMPT = lf.PROMPTS["qwen_image"]  # 'A coffee shop entrance features a chalkboard sign reading "Qwen Coffee $2 per cup".'
PROMPT_B = PROMPT.replace("sign", "text")  # " text" has a row (the template's)
SEED = 2600
NET = dict(patch_size=2, in_channels=64, out_channels=16, num_layers=2, attention_head_dim=32, num_attention_heads=2,
           axes_dims_rope=(8, 12, 12))
# Near-uniform attention over the rows hides a one-word change: sharper attention, larger values
# and attention outputs, and larger text keys and values make the prompt move the image (a changed
# word lands about 25 dB from the prompt's image; with the text keys' norm at 2 and the text values
# at twice their rule, 32 dB).
BOOST = {"attn.norm_q": (1, 2.0), "attn.norm_k": (1, 2.0), "attn.norm_added_q": (1, 2.0),
         "attn.norm_added_k": (1, 4.0), "attn.to_v": (2, None), "attn.add_v_proj": (4, None),
         "attn.to_out": (4, None)}
# In the edit the image tokens also attend to the reference's 4096 tokens: larger text keys and values
# and a narrower image input keep the prompt visible (a changed word lands at 28.1 dB, 33.3 dB with
# the text keys' norm at 8, the text values at four times their rule and the image input at its rule).
EDIT_BOOST = dict(BOOST, **{"attn.norm_added_k": (1, 16.0), "attn.add_v_proj": (8, None), "img_in.weight": (0.1, None)})
QWEN25VL = os.path.join(ROOT, "tests", "fixtures", "conditioning", "llm", "qwen25vl.safetensors")
QWEN25VL_VISION = os.path.join(ROOT, "tests", "fixtures", "conditioning", "llm", "qwen25vl_vision.safetensors")
EDIT_PROMPT = lf.VISION_CASES["qwen_image_edit_1"][0]  # "Replace the sky with a sunset"
EDIT_PROMPT_B = EDIT_PROMPT.replace("sky", "sofa")  # " sofa" has a row (the two-reference edit prompt)
REFERENCE = 1024
COLOUR = (200, 120, 40)


def reference():
    """The edit's reference, 8-bit RGB [1024, 1024, 3] of one colour (200, 120, 40)."""
    return np.broadcast_to(np.array(COLOUR, np.uint8)[None, None, :], (REFERENCE, REFERENCE, 3)).copy()


def text_model():
    """The conditioner fixtures' Qwen2.5-VL text model, read back from its single file."""
    from safetensors.torch import load_file

    model = lf.qwen25vl_text_model()
    prefix = "text_encoders.llm.model."
    stored = {k[len(prefix):]: v.float() for k, v in load_file(QWEN25VL).items()}
    model.load_state_dict(stored, strict=True)
    return model.eval()


def vision_model():
    """The conditioner fixtures' Qwen2.5-VL with its tower, read back from its single file, handed the
    token types its ids imply (see make_llm_conditioner_fixtures.py)."""
    from safetensors.torch import load_file

    model = lf.qwen25vl_vision({lf.PAD}, torch.Generator().manual_seed(0))
    prefix = "text_encoders.llm."
    stored = {k[len(prefix):]: v.float() for k, v in load_file(QWEN25VL_VISION).items()}
    missing, unexpected = model.load_state_dict(stored, strict=False)
    assert not unexpected and all(k.startswith("lm_head") for k in missing), (missing, unexpected)
    forward = model.forward

    def forward_with_token_types(*args, **kwargs):
        kwargs.setdefault("mm_token_type_ids", (kwargs["input_ids"] == lf.IMAGE_PAD).int())
        return forward(*args, **kwargs)

    model.forward = forward_with_token_types
    return model.eval()


def check_rows(tok, table, texts):
    """Every token of the texts has a random (non-zero) row."""
    for text in texts:
        ids = tok(text).input_ids
        zero = [tok.decode([i]) for i in ids if not bool(table[i].any())]
        assert not zero, f"tokens without a row in {text!r}: {zero}"


def transformer(width, boost=BOOST):
    from diffusers import QwenImageTransformer2DModel

    model = QwenImageTransformer2DModel(**NET, joint_attention_dim=width).eval()
    plan = rw.Plan(SEED)
    for name, t in model.state_dict().items():
        a, c = rw.init_rule(name, tuple(t.shape))
        for part, (fa, cc) in boost.items():
            if part in name:
                a, c = a * fa, c if cc is None else cc
        plan.add_random(name, tuple(t.shape), a, c)
    manifest = plan.manifest("F32")
    values = rw.regenerate_from_manifest(manifest)
    model.load_state_dict({k: torch.from_numpy(np.ascontiguousarray(v)) for k, v in values.items()}, strict=True)
    return model, manifest


def run(pipe, prompt, **kw):
    seen = {}

    def keep(p, i, t, kw):
        seen["latents"] = kw["latents"].clone()
        return {}

    with torch.no_grad():
        image = pipe(prompt=prompt, height=fl.SIZE, width=fl.SIZE, sigmas=fl.SIGMAS[:-1], output_type="np",
                     generator=torch.Generator("cpu").manual_seed(fl.SEED), callback_on_step_end=keep,
                     callback_on_step_end_tensor_inputs=["latents"], **kw).images[0]
    side = fl.SIZE // 8
    latent = pipe._unpack_latents(seen["latents"], fl.SIZE, fl.SIZE, pipe.vae_scale_factor)[0, :, 0]
    assert latent.shape == (16, side, side)
    return latent, (image * 255).round().astype(np.uint8)


def edit_run(out, tok, vae, sched):
    """QwenImageEditPlusPipeline with one reference."""
    from diffusers import QwenImageEditPlusPipeline
    from PIL import Image
    from transformers import Qwen2VLImageProcessor, Qwen2VLProcessor, Qwen2VLVideoProcessor

    llm = vision_model()
    model, manifest = transformer(llm.config.text_config.hidden_size, EDIT_BOOST)
    processor = Qwen2VLProcessor(image_processor=Qwen2VLImageProcessor(patch_size=14, merge_size=2,
                                                                       temporal_patch_size=2),
                                 tokenizer=tok, video_processor=Qwen2VLVideoProcessor())
    pipe = QwenImageEditPlusPipeline(scheduler=sched, vae=vae, text_encoder=llm, tokenizer=tok, processor=processor,
                                     transformer=model)
    pipe.set_progress_bar_config(disable=True)
    labelled = "Picture 1: <|vision_start|><|image_pad|><|vision_end|>"
    check_rows(tok, llm.model.language_model.embed_tokens.weight,
               [pipe.prompt_template_encode.format(labelled + p) for p in (EDIT_PROMPT, EDIT_PROMPT_B)])
    image_in = Image.fromarray(reference(), "RGB")
    latent, image = run(pipe, EDIT_PROMPT, image=[image_in])
    _, image_b = run(pipe, EDIT_PROMPT_B, image=[image_in])
    np.savez(os.path.join(out, "qwen_image_edit.npz"), latent=latent.numpy().astype("<f4"), image=image,
             image_b=image_b)
    fl.gz_json(manifest, os.path.join(out, "models", "qwen_image_edit_transformer.manifest.json.gz"))
    return latent, image, image_b


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    ap.add_argument("--edit", action="store_true", help="the edit with one reference")
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    from diffusers import AutoencoderKLQwenImage, FlowMatchEulerDiscreteScheduler, QwenImagePipeline

    os.makedirs(os.path.join(args.out, "models"), exist_ok=True)
    tok = lf.qwen_tokenizer()
    vae = AutoencoderKLQwenImage(base_dim=16).eval()
    wvf.build("qwen", vae)
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    if args.edit:
        latent, image, image_b = edit_run(args.out, tok, vae, sched)
        diff = np.abs(image.astype(np.float64) - image_b).mean()
        print(f"qwen_image edit: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. "
              f"{float(latent.max()):.3f}, changed prompt moves the image by {diff:.2f} on average")
        return
    llm = text_model()
    model, manifest = transformer(llm.config.hidden_size)
    pipe = QwenImagePipeline(scheduler=sched, vae=vae, text_encoder=llm, tokenizer=tok, transformer=model)
    pipe.set_progress_bar_config(disable=True)
    check_rows(tok, llm.embed_tokens.weight, [pipe.prompt_template_encode.format(p) for p in (PROMPT, PROMPT_B)])
    latent, image = run(pipe, PROMPT)
    _, image_b = run(pipe, PROMPT_B)
    np.savez(os.path.join(args.out, "qwen_image_text.npz"), latent=latent.numpy().astype("<f4"), image=image,
             image_b=image_b)
    fl.gz_json(manifest, os.path.join(args.out, "models", "qwen_image_transformer.manifest.json.gz"))
    diff = np.abs(image.astype(np.float64) - image_b).mean()
    print(f"qwen_image: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}, "
          f"image {image.shape}, changed prompt moves the image by {diff:.2f} on average")


if __name__ == "__main__":
    main()
