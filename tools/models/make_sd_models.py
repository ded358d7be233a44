#!/usr/bin/env python3
"""Random-weight Stable Diffusion models in the file layouts users download.

For each family (SD 1.5, SD 2.1 768-v, SDXL base, SD3 medium) this writes, from the published
configuration values (full size) or from reduced channel widths with the same layer structure
(tiny), with weights drawn deterministically from the seed (random_weights.py):
  - the single-file checkpoint in the original layout (original_layout.py: LDM / SGM / SD3 names),
  - the diffusers folder (model_index.json, save_pretrained, safetensors), made by diffusers' own
    single-file loader from that checkpoint,
  - <name>.manifest.json: every tensor of the single file as (name, type, shape, a, c) or explicit
    values, enough to regenerate the file without Python (see random_weights.py).
Extras: a ControlNet for SD 1.5 (original layout with and without the "control_model." prefix,
as .safetensors and .pth, plus its diffusers folder) and for SDXL (diffusers layout); IP-Adapter
plain and plus for SD 1.5 in the original layout (.safetensors and .bin) with a ViT-H-like image
encoder as transformers saves it; textual-inversion embeddings for SD 1.x, SD 2.x and SDXL.

Every model is checked after writing: diffusers' from_single_file (and load_ip_adapter,
load_textual_inversion) must load the original-layout file, and the weights of the written
diffusers folder, mapped back through original_layout.py, must equal the file bit for bit.

  /work/venv/bin/python tools/models/make_sd_models.py                 # all tiny models
  /work/venv/bin/python tools/models/make_sd_models.py --full --models sd1
  options: --out DIR (default /tmp/tavrin-models), --seed N (0), --dtype f32|f16|bf16
           (default f32 tiny, f16 full), --models sd1,sd2,sdxl,sd3,flux,chroma,controlnet,ip_adapter,embeddings,
           --no-verify, --vocab-src DIR (the CLIP and T5 vocabulary sources scripts/setup_vocab.sh
           fetched; default $TAVRIN_DEPS_DIR/vocab-src, then .deps/vocab-src)
Output: OUT/tiny|full/<family>/..., printed with sizes at the end.
"""

import argparse
import gzip
import json
import math
import os
import shutil
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import original_layout as ol  # noqa: E402
import random_weights as rw  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAMILIES = ["sd1", "sd2", "sdxl", "sd3", "flux", "flux_fill", "flux_control", "chroma", "controlnet", "ip_adapter",
            "embeddings"]
FLUX_FAMILIES = ("flux", "flux_fill", "flux_control")
FLUX_IN_CHANNELS = {"flux": 64, "flux_fill": 384, "flux_control": 128}
TORCH_DTYPE = {"F32": torch.float32, "F16": torch.float16, "BF16": torch.bfloat16}

# --------------------------------------------------------------------------------------------
# Configurations: published values (full) and reduced widths with the same layer structure (tiny).
# --------------------------------------------------------------------------------------------


def clip_text(size, kind):
    """kind: "L" (OpenAI CLIP ViT-L/14), "H" (OpenCLIP ViT-H/14, 23 of its 24 layers as SD 2.x
    uses them), "G" (OpenCLIP ViT-bigG/14), "L3"/"G3" (the tiny SD3 pair)."""
    full = {
        "L": dict(hidden_size=768, intermediate_size=3072, num_attention_heads=12, num_hidden_layers=12,
                  hidden_act="quick_gelu", projection_dim=768),
        "H": dict(hidden_size=1024, intermediate_size=4096, num_attention_heads=16, num_hidden_layers=23,
                  hidden_act="gelu", projection_dim=512),
        "G": dict(hidden_size=1280, intermediate_size=5120, num_attention_heads=20, num_hidden_layers=32,
                  hidden_act="gelu", projection_dim=1280),
    }
    tiny = {
        "L": dict(hidden_size=32, intermediate_size=128, num_attention_heads=4, num_hidden_layers=12,
                  hidden_act="quick_gelu", projection_dim=32),
        "H": dict(hidden_size=48, intermediate_size=192, num_attention_heads=4, num_hidden_layers=23,
                  hidden_act="gelu", projection_dim=48),
        "G": dict(hidden_size=64, intermediate_size=256, num_attention_heads=4, num_hidden_layers=32,
                  hidden_act="gelu", projection_dim=64),
        "L3": dict(hidden_size=16, intermediate_size=64, num_attention_heads=2, num_hidden_layers=12,
                   hidden_act="quick_gelu", projection_dim=16),
        "G3": dict(hidden_size=32, intermediate_size=128, num_attention_heads=2, num_hidden_layers=32,
                   hidden_act="gelu", projection_dim=32),
    }
    table = full if size == "full" else tiny
    cfg = dict(table.get(kind, table.get(kind[0])))
    cfg.update(vocab_size=49408, max_position_embeddings=77, layer_norm_eps=1e-5, bos_token_id=0,
               eos_token_id=2, pad_token_id=1)
    return cfg


def t5_config(size):
    cfg = dict(vocab_size=32128, d_model=4096, d_ff=10240, d_kv=64, num_heads=64, num_layers=24,
               feed_forward_proj="gated-gelu", dense_act_fn="gelu_new", is_gated_act=True,
               relative_attention_num_buckets=32, relative_attention_max_distance=128,
               layer_norm_epsilon=1e-6, tie_word_embeddings=False, decoder_start_token_id=0,
               pad_token_id=0, eos_token_id=1)
    if size == "tiny":
        cfg.update(d_model=64, d_ff=96, d_kv=8, num_heads=4)
    return cfg


def unet_config(size, family):
    down = ["CrossAttnDownBlock2D"] * 3 + ["DownBlock2D"]
    up = ["UpBlock2D"] + ["CrossAttnUpBlock2D"] * 3
    cfg = dict(act_fn="silu", center_input_sample=False, downsample_padding=1, flip_sin_to_cos=True,
               freq_shift=0, in_channels=4, out_channels=4, layers_per_block=2, mid_block_scale_factor=1,
               norm_eps=1e-5, norm_num_groups=32, sample_size=64, down_block_types=down, up_block_types=up)
    full = size == "full"
    if family == "sd1":
        cfg.update(block_out_channels=[320, 640, 1280, 1280] if full else [32, 32, 64, 64],
                   attention_head_dim=8, cross_attention_dim=768 if full else 32)
    elif family == "sd2":
        cfg.update(block_out_channels=[320, 640, 1280, 1280] if full else [32, 32, 64, 64],
                   attention_head_dim=[5, 10, 20, 20] if full else [4, 4, 8, 8],
                   cross_attention_dim=1024 if full else 48, use_linear_projection=True,
                   upcast_attention=True, sample_size=96)
    elif family == "sdxl":
        cfg.update(block_out_channels=[320, 640, 1280] if full else [32, 64, 64],
                   attention_head_dim=[5, 10, 20] if full else [4, 8, 8],
                   cross_attention_dim=2048 if full else 96,
                   down_block_types=["DownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D"],
                   up_block_types=["CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "UpBlock2D"],
                   transformer_layers_per_block=[1, 2, 10], use_linear_projection=True,
                   addition_embed_type="text_time", addition_embed_type_num_heads=64,
                   addition_time_embed_dim=256,
                   projection_class_embeddings_input_dim=(1280 if full else 64) + 6 * 256, sample_size=128)
    return cfg


def vae_config(size, family):
    cfg = dict(act_fn="silu", block_out_channels=[128, 256, 512, 512] if size == "full" else [32, 32, 64, 64],
               down_block_types=["DownEncoderBlock2D"] * 4, up_block_types=["UpDecoderBlock2D"] * 4,
               in_channels=3, out_channels=3, latent_channels=4, layers_per_block=2, norm_num_groups=32,
               sample_size=512, scaling_factor=0.18215)
    if family == "sdxl":
        cfg.update(scaling_factor=0.13025, force_upcast=True, sample_size=1024)
    if family == "sd3":
        cfg.update(latent_channels=16, scaling_factor=1.5305, shift_factor=0.0609, use_quant_conv=False,
                   use_post_quant_conv=False, sample_size=1024)
    if family in FLUX_FAMILIES:
        cfg.update(latent_channels=16, scaling_factor=0.3611, shift_factor=0.1159, use_quant_conv=False,
                   use_post_quant_conv=False, sample_size=1024)
    return cfg


def mmdit_config(size):
    if size == "full":
        return dict(sample_size=128, patch_size=2, in_channels=16, num_layers=24, attention_head_dim=64,
                    num_attention_heads=24, joint_attention_dim=4096, caption_projection_dim=1536,
                    pooled_projection_dim=2048, out_channels=16, pos_embed_max_size=192)
    return dict(sample_size=32, patch_size=2, in_channels=16, num_layers=24, attention_head_dim=16,
                num_attention_heads=2, joint_attention_dim=64, caption_projection_dim=32,
                pooled_projection_dim=48, out_channels=16, pos_embed_max_size=32)


def flux_text_configs():
    """The reduced CLIP-L and T5 of Flux: the widths of the conditioner fixtures
    (tools/fixtures/make_conditioner_fixtures.py), full vocabularies."""
    clip = dict(vocab_size=49408, hidden_size=8, intermediate_size=16, num_attention_heads=2, num_hidden_layers=3,
                max_position_embeddings=77, hidden_act="quick_gelu", layer_norm_eps=1e-5, bos_token_id=49406,
                eos_token_id=49407, pad_token_id=49407)
    t5 = dict(vocab_size=32128, d_model=32, d_kv=16, d_ff=48, num_layers=2, num_heads=2,
              relative_attention_num_buckets=32, relative_attention_max_distance=128, feed_forward_proj="gated-gelu",
              dense_act_fn="gelu_new", is_gated_act=True, layer_norm_epsilon=1e-6, tie_word_embeddings=False,
              decoder_start_token_id=0, pad_token_id=0, eos_token_id=1)
    return clip, t5


def flux_transformer_config(family):
    """Two heads of 128 (rotary axes 16/56/56 as published), two blocks of each kind, guidance
    embedding; the context and pooled widths are the reduced encoders' (32 and 8). Fill takes 384-wide
    image tokens (latent, masked image and the 8 x 8 mask, patched 2 x 2), Control 128-wide ones
    (latent and the control image's latent)."""
    return dict(patch_size=1, in_channels=FLUX_IN_CHANNELS[family], out_channels=64, num_layers=2,
                num_single_layers=2, attention_head_dim=128, num_attention_heads=2, joint_attention_dim=32,
                pooled_projection_dim=8, guidance_embeds=True, axes_dims_rope=(16, 56, 56))


def chroma_transformer_config():
    """Chroma: two heads of 128, 2 double and 3 single blocks (35 modulation rows, derived from the
    block counts), the reduced T5's context width (32) and a reduced approximator (64 -> 128 x 2;
    the published 64 -> 5120 x 5 would make the file about 1 GB in float32)."""
    return dict(patch_size=1, in_channels=64, out_channels=None, num_layers=2, num_single_layers=3,
                attention_head_dim=128, num_attention_heads=2, joint_attention_dim=32, axes_dims_rope=(16, 56, 56),
                approximator_num_channels=64, approximator_hidden_dim=128, approximator_layers=2)


def euler_config(prediction_type="epsilon"):
    return dict(beta_start=0.00085, beta_end=0.012, beta_schedule="scaled_linear", num_train_timesteps=1000,
                prediction_type=prediction_type, steps_offset=1, timestep_spacing="leading",
                interpolation_type="linear", use_karras_sigmas=False)


def controlnet_config(size, family):
    u = unet_config(size, family)
    keep = ["act_fn", "attention_head_dim", "block_out_channels", "cross_attention_dim", "down_block_types",
            "downsample_padding", "flip_sin_to_cos", "freq_shift", "in_channels", "layers_per_block",
            "mid_block_scale_factor", "norm_eps", "norm_num_groups", "use_linear_projection",
            "upcast_attention", "transformer_layers_per_block", "addition_embed_type",
            "addition_embed_type_num_heads", "addition_time_embed_dim", "projection_class_embeddings_input_dim"]
    cfg = {k: u[k] for k in keep if k in u}
    cfg.update(conditioning_channels=3, controlnet_conditioning_channel_order="rgb",
               conditioning_embedding_out_channels=[16, 32, 96, 256] if size == "full" else [16, 16, 32, 32])
    return cfg


def image_encoder_config(size):
    if size == "full":  # ViT-H/14 as the IP-Adapter image encoder
        return dict(hidden_size=1280, intermediate_size=5120, num_attention_heads=16, num_hidden_layers=32,
                    patch_size=14, image_size=224, projection_dim=1024, hidden_act="gelu", layer_norm_eps=1e-5,
                    num_channels=3)
    return dict(hidden_size=48, intermediate_size=192, num_attention_heads=4, num_hidden_layers=32,
                patch_size=14, image_size=224, projection_dim=24, hidden_act="gelu", layer_norm_eps=1e-5,
                num_channels=3)


# --------------------------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------------------------


def vocab_src(arg):
    for d in [arg, os.path.join(os.environ.get("TAVRIN_DEPS_DIR", ""), "vocab-src"), os.path.join(ROOT, ".deps", "vocab-src")]:
        if d and os.path.isfile(os.path.join(d, "clip.gz")) and os.path.isfile(os.path.join(d, "t5.model")):
            return d
    sys.exit("no vocabulary sources: run scripts/setup_vocab.sh (or pass --vocab-src DIR with clip.gz and t5.model)")


def clip_tokenizer_files(src, out_dir):
    """vocab.json and merges.txt of the CLIP tokenizer, derived from open_clip's BPE merges file (the
    same source the program's built-in vocabulary comes from)."""
    lines = gzip.open(os.path.join(src, "clip.gz")).read().decode("utf-8").split("\n")
    merges = lines[1:49152 - 256 - 2 + 1]
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    syms = [chr(c) for c in cs]
    vocab = syms + [s + "</w>" for s in syms] + ["".join(m.split()) for m in merges] + ["<|startoftext|>", "<|endoftext|>"]
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump({t: i for i, t in enumerate(vocab)}, f, ensure_ascii=False)
    with open(os.path.join(out_dir, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "\n".join(merges) + "\n")


def clip_tokenizer(src, pad_token):
    from transformers import CLIPTokenizer

    tmp = tempfile.mkdtemp()
    clip_tokenizer_files(src, tmp)
    tok = CLIPTokenizer.from_pretrained(tmp, model_max_length=77, pad_token=pad_token)
    tok._tavrin_files = tmp
    return tok


def t5_tokenizer(src):
    from transformers import T5TokenizerFast

    tmp = tempfile.mkdtemp()
    shutil.copy(os.path.join(src, "t5.model"), os.path.join(tmp, "spiece.model"))
    tok = T5TokenizerFast.from_pretrained(tmp, model_max_length=512)
    tok._tavrin_files = tmp
    return tok


def save_tokenizer(tok, path):
    tok.save_pretrained(path)
    src = getattr(tok, "_tavrin_files", None)
    if src:  # keep the source files beside tokenizer.json, as published repositories have them
        for f in os.listdir(src):
            shutil.copy(os.path.join(src, f), os.path.join(path, f))


def meta_sd(module):
    return dict(module.state_dict())


def add_all(plan, sd):
    for name, t in sd.items():
        plan.add_random(name, tuple(t.shape))


def alphas_cumprod():
    betas = np.linspace(0.00085 ** 0.5, 0.012 ** 0.5, 1000, dtype=np.float64) ** 2
    return np.cumprod(1.0 - betas).astype(np.float32)


def fix_text_encoder_names(folder):
    """transformers >= 5.6 saves CLIPTextModel without the "text_model." level; published diffusers
    folders have it, so rewrite the file with the published names (transformers loads both)."""
    from safetensors.torch import load_file, save_file

    path = os.path.join(folder, "model.safetensors")
    if not os.path.isfile(path):
        return
    sd = load_file(path)
    fixed = ol.canonical_clip_names(sd)
    if fixed.keys() != sd.keys():
        save_file(fixed, path, metadata={"format": "pt"})
        os.chmod(path, 0o644)


def file_size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def write_single(plan, path, dtype, verify=True):
    size = rw.write_safetensors(path, plan, dtype)
    manifest = plan.manifest(dtype)
    with open(os.path.splitext(path)[0] + ".manifest.json", "w") as f:
        json.dump(manifest, f, separators=(",", ":"))
    if verify:
        check_manifest(manifest, path, dtype)
    return size


def check_manifest(manifest, path, dtype):
    """The manifest alone (random_weights.regenerate_from_manifest) rebuilds the file's tensors."""
    from safetensors.torch import load_file

    stored = load_file(path)
    rebuilt = rw.regenerate_from_manifest(manifest)
    if set(stored) != set(rebuilt):
        raise SystemExit(f"{path}: manifest names differ from the file")
    for k, v in rebuilt.items():
        t = torch.from_numpy(np.ascontiguousarray(v))
        if t.is_floating_point():
            t = t.to(stored[k].dtype)
        if not torch.equal(t, stored[k]):
            raise SystemExit(f"{path}: tensor '{k}' differs from its manifest")
    print(f"  verified {os.path.basename(path)}: its manifest alone regenerates all {len(stored)} tensors")


def compare(label, mapped: dict, path: str, extras=(), diffusers_only=None):
    """mapped: the diffusers weights under original names; path: the original-layout file."""
    from safetensors.torch import load_file

    stored = load_file(path)
    missing = sorted(set(stored) - set(mapped) - set(extras))
    unknown = sorted(set(mapped) - set(stored))
    if missing or unknown:
        raise SystemExit(f"{label}: names differ: only in file {missing[:8]}, only in diffusers {unknown[:8]}")
    for k, v in mapped.items():
        if v.dtype != stored[k].dtype or v.shape != stored[k].shape or not torch.equal(v, stored[k]):
            raise SystemExit(f"{label}: weight '{k}' differs after the round trip")
    note = f", {len(extras)} extra tensors not part of the diffusers model" if extras else ""
    print(f"  verified {label}: {len(mapped)} tensors identical{note}")


# --------------------------------------------------------------------------------------------
# Families
# --------------------------------------------------------------------------------------------


def build_components(family, size, src):
    """Meta-device components and the pipeline class of a family."""
    from accelerate import init_empty_weights
    from diffusers import (AutoencoderKL, EulerDiscreteScheduler, FlowMatchEulerDiscreteScheduler,
                           SD3Transformer2DModel, StableDiffusion3Pipeline, StableDiffusionPipeline,
                           StableDiffusionXLPipeline, UNet2DConditionModel)
    from transformers import CLIPTextConfig, CLIPTextModel, CLIPTextModelWithProjection, T5Config, T5EncoderModel

    with init_empty_weights():
        vae = AutoencoderKL(**vae_config(size, family))
        if family in ("sd1", "sd2"):
            te = CLIPTextModel(CLIPTextConfig(**clip_text(size, "L" if family == "sd1" else "H")))
            unet = UNet2DConditionModel(**unet_config(size, family))
        elif family == "sdxl":
            te = CLIPTextModel(CLIPTextConfig(**clip_text(size, "L")))
            te2 = CLIPTextModelWithProjection(CLIPTextConfig(**clip_text(size, "G")))
            unet = UNet2DConditionModel(**unet_config(size, family))
        else:
            te = CLIPTextModelWithProjection(CLIPTextConfig(**clip_text(size, "L" if size == "full" else "L3")))
            te2 = CLIPTextModelWithProjection(CLIPTextConfig(**clip_text(size, "G" if size == "full" else "G3")))
            te3 = T5EncoderModel(T5Config(**t5_config(size)))
            transformer = SD3Transformer2DModel(**mmdit_config(size))
    if family in ("sd1", "sd2"):
        sched = EulerDiscreteScheduler(**euler_config("v_prediction" if family == "sd2" else "epsilon"))
        tok = clip_tokenizer(src, "<|endoftext|>" if family == "sd1" else "!")
        pipe = StableDiffusionPipeline(vae=vae, text_encoder=te, tokenizer=tok, unet=unet, scheduler=sched,
                                       safety_checker=None, feature_extractor=None, image_encoder=None,
                                       requires_safety_checker=False)
    elif family == "sdxl":
        sched = EulerDiscreteScheduler(**euler_config())
        pipe = StableDiffusionXLPipeline(vae=vae, text_encoder=te, text_encoder_2=te2,
                                         tokenizer=clip_tokenizer(src, "<|endoftext|>"),
                                         tokenizer_2=clip_tokenizer(src, "!"), unet=unet, scheduler=sched,
                                         image_encoder=None, feature_extractor=None)
    else:
        sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=3.0)
        pipe = StableDiffusion3Pipeline(transformer=transformer, scheduler=sched, vae=vae, text_encoder=te,
                                        tokenizer=clip_tokenizer(src, "<|endoftext|>"), text_encoder_2=te2,
                                        tokenizer_2=clip_tokenizer(src, "!"), text_encoder_3=te3,
                                        tokenizer_3=t5_tokenizer(src))
    return pipe


def original_plan(family, pipe, seed):
    """The single-file tensors of a family (names and shapes from the meta components)."""
    plan = rw.Plan(seed)
    vae = ol.vae_to_ldm(meta_sd(pipe.vae))
    extras = []
    if family in ("sd1", "sd2", "sdxl"):
        add_all(plan, ol.unet_to_ldm(meta_sd(pipe.unet), pipe.unet.config.layers_per_block))
    add_all(plan, vae)
    if family == "sd1":
        add_all(plan, ol.clip_to_ldm(meta_sd(pipe.text_encoder), "cond_stage_model.transformer."))
        extras = ["alphas_cumprod", "cond_stage_model.transformer.text_model.embeddings.position_ids"]
        plan.add_fixed(extras[0], alphas_cumprod())
        plan.add_fixed(extras[1], np.arange(77, dtype=np.int64).reshape(1, 77))
    elif family == "sd2":
        p = "cond_stage_model.model."
        te = ol.openclip_to_ldm(meta_sd(pipe.text_encoder), p)
        add_all(plan, te)
        # The published OpenCLIP-H text tower has a 24th layer and a projection that SD 2.x never
        # uses (diffusers keeps 23 layers); the file has them, as users' files do.
        last = pipe.text_encoder.config.num_hidden_layers - 1
        for k, t in te.items():
            if k.startswith(f"{p}transformer.resblocks.{last}."):
                name = k.replace(f"resblocks.{last}.", f"resblocks.{last + 1}.")
                plan.add_random(name, tuple(t.shape))
                extras.append(name)
        hidden = pipe.text_encoder.config.hidden_size
        plan.add_random(p + "text_projection", (hidden, hidden))
        extras.append(p + "text_projection")
        plan.add_fixed("alphas_cumprod", alphas_cumprod())
        extras.append("alphas_cumprod")
        # A trained 768-v model answers the usual v-prediction probe (one call at t = 999 on a latent
        # of 0.5 with a context of 0.5: mean(output - x) below -1) with "v"; an output bias of -2
        # makes this random model answer the same way (about -2.5; 0 would give about -0.5).
        plan.set_offset("model.diffusion_model.out.2.bias", [-2.0] * pipe.unet.config.out_channels)
    elif family == "sdxl":
        add_all(plan, ol.clip_to_ldm(meta_sd(pipe.text_encoder), "conditioner.embedders.0.transformer."))
        add_all(plan, ol.openclip_to_ldm(meta_sd(pipe.text_encoder_2), "conditioner.embedders.1.model."))
    else:
        add_all(plan, ol.mmdit_to_sd3(meta_sd(pipe.transformer)))
        te1 = {k: v for k, v in meta_sd(pipe.text_encoder).items() if k != "text_projection.weight"}
        add_all(plan, ol.clip_to_ldm(te1, "text_encoders.clip_l.transformer."))
        add_all(plan, ol.clip_to_ldm(meta_sd(pipe.text_encoder_2), "text_encoders.clip_g.transformer."))
        add_all(plan, ol.t5_to_sd3(meta_sd(pipe.text_encoder_3)))
        t5 = "text_encoders.t5xxl.transformer."
        plan.add_alias(t5 + "encoder.embed_tokens.weight", t5 + "shared.weight")
    # The random encoder's log-variances sit near -10 (standard deviation about 0.007), as a trained
    # autoencoder's do, so an encoded image is close to its mean.
    z = pipe.vae.config.latent_channels
    moments_bias = "first_stage_model.quant_conv.bias" if "first_stage_model.quant_conv.bias" in vae \
        else "first_stage_model.encoder.conv_out.bias"
    plan.set_offset(moments_bias, [0.0] * z + [-10.0] * z)
    return plan, extras


def mapped_original(family, pipe):
    """The loaded pipeline's weights under original names (for the round-trip check)."""
    out = {}
    if family in ("sd1", "sd2", "sdxl"):
        out.update(ol.unet_to_ldm(pipe.unet.state_dict(), pipe.unet.config.layers_per_block))
    out.update(ol.vae_to_ldm(pipe.vae.state_dict()))
    if family == "sd1":
        out.update(ol.clip_to_ldm(pipe.text_encoder.state_dict(), "cond_stage_model.transformer."))
    elif family == "sd2":
        out.update(ol.openclip_to_ldm(pipe.text_encoder.state_dict(), "cond_stage_model.model."))
    elif family == "sdxl":
        out.update(ol.clip_to_ldm(pipe.text_encoder.state_dict(), "conditioner.embedders.0.transformer."))
        out.update(ol.openclip_to_ldm(pipe.text_encoder_2.state_dict(), "conditioner.embedders.1.model."))
    else:
        out.update(ol.mmdit_to_sd3(pipe.transformer.state_dict()))
        te1 = dict(pipe.text_encoder.state_dict())
        proj = te1.pop("text_projection.weight")
        if not torch.equal(proj.float(), torch.eye(proj.shape[0])):
            raise SystemExit("sd3: CLIP-L projection is not the identity diffusers gives a file without one")
        out.update(ol.clip_to_ldm(te1, "text_encoders.clip_l.transformer."))
        out.update(ol.clip_to_ldm(pipe.text_encoder_2.state_dict(), "text_encoders.clip_g.transformer."))
        te3 = pipe.text_encoder_3.state_dict()
        if "encoder.embed_tokens.weight" in te3 and not torch.equal(te3["encoder.embed_tokens.weight"], te3["shared.weight"]):
            raise SystemExit("sd3: T5 token table is not tied to shared.weight")
        out.update(ol.t5_to_sd3(te3))
    return out


PIPELINE_CLASS = {"sd1": "StableDiffusionPipeline", "sd2": "StableDiffusionPipeline",
                  "sdxl": "StableDiffusionXLPipeline", "sd3": "StableDiffusion3Pipeline"}


def write_config_folder(pipe, folder):
    """model_index.json, every component's config, the tokenizers and the scheduler."""
    pipe.save_config(folder)
    for name, comp in pipe.components.items():
        if comp is None:
            continue
        sub = os.path.join(folder, name)
        os.makedirs(sub, exist_ok=True)
        if name.startswith("tokenizer"):
            save_tokenizer(comp, sub)
        elif name == "scheduler":
            comp.save_pretrained(sub)
        elif hasattr(comp, "save_config"):
            comp.save_config(sub)
        else:
            comp.config.save_pretrained(sub)


def make_family(family, size, out, seed, dtype, src, verify):
    import diffusers

    print(f"[{size}] {family}")
    folder = os.path.join(out, family)
    shutil.rmtree(folder, ignore_errors=True)
    diff_dir = os.path.join(folder, "diffusers")
    os.makedirs(diff_dir)
    meta_pipe = build_components(family, size, src)
    write_config_folder(meta_pipe, diff_dir)
    plan, extras = original_plan(family, meta_pipe, seed)
    single = os.path.join(folder, f"{family}.safetensors")
    write_single(plan, single, dtype, verify)
    cls = getattr(diffusers, PIPELINE_CLASS[family])
    pipe = cls.from_single_file(single, config=diff_dir, local_files_only=True, dtype=TORCH_DTYPE[dtype])
    pipe.save_pretrained(diff_dir, safe_serialization=True)
    for name in ("text_encoder", "text_encoder_2"):
        if os.path.isdir(os.path.join(diff_dir, name)):
            fix_text_encoder_names(os.path.join(diff_dir, name))
    for name, tok in meta_pipe.components.items():  # keep vocab.json / merges.txt / spiece.model too
        if name.startswith("tokenizer") and tok is not None:
            save_tokenizer(tok, os.path.join(diff_dir, name))
    del pipe
    if verify:
        pipe = cls.from_pretrained(diff_dir, dtype=TORCH_DTYPE[dtype], local_files_only=True)
        compare(family, mapped_original(family, pipe), single, extras)
        del pipe
    return [single, diff_dir]


def invert_layout(forward, shapes, stored):
    """The tensors of a module from its original-layout file, for a name map `forward` (diffusers
    state dict -> original names) that only renames, splits, joins, reshapes and reorders elements:
    the map is run once on element indices, which says where each stored element goes."""
    idx, off = {}, 0
    for k, shape in shapes.items():
        n = int(np.prod(shape)) if len(shape) else 1
        idx[k] = torch.arange(off, off + n, dtype=torch.float64).reshape(shape)
        off += n
    flat = torch.empty(off, dtype=torch.float32)
    seen = torch.zeros(off, dtype=torch.bool)
    for name, t in forward(idx).items():
        ids = t.reshape(-1).long()
        flat[ids] = stored[name].reshape(-1).float()
        seen[ids] = True
    if not bool(seen.all()):
        raise SystemExit("invert_layout: the map leaves elements unplaced")
    return {k: flat[v.reshape(-1).long()].reshape(v.shape) for k, v in idx.items()}


def flux_maps(pipe):
    """(component, map to original names) of a Flux pipeline's modules."""
    return [
        ("transformer", lambda sd: ol.flux_transformer_to_original(sd)),
        ("vae", lambda sd: ol.vae_to_ldm(sd)),
        ("text_encoder", lambda sd: ol.clip_to_ldm(sd, "text_encoders.clip_l.transformer.")),
        ("text_encoder_2", lambda sd: ol.t5_to_sd3(sd)),
    ]


def write_flux_layout(pipe, maps, t5_component, family, folder, diff_dir, seed, dtype, verify, save_text_parts):
    """The files of a Flux-layout pipeline (its components under `maps`, the T5 under `t5_component`):
    random weights written as one original-layout single file, the stored tensors put back in the
    modules by running the maps on element indices, the diffusers folder saved (`save_text_parts`
    adds what save_pretrained leaves out) and, with `verify`, read back and checked against the
    single file. Returns [single file, folder]."""
    from safetensors.torch import load_file

    torch_dtype = TORCH_DTYPE[dtype]
    plan = rw.Plan(seed)
    shapes = {}
    for name, fwd in maps(pipe):
        sd = {k: v for k, v in getattr(pipe, name).state_dict().items()}
        shapes[name] = {k: tuple(v.shape) for k, v in sd.items()}
        meta = {k: torch.empty(v.shape, dtype=torch.float64) for k, v in sd.items()}
        add_all(plan, fwd(meta))
    t5p = "text_encoders.t5xxl.transformer."
    if "encoder.embed_tokens.weight" in shapes[t5_component]:
        plan.add_alias(t5p + "encoder.embed_tokens.weight", t5p + "shared.weight")
    z = pipe.vae.config.latent_channels
    plan.set_offset("first_stage_model.encoder.conv_out.bias", [0.0] * z + [-10.0] * z)
    # The pooled CLIP vector's projection drawn 8 times wider than its rule (uniform over +-8 sqrt(3 /
    # fan_in)): every block's modulation then follows the prompt, so a one-word change moves the
    # image (about 25 dB against the prompt's own where the rule's scale gave 35), while the text
    # tokens alone reach the 16 image tokens only through near-uniform joint attention.
    pooled = "model.diffusion_model.vector_in.in_layer.weight"
    if pooled in plan.names():
        fan_in = pipe.transformer.config.pooled_projection_dim
        plan.set_scale(pooled, 8.0 * math.sqrt(3.0 / fan_in))
    single = os.path.join(folder, f"{family}.safetensors")
    write_single(plan, single, dtype, verify)
    stored = load_file(single)
    for name, fwd in maps(pipe):
        module = getattr(pipe, name)
        module.load_state_dict(invert_layout(fwd, shapes[name], stored), strict=True)
        module.to(torch_dtype)
    pipe.save_pretrained(diff_dir, safe_serialization=True)
    save_text_parts(pipe)
    cls = type(pipe)
    del pipe
    if verify:
        pipe = cls.from_pretrained(diff_dir, dtype=torch_dtype, local_files_only=True)
        mapped = {}
        for name, fwd in maps(pipe):
            mapped.update(fwd(getattr(pipe, name).state_dict()))
        compare(family, mapped, single)
        del pipe
    return [single, diff_dir]


def make_flux(family, out, seed, dtype, src, verify):
    """Flux (and its Fill and Control forms) in the original single-file layout (transformer under
    "model.diffusion_model.", the autoencoder under "first_stage_model.", CLIP-L and T5 under
    "text_encoders.") and as a diffusers folder. diffusers' single-file converter assumes the
    published widths, so the folder is made here: the stored tensors are put back in diffusers'
    layout by running original_layout.py's map on element indices, and the round trip is checked."""
    from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, FluxControlPipeline, FluxFillPipeline, \
        FluxPipeline, FluxTransformer2DModel
    from transformers import CLIPTextConfig, CLIPTextModel, T5Config, T5EncoderModel

    print(f"[tiny] {family}")
    folder = os.path.join(out, family)
    shutil.rmtree(folder, ignore_errors=True)
    diff_dir = os.path.join(folder, "diffusers")
    os.makedirs(diff_dir)
    clip_cfg, t5_cfg = flux_text_configs()
    vae = AutoencoderKL(**vae_config("tiny", family))
    te = CLIPTextModel(CLIPTextConfig(**clip_cfg))
    te2 = T5EncoderModel(T5Config(**t5_cfg))
    transformer = FluxTransformer2DModel(**flux_transformer_config(family))
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=3.0, use_dynamic_shifting=True,
                                            base_shift=0.5, max_shift=1.15, base_image_seq_len=256,
                                            max_image_seq_len=4096)
    cls = {"flux_fill": FluxFillPipeline, "flux_control": FluxControlPipeline}.get(family, FluxPipeline)
    pipe = cls(scheduler=sched, vae=vae, text_encoder=te, tokenizer=clip_tokenizer(src, "<|endoftext|>"),
               text_encoder_2=te2, tokenizer_2=t5_tokenizer(src), transformer=transformer)

    def save_text_parts(p):
        fix_text_encoder_names(os.path.join(diff_dir, "text_encoder"))
        for name in ("tokenizer", "tokenizer_2"):
            save_tokenizer(getattr(p, name), os.path.join(diff_dir, name))

    return write_flux_layout(pipe, flux_maps, "text_encoder_2", family, folder, diff_dir, seed, dtype, verify,
                             save_text_parts)


def chroma_maps(pipe):
    """(component, map to original names) of a Chroma pipeline's modules."""
    return [
        ("transformer", lambda sd: ol.flux_transformer_to_original(sd, "chroma")),
        ("vae", lambda sd: ol.vae_to_ldm(sd)),
        ("text_encoder", lambda sd: ol.t5_to_sd3(sd)),
    ]


def make_chroma(out, seed, dtype, src, verify):
    """Chroma in the original single-file layout (transformer under "model.diffusion_model.", the
    16-channel autoencoder of Flux under "first_stage_model.", the reduced T5 under
    "text_encoders.t5xxl.") and as a diffusers folder (ChromaPipeline), made as for Flux: the stored
    tensors put back in diffusers' layout through original_layout.py's map, the round trip checked."""
    from diffusers import AutoencoderKL, ChromaPipeline, ChromaTransformer2DModel, FlowMatchEulerDiscreteScheduler
    from transformers import T5Config, T5EncoderModel

    family = "chroma"
    print(f"[tiny] {family}")
    folder = os.path.join(out, family)
    shutil.rmtree(folder, ignore_errors=True)
    diff_dir = os.path.join(folder, "diffusers")
    os.makedirs(diff_dir)
    _, t5_cfg = flux_text_configs()
    vae = AutoencoderKL(**vae_config("tiny", "flux"))
    te = T5EncoderModel(T5Config(**t5_cfg))
    transformer = ChromaTransformer2DModel(**chroma_transformer_config())
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    pipe = ChromaPipeline(scheduler=sched, vae=vae, text_encoder=te, tokenizer=t5_tokenizer(src),
                          transformer=transformer)
    return write_flux_layout(pipe, chroma_maps, "text_encoder", family, folder, diff_dir, seed, dtype, verify,
                             lambda p: save_tokenizer(p.tokenizer, os.path.join(diff_dir, "tokenizer")))


def make_controlnet(size, out, seed, dtype, verify):
    from accelerate import init_empty_weights
    from diffusers import ControlNetModel

    print(f"[{size}] controlnet")
    outputs = []
    # SD 1.5: original single-file layout (with and without the "control_model." prefix, as
    # .safetensors and .pth) and the diffusers folder.
    folder = os.path.join(out, "controlnet_sd15")
    shutil.rmtree(folder, ignore_errors=True)
    diff_dir = os.path.join(folder, "diffusers")
    os.makedirs(diff_dir)
    cfg = controlnet_config(size, "sd1")
    with init_empty_weights():
        meta = ControlNetModel(**cfg)
    meta.save_config(diff_dir)
    L = cfg["layers_per_block"]
    plan = rw.Plan(seed)
    add_all(plan, ol.controlnet_to_ldm(meta_sd(meta), L))
    prefixed = os.path.join(folder, "control_sd15.safetensors")
    write_single(plan, prefixed, dtype, verify)
    bare = os.path.join(folder, "control_sd15_noprefix.safetensors")  # same values, names without prefix
    from safetensors.torch import load_file, save_file

    sd = load_file(prefixed)
    save_file({k[len("control_model."):]: v for k, v in sd.items()}, bare, metadata={"format": "pt"})
    os.chmod(bare, 0o644)
    pth = os.path.join(folder, "control_sd15.pth")
    torch.save(sd, pth)
    model = ControlNetModel.from_single_file(prefixed, config=diff_dir, local_files_only=True,
                                             dtype=TORCH_DTYPE[dtype])
    model.save_pretrained(diff_dir, safe_serialization=True)
    outputs += [prefixed, bare, pth, diff_dir]
    if verify:
        for path in (prefixed, bare, pth):
            m = ControlNetModel.from_single_file(path, config=diff_dir, local_files_only=True,
                                                 dtype=TORCH_DTYPE[dtype])
            mapped = ol.controlnet_to_ldm(m.state_dict(), L)
            compare(f"controlnet_sd15 ({os.path.basename(path)})", mapped, prefixed)
        m = ControlNetModel.from_pretrained(diff_dir, dtype=TORCH_DTYPE[dtype])
        compare("controlnet_sd15 (diffusers folder)", ol.controlnet_to_ldm(m.state_dict(), L), prefixed)
    # SDXL: the diffusers layout, as SDXL ControlNets are published.
    folder = os.path.join(out, "controlnet_sdxl")
    shutil.rmtree(folder, ignore_errors=True)
    diff_dir = os.path.join(folder, "diffusers")
    os.makedirs(diff_dir)
    with init_empty_weights():
        meta = ControlNetModel(**controlnet_config(size, "sdxl"))
    meta.save_config(diff_dir)
    plan = rw.Plan(seed)
    add_all(plan, meta_sd(meta))
    path = os.path.join(diff_dir, "diffusion_pytorch_model.safetensors")
    write_single(plan, path, dtype, verify)
    os.replace(os.path.join(diff_dir, "diffusion_pytorch_model.manifest.json"), os.path.join(folder, "controlnet_sdxl.manifest.json"))
    outputs.append(diff_dir)
    if verify:
        m = ControlNetModel.from_pretrained(diff_dir, dtype=TORCH_DTYPE[dtype])
        compare("controlnet_sdxl (diffusers folder)", dict(m.state_dict()), path)
    return outputs


def make_ip_adapter(size, out, seed, dtype, verify):
    from accelerate import init_empty_weights
    from diffusers import StableDiffusionPipeline, UNet2DConditionModel
    from diffusers.models.embeddings import ImageProjection, IPAdapterPlusImageProjection
    from safetensors.torch import load_file
    from transformers import CLIPVisionConfig, CLIPVisionModelWithProjection

    print(f"[{size}] ip_adapter")
    folder = os.path.join(out, "ip_adapter")
    shutil.rmtree(folder, ignore_errors=True)
    models = os.path.join(folder, "models")
    enc_dir = os.path.join(models, "image_encoder")
    os.makedirs(enc_dir)
    # Image encoder, as transformers saves it (model.safetensors with "vision_model." names).
    enc_cfg = CLIPVisionConfig(**image_encoder_config(size))
    with init_empty_weights():
        enc = CLIPVisionModelWithProjection(enc_cfg)
    enc_cfg.save_pretrained(enc_dir)
    plan = rw.Plan(seed)
    add_all(plan, meta_sd(enc))
    write_single(plan, os.path.join(enc_dir, "model.safetensors"), dtype, verify)
    os.replace(os.path.join(enc_dir, "model.manifest.json"), os.path.join(models, "image_encoder.manifest.json"))
    # Adapters for the SD 1.5 UNet of this size.
    ucfg = unet_config(size, "sd1")
    with init_empty_weights():
        unet = UNet2DConditionModel(**ucfg)
    cross = ucfg["cross_attention_dim"]
    procs = []
    for name in unet.attn_processors.keys():
        if name.endswith("attn1.processor"):
            procs.append((name, {}))
            continue
        if name.startswith("mid_block"):
            hidden = ucfg["block_out_channels"][-1]
        elif name.startswith("up_blocks"):
            hidden = list(reversed(ucfg["block_out_channels"]))[int(name[len("up_blocks.")])]
        else:
            hidden = ucfg["block_out_channels"][int(name[len("down_blocks.")])]
        w = torch.empty((hidden, cross), device="meta")
        procs.append((name, {"to_k_ip.0.weight": w, "to_v_ip.0.weight": w}))
    attn = ol.ip_attn_to_original(procs)
    with init_empty_weights():
        plain = ImageProjection(cross_attention_dim=cross, image_embed_dim=enc_cfg.projection_dim,
                                num_image_text_embeds=4)
        heads = 12 if size == "full" else 1
        plus = IPAdapterPlusImageProjection(embed_dims=enc_cfg.hidden_size, output_dims=cross,
                                            hidden_dims=768 if size == "full" else 32, heads=heads,
                                            num_queries=16)
    files = {}
    for label, proj in (("ip-adapter_sd15", plain), ("ip-adapter-plus_sd15", plus)):
        plan = rw.Plan(seed)
        add_all(plan, ol.ip_image_proj_to_original(meta_sd(proj)))
        add_all(plan, attn)
        path = os.path.join(models, label + ".safetensors")
        write_single(plan, path, dtype, verify)
        sd = load_file(path)
        nested = {"image_proj": {}, "ip_adapter": {}}
        for k, v in sd.items():
            top, rest = k.split(".", 1)
            nested[top][rest] = v
        torch.save(nested, os.path.join(models, label + ".bin"))
        files[label] = path
    outputs = [folder]
    if verify:
        sd1 = os.path.join(out, "sd1", "diffusers")
        if not os.path.isdir(sd1):
            raise SystemExit("ip_adapter: the check loads the adapters into the sd1 pipeline; make sd1 first")
        for label, path in files.items():
            for ext in (".safetensors", ".bin"):
                pipe = StableDiffusionPipeline.from_pretrained(sd1, dtype=TORCH_DTYPE[dtype])
                pipe.load_ip_adapter(folder, subfolder="models", weight_name=label + ext,
                                     image_encoder_folder="image_encoder", local_files_only=True)
                proj_sd = pipe.unet.encoder_hid_proj.image_projection_layers[0].state_dict()
                mapped = ol.ip_image_proj_to_original(proj_sd)
                mapped.update(ol.ip_attn_to_original(
                    [(n, p.state_dict() if hasattr(p, "state_dict") else {})
                     for n, p in pipe.unet.attn_processors.items()]))
                compare(f"{label}{ext}", mapped, path)
                if ext == ".safetensors" and label == "ip-adapter_sd15":
                    compare("image_encoder", dict(pipe.image_encoder.state_dict()),
                            os.path.join(enc_dir, "model.safetensors"))
                del pipe
    return outputs


def make_embeddings(size, out, seed, dtype, verify):
    from safetensors.torch import load_file

    print(f"[{size}] embeddings")
    folder = os.path.join(out, "embeddings")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    widths = {"L": clip_text(size, "L")["hidden_size"], "H": clip_text(size, "H")["hidden_size"],
              "G": clip_text(size, "G")["hidden_size"]}
    files = {}
    for family, tensors in (("sd1", {"emb_params": widths["L"]}), ("sd2", {"emb_params": widths["H"]}),
                            ("sdxl", {"clip_l": widths["L"], "clip_g": widths["G"]})):
        plan = rw.Plan(seed)
        for name, width in tensors.items():
            plan.add_random(name, (4, width))
        path = os.path.join(folder, f"{family}_emb.safetensors")
        write_single(plan, path, dtype, verify)
        files[family] = path
    if verify:
        from diffusers import StableDiffusionPipeline, StableDiffusionXLPipeline

        for family, path in files.items():
            folder_d = os.path.join(out, family, "diffusers")
            if not os.path.isdir(folder_d):
                print(f"  (embedding check for {family} skipped: {family} not made)")
                continue
            stored = load_file(path)
            token = f"{family}_emb"
            if family == "sdxl":
                pipe = StableDiffusionXLPipeline.from_pretrained(folder_d, dtype=TORCH_DTYPE[dtype])
                pipe.load_textual_inversion(stored["clip_l"], token=token, text_encoder=pipe.text_encoder,
                                            tokenizer=pipe.tokenizer)
                pipe.load_textual_inversion(stored["clip_g"], token=token, text_encoder=pipe.text_encoder_2,
                                            tokenizer=pipe.tokenizer_2)
                pairs = [(pipe.text_encoder, pipe.tokenizer, stored["clip_l"]),
                         (pipe.text_encoder_2, pipe.tokenizer_2, stored["clip_g"])]
            else:
                pipe = StableDiffusionPipeline.from_pretrained(folder_d, dtype=TORCH_DTYPE[dtype])
                pipe.load_textual_inversion(path, token=token)
                pairs = [(pipe.text_encoder, pipe.tokenizer, stored["emb_params"])]
            for te, tok, rows in pairs:
                ids = tok.convert_tokens_to_ids([token] + [f"{token}_{i}" for i in range(1, rows.shape[0])])
                table = te.get_input_embeddings().weight
                if not torch.equal(table[ids], rows):
                    raise SystemExit(f"embedding {family}: loaded rows differ from the file")
            print(f"  verified {family}_emb: {len(pairs)} table(s) of {rows.shape[0]} rows loaded unchanged")
            del pipe
    return list(files.values())


def quiet():
    import diffusers
    import transformers

    diffusers.utils.logging.set_verbosity_error()
    diffusers.utils.logging.disable_progress_bar()
    transformers.utils.logging.set_verbosity_error()
    transformers.utils.logging.disable_progress_bar()


def main():
    quiet()
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", help="published sizes (SD 1.x about 2 GB in F16)")
    ap.add_argument("--out", default="/tmp/tavrin-models")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--dtype", choices=["f32", "f16", "bf16"], default=None)
    ap.add_argument("--models", default=",".join(FAMILIES))
    ap.add_argument("--vocab-src", default=None)
    ap.add_argument("--no-verify", action="store_true")
    args = ap.parse_args()
    size = "full" if args.full else "tiny"
    dtype = (args.dtype or ("f16" if args.full else "f32")).upper()
    families = [f.strip() for f in args.models.split(",") if f.strip()]
    for f in families:
        if f not in FAMILIES:
            sys.exit(f"unknown model family '{f}' (known: {', '.join(FAMILIES)})")
    if args.full and any(f in ("sdxl", "sd3") for f in families):
        print("note: full-size SDXL is about 7 GB and SD3 medium with T5-XXL about 16 GB in F16")
    src = vocab_src(args.vocab_src)
    out = os.path.join(args.out, size)
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(args.seed)
    verify = not args.no_verify
    written = []
    for f in FAMILIES:
        if f not in families:
            continue
        if f in ("sd1", "sd2", "sdxl", "sd3"):
            written += make_family(f, size, out, args.seed, dtype, src, verify)
        elif f in FLUX_FAMILIES:
            if size == "full":
                sys.exit("flux: only the tiny models are made here")
            written += make_flux(f, out, args.seed, dtype, src, verify)
        elif f == "chroma":
            if size == "full":
                sys.exit("chroma: only the tiny model is made here")
            written += make_chroma(out, args.seed, dtype, src, verify)
        elif f == "controlnet":
            written += make_controlnet(size, out, args.seed, dtype, verify)
        elif f == "ip_adapter":
            if verify and not os.path.isdir(os.path.join(out, "sd1", "diffusers")):
                written += make_family("sd1", size, out, args.seed, dtype, src, verify)
            written += make_ip_adapter(size, out, args.seed, dtype, verify)
        else:
            written += make_embeddings(size, out, args.seed, dtype, verify)
    print("written:")
    for p in written:
        print(f"  {file_size(p) / 2**20:10.1f} MiB  {p}")


if __name__ == "__main__":
    main()
