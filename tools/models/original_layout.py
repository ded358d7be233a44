"""The mapping from diffusers / transformers weight names to the single-file ("original") layouts
users download: LDM checkpoints of SD 1.x / 2.x (`model.diffusion_model.`, `first_stage_model.`,
`cond_stage_model.`), SGM checkpoints of SDXL (`conditioner.embedders.N.`), SD3 checkpoints
(`model.diffusion_model.joint_blocks.`, `text_encoders.clip_l|clip_g|t5xxl.`), original ControlNets
(`control_model.`) and IP-Adapter files (`image_proj.`, `ip_adapter.N.`).

Each function takes a state dict in the diffusers (or transformers) layout and returns the same
weights under the original names, transformed where the layouts differ:

UNet (diffusers -> LDM, L = layers_per_block), prefix "model.diffusion_model.":
  time_embedding.linear_1 / linear_2          -> time_embed.0 / time_embed.2
  add_embedding.linear_1 / linear_2 (SDXL)    -> label_emb.0.0 / label_emb.0.2
  conv_in                                     -> input_blocks.0.0
  down_blocks.i.resnets.j                     -> input_blocks.(1 + i(L+1) + j).0
  down_blocks.i.attentions.j                  -> input_blocks.(1 + i(L+1) + j).1
  down_blocks.i.downsamplers.0.conv           -> input_blocks.((i+1)(L+1)).0.op
  mid_block.resnets.0 / attentions.0 / resnets.1 -> middle_block.0 / .1 / .2
  up_blocks.i.resnets.j                       -> output_blocks.(i(L+1) + j).0
  up_blocks.i.attentions.j                    -> output_blocks.(i(L+1) + j).1
  up_blocks.i.upsamplers.0.conv               -> output_blocks.(i(L+1) + L).(2 if block i has
                                                 attentions else 1).conv
  conv_norm_out / conv_out                    -> out.0 / out.2
  inside a resnet: norm1 in_layers.0, conv1 in_layers.2, time_emb_proj emb_layers.1,
  norm2 out_layers.0, conv2 out_layers.3, conv_shortcut skip_connection; inside an attention
  (spatial transformer) the names are the same in both layouts.

ControlNet (diffusers -> original), prefix "control_model." or none: the UNet rules for the
encoder half and the middle block, plus
  controlnet_cond_embedding.conv_in / blocks.b / conv_out -> input_hint_block.0 / .(2b+2) / .14
  controlnet_down_blocks.k                    -> zero_convs.k.0
  controlnet_mid_block                        -> middle_block_out.0

KL autoencoder (diffusers -> LDM), prefix "first_stage_model.":
  encoder.down_blocks.i.resnets.j             -> encoder.down.i.block.j (conv_shortcut: nin_shortcut)
  encoder.down_blocks.i.downsamplers.0.conv   -> encoder.down.i.downsample.conv
  decoder.up_blocks.i.resnets.j               -> decoder.up.(n-1-i).block.j
  decoder.up_blocks.i.upsamplers.0.conv       -> decoder.up.(n-1-i).upsample.conv
  *.mid_block.resnets.j                       -> *.mid.block_(j+1)
  *.mid_block.attentions.0.group_norm/to_q/to_k/to_v/to_out.0 -> *.mid.attn_1.norm/q/k/v/proj_out,
                                                 the four projections reshaped to 1x1 convolutions
  *.conv_norm_out                             -> *.norm_out; conv_in, conv_out, quant_conv and
                                                 post_quant_conv keep their names

CLIP text (transformers layout kept): prefix + "text_model.…" (and "text_projection.weight").

OpenCLIP text (transformers -> open_clip), prefix "cond_stage_model.model." (SD 2.x) or
"conditioner.embedders.1.model." (SDXL):
  text_model.embeddings.token_embedding.weight    -> token_embedding.weight
  text_model.embeddings.position_embedding.weight -> positional_embedding
  text_model.encoder.layers.n.self_attn.q/k/v_proj -> transformer.resblocks.n.attn.in_proj_weight /
                                                     in_proj_bias (q, k, v stacked on dim 0)
  …self_attn.out_proj / layer_norm1 / layer_norm2 / mlp.fc1 / mlp.fc2
                                                  -> attn.out_proj / ln_1 / ln_2 / mlp.c_fc / mlp.c_proj
  text_model.final_layer_norm                     -> ln_final
  text_projection.weight [out, in]                -> text_projection [in, out] (transposed)

SD3 MMDiT (diffusers -> SD3), prefix "model.diffusion_model.":
  pos_embed.pos_embed / pos_embed.proj            -> pos_embed / x_embedder.proj
  time_text_embed.timestep_embedder.linear_1/2    -> t_embedder.mlp.0/2
  time_text_embed.text_embedder.linear_1/2        -> y_embedder.mlp.0/2
  context_embedder                                -> context_embedder
  transformer_blocks.i.attn.to_q/to_k/to_v        -> joint_blocks.i.x_block.attn.qkv (stacked)
  transformer_blocks.i.attn.add_q/k/v_proj        -> joint_blocks.i.context_block.attn.qkv (stacked)
  …attn.norm_q/norm_k, norm_added_q/norm_added_k  -> x_block.attn.ln_q/ln_k, context_block.attn.ln_q/ln_k
  …attn.to_out.0 / attn.to_add_out               -> x_block.attn.proj / context_block.attn.proj
  …norm1.linear / norm1_context.linear            -> x_block / context_block .adaLN_modulation.1
                                                     (the last block's context modulation, and the
                                                     final layer's, with its two halves swapped:
                                                     diffusers keeps (scale, shift), SD3 (shift, scale))
  …ff.net.0.proj / ff.net.2 (and ff_context)      -> x_block / context_block .mlp.fc1 / .mlp.fc2
  proj_out / norm_out.linear                      -> final_layer.linear / final_layer.adaLN_modulation.1
  T5: "text_encoders.t5xxl.transformer." + the transformers name; the token table is stored twice,
  as shared.weight and encoder.embed_tokens.weight (tied, identical), since diffusers' single-file
  loader fills each name separately.

IP-Adapter (diffusers -> original): image_proj.proj (plain: ImageProjection.image_embeds),
image_proj.norm; plus: image_proj.latents / proj_in / proj_out / norm_out, layers.n.0.norm1 /
norm2 / to_q / to_kv (to_k and to_v stacked) / to_out, layers.n.1.0 / 1.1 / 1.3 (the feed-forward
LayerNorm and two linears); ip_adapter.(2m+1).to_k_ip / to_v_ip for the m-th cross-attention
processor of the UNet, in the UNet's processor order.

Flux-layout transformers (diffusers -> original single file), prefix "model.diffusion_model." or
none; the inverses of diffusers' convert_flux_transformer_checkpoint_to_diffusers,
convert_flux2_transformer_checkpoint_to_diffusers and convert_chroma_transformer_checkpoint_to_diffusers
(`flux_transformer_to_original(sd, form)`, form "flux", "flux2", "ovis" or "chroma"):
  x_embedder / context_embedder / proj_out      -> img_in / txt_in / final_layer.linear
  time_text_embed.timestep_embedder / text_embedder / guidance_embedder (Flux.2: time_guidance_embed.)
                                                -> time_in / vector_in / guidance_in (.in_layer, .out_layer)
  norm_out.linear                               -> final_layer.adaLN_modulation.1, halves swapped
  double_stream_modulation_img / _txt, single_stream_modulation (.linear) -> the same names (.lin)
  context_embedder_norm (Ovis)                  -> txt_norm (.scale)
  distilled_guidance_layer.layers.i.linear_1/2, norms.i.weight (Chroma) -> .in_layer/.out_layer, .scale
  transformer_blocks.i                          -> double_blocks.i:
    norm1.linear / norm1_context.linear         -> img_mod.lin / txt_mod.lin
    attn.to_q/to_k/to_v, attn.add_q/k/v_proj    -> img_attn.qkv, txt_attn.qkv (stacked on dim 0)
    attn.norm_q/norm_k, norm_added_q/norm_added_k -> img_attn.norm / txt_attn.norm .query_norm/.key_norm.scale
    attn.to_out.0 / attn.to_add_out             -> img_attn.proj / txt_attn.proj
    ff / ff_context: net.0.proj, net.2 (Flux, Chroma) -> img_mlp / txt_mlp .0, .2;
                     linear_in, linear_out (Flux.2) -> .0, .2;
                     net.0.proj halves (value, gate), net.2 (Ovis) -> .up_proj, .gate_proj, .down_proj
  single_transformer_blocks.i                   -> single_blocks.i:
    norm.linear                                 -> modulation.lin
    attn.to_q/to_k/to_v + proj_mlp (Flux.2: attn.to_qkv_mlp_proj) -> linear1 (stacked on dim 0)
    proj_out (Flux.2: attn.to_out)              -> linear2
    attn.norm_q/norm_k                          -> norm.query_norm/.key_norm.scale
"""

import re

import torch

RESNET_RENAMES = [
    ("norm1.", "in_layers.0."),
    ("conv1.", "in_layers.2."),
    ("time_emb_proj.", "emb_layers.1."),
    ("norm2.", "out_layers.0."),
    ("conv2.", "out_layers.3."),
    ("conv_shortcut.", "skip_connection."),
]

UNET_DIRECT = {
    "time_embedding.linear_1.": "time_embed.0.",
    "time_embedding.linear_2.": "time_embed.2.",
    "add_embedding.linear_1.": "label_emb.0.0.",
    "add_embedding.linear_2.": "label_emb.0.2.",
    "conv_in.": "input_blocks.0.0.",
    "conv_norm_out.": "out.0.",
    "conv_out.": "out.2.",
}


def _resnet(rest: str) -> str:
    for a, b in RESNET_RENAMES:
        if rest.startswith(a):
            return b + rest[len(a):]
    raise KeyError(f"unknown resnet weight '{rest}'")


def _unet_encoder_key(k: str, L: int):
    """Names shared by the UNet and the ControlNet (encoder half, middle block, embeddings)."""
    for a, b in UNET_DIRECT.items():
        if k.startswith(a) and not b.startswith("out."):
            return b + k[len(a):]
    m = re.match(r"down_blocks\.(\d+)\.resnets\.(\d+)\.(.*)", k)
    if m:
        i, j, rest = int(m[1]), int(m[2]), m[3]
        return f"input_blocks.{1 + i * (L + 1) + j}.0.{_resnet(rest)}"
    m = re.match(r"down_blocks\.(\d+)\.attentions\.(\d+)\.(.*)", k)
    if m:
        i, j, rest = int(m[1]), int(m[2]), m[3]
        return f"input_blocks.{1 + i * (L + 1) + j}.1.{rest}"
    m = re.match(r"down_blocks\.(\d+)\.downsamplers\.0\.conv\.(.*)", k)
    if m:
        return f"input_blocks.{(int(m[1]) + 1) * (L + 1)}.0.op.{m[2]}"
    m = re.match(r"mid_block\.resnets\.(\d+)\.(.*)", k)
    if m:
        return f"middle_block.{2 * int(m[1])}.{_resnet(m[2])}"
    m = re.match(r"mid_block\.attentions\.0\.(.*)", k)
    if m:
        return f"middle_block.1.{m[1]}"
    return None


def unet_to_ldm(sd: dict, layers_per_block: int, prefix: str = "model.diffusion_model.") -> dict:
    L = layers_per_block
    up_with_attn = {int(m[1]) for k in sd for m in [re.match(r"up_blocks\.(\d+)\.attentions\.", k)] if m}
    out = {}
    for k, v in sd.items():
        name = _unet_encoder_key(k, L)
        if name is None:
            if k.startswith("conv_norm_out."):
                name = "out.0." + k[len("conv_norm_out."):]
            elif k.startswith("conv_out."):
                name = "out.2." + k[len("conv_out."):]
            else:
                m = re.match(r"up_blocks\.(\d+)\.resnets\.(\d+)\.(.*)", k)
                m2 = re.match(r"up_blocks\.(\d+)\.attentions\.(\d+)\.(.*)", k)
                m3 = re.match(r"up_blocks\.(\d+)\.upsamplers\.0\.conv\.(.*)", k)
                if m:
                    name = f"output_blocks.{int(m[1]) * (L + 1) + int(m[2])}.0.{_resnet(m[3])}"
                elif m2:
                    name = f"output_blocks.{int(m2[1]) * (L + 1) + int(m2[2])}.1.{m2[3]}"
                elif m3:
                    i = int(m3[1])
                    slot = 2 if i in up_with_attn else 1
                    name = f"output_blocks.{i * (L + 1) + L}.{slot}.conv.{m3[2]}"
                else:
                    raise KeyError(f"unmapped UNet weight '{k}'")
        out[prefix + name] = v
    return out


def controlnet_to_ldm(sd: dict, layers_per_block: int, prefix: str = "control_model.") -> dict:
    n_blocks = len({int(m[1]) for k in sd for m in [re.match(r"controlnet_cond_embedding\.blocks\.(\d+)\.", k)] if m})
    out = {}
    for k, v in sd.items():
        name = _unet_encoder_key(k, layers_per_block)
        if name is None:
            m = re.match(r"controlnet_cond_embedding\.blocks\.(\d+)\.(.*)", k)
            m2 = re.match(r"controlnet_down_blocks\.(\d+)\.(.*)", k)
            if k.startswith("controlnet_cond_embedding.conv_in."):
                name = "input_hint_block.0." + k.split(".")[-1]
            elif k.startswith("controlnet_cond_embedding.conv_out."):
                name = f"input_hint_block.{2 * n_blocks + 2}." + k.split(".")[-1]
            elif m:
                name = f"input_hint_block.{2 * int(m[1]) + 2}.{m[2]}"
            elif m2:
                name = f"zero_convs.{m2[1]}.0.{m2[2]}"
            elif k.startswith("controlnet_mid_block."):
                name = "middle_block_out.0." + k[len("controlnet_mid_block."):]
            else:
                raise KeyError(f"unmapped ControlNet weight '{k}'")
        out[prefix + name] = v
    return out


VAE_ATTN = {"group_norm.": "norm.", "to_q.": "q.", "to_k.": "k.", "to_v.": "v.", "to_out.0.": "proj_out."}


def vae_to_ldm(sd: dict, prefix: str = "first_stage_model.") -> dict:
    n_up = len({int(m[1]) for k in sd for m in [re.match(r"decoder\.up_blocks\.(\d+)\.", k)] if m})
    out = {}
    for k, v in sd.items():
        part, rest = k.split(".", 1)
        name = None
        if part in ("quant_conv", "post_quant_conv"):
            name = k
        elif part in ("encoder", "decoder"):
            m = re.match(r"(down|up)_blocks\.(\d+)\.resnets\.(\d+)\.(.*)", rest)
            m2 = re.match(r"(down|up)_blocks\.(\d+)\.(down|up)samplers\.0\.conv\.(.*)", rest)
            m3 = re.match(r"mid_block\.resnets\.(\d+)\.(.*)", rest)
            m4 = re.match(r"mid_block\.attentions\.0\.(.*)", rest)
            if rest.startswith("conv_norm_out."):
                name = f"{part}.norm_out." + rest[len("conv_norm_out."):]
            elif rest.startswith("conv_in.") or rest.startswith("conv_out."):
                name = k
            elif m:
                i = int(m[2]) if m[1] == "down" else n_up - 1 - int(m[2])
                sub = m[4].replace("conv_shortcut.", "nin_shortcut.")
                name = f"{part}.{m[1]}.{i}.block.{m[3]}.{sub}"
            elif m2:
                i = int(m2[2]) if m2[1] == "down" else n_up - 1 - int(m2[2])
                name = f"{part}.{m2[1]}.{i}.{m2[3]}sample.conv.{m2[4]}"
            elif m3:
                name = f"{part}.mid.block_{int(m3[1]) + 1}.{m3[2]}"
            elif m4:
                for a, b in VAE_ATTN.items():
                    if m4[1].startswith(a):
                        name = f"{part}.mid.attn_1.{b}{m4[1][len(a):]}"
                        if v.dim() == 2:
                            v = v.reshape(*v.shape, 1, 1)
                        break
        if name is None:
            raise KeyError(f"unmapped autoencoder weight '{k}'")
        out[prefix + name] = v
    return out


def canonical_clip_names(sd: dict) -> dict:
    """transformers >= 5.6 keeps CLIPTextModel's weights without the "text_model." level that every
    published file has; put it back (the projection stays top-level)."""
    out = {}
    for k, v in sd.items():
        if k.startswith("text_model.") or k in ("text_projection.weight", "logit_scale"):
            out[k] = v
        else:
            out["text_model." + k] = v
    return out


def clip_to_ldm(sd: dict, prefix: str) -> dict:
    return {prefix + k: v for k, v in canonical_clip_names(sd).items()}


OPENCLIP_LAYER = [
    ("self_attn.out_proj.", "attn.out_proj."),
    ("layer_norm1.", "ln_1."),
    ("layer_norm2.", "ln_2."),
    ("mlp.fc1.", "mlp.c_fc."),
    ("mlp.fc2.", "mlp.c_proj."),
]


def openclip_to_ldm(sd: dict, prefix: str) -> dict:
    sd = canonical_clip_names(sd)
    out = {}
    qkv = {}
    for k, v in sd.items():
        if k == "text_model.embeddings.token_embedding.weight":
            out[prefix + "token_embedding.weight"] = v
        elif k == "text_model.embeddings.position_embedding.weight":
            out[prefix + "positional_embedding"] = v
        elif k.startswith("text_model.final_layer_norm."):
            out[prefix + "ln_final." + k.split(".")[-1]] = v
        elif k == "text_projection.weight":
            out[prefix + "text_projection"] = v.t().contiguous() if v.device.type != "meta" else v.t()
        else:
            m = re.match(r"text_model\.encoder\.layers\.(\d+)\.(.*)", k)
            if not m:
                raise KeyError(f"unmapped OpenCLIP weight '{k}'")
            n, rest = int(m[1]), m[2]
            mq = re.match(r"self_attn\.(q|k|v)_proj\.(weight|bias)", rest)
            if mq:
                qkv.setdefault((n, mq[2]), {})[mq[1]] = v
                continue
            for a, b in OPENCLIP_LAYER:
                if rest.startswith(a):
                    out[f"{prefix}transformer.resblocks.{n}.{b}{rest[len(a):]}"] = v
                    break
            else:
                raise KeyError(f"unmapped OpenCLIP weight '{k}'")
    for (n, kind), parts in qkv.items():
        out[f"{prefix}transformer.resblocks.{n}.attn.in_proj_{kind}"] = torch.cat([parts["q"], parts["k"], parts["v"]], 0)
    return out


def _swap_halves(v):
    a, b = v.chunk(2, dim=0)
    return torch.cat([b, a], dim=0)


def mmdit_to_sd3(sd: dict, prefix: str = "model.diffusion_model.") -> dict:
    num_layers = 1 + max(int(m[1]) for k in sd for m in [re.match(r"transformer_blocks\.(\d+)\.", k)] if m)
    direct = {
        "pos_embed.pos_embed": "pos_embed",
        "pos_embed.proj.weight": "x_embedder.proj.weight",
        "pos_embed.proj.bias": "x_embedder.proj.bias",
        "time_text_embed.timestep_embedder.linear_1.weight": "t_embedder.mlp.0.weight",
        "time_text_embed.timestep_embedder.linear_1.bias": "t_embedder.mlp.0.bias",
        "time_text_embed.timestep_embedder.linear_2.weight": "t_embedder.mlp.2.weight",
        "time_text_embed.timestep_embedder.linear_2.bias": "t_embedder.mlp.2.bias",
        "time_text_embed.text_embedder.linear_1.weight": "y_embedder.mlp.0.weight",
        "time_text_embed.text_embedder.linear_1.bias": "y_embedder.mlp.0.bias",
        "time_text_embed.text_embedder.linear_2.weight": "y_embedder.mlp.2.weight",
        "time_text_embed.text_embedder.linear_2.bias": "y_embedder.mlp.2.bias",
        "context_embedder.weight": "context_embedder.weight",
        "context_embedder.bias": "context_embedder.bias",
        "proj_out.weight": "final_layer.linear.weight",
        "proj_out.bias": "final_layer.linear.bias",
    }
    block = {
        "attn.norm_q.": "x_block.attn.ln_q.",
        "attn.norm_k.": "x_block.attn.ln_k.",
        "attn.norm_added_q.": "context_block.attn.ln_q.",
        "attn.norm_added_k.": "context_block.attn.ln_k.",
        "attn.to_out.0.": "x_block.attn.proj.",
        "attn.to_add_out.": "context_block.attn.proj.",
        "attn2.to_out.0.": "x_block.attn2.proj.",
        "attn2.norm_q.": "x_block.attn2.ln_q.",
        "attn2.norm_k.": "x_block.attn2.ln_k.",
        "norm1.linear.": "x_block.adaLN_modulation.1.",
        "norm1_context.linear.": "context_block.adaLN_modulation.1.",
        "ff.net.0.proj.": "x_block.mlp.fc1.",
        "ff.net.2.": "x_block.mlp.fc2.",
        "ff_context.net.0.proj.": "context_block.mlp.fc1.",
        "ff_context.net.2.": "context_block.mlp.fc2.",
    }
    out = {}
    pending = {}
    for k, v in sd.items():
        if k in direct:
            out[prefix + direct[k]] = v
            continue
        if k.startswith("norm_out.linear."):
            out[prefix + "final_layer.adaLN_modulation.1." + k.split(".")[-1]] = _swap_halves(v)
            continue
        m = re.match(r"transformer_blocks\.(\d+)\.(.*)", k)
        if not m:
            raise KeyError(f"unmapped MMDiT weight '{k}'")
        i, rest = int(m[1]), m[2]
        mq = re.match(r"(attn2?)\.(to_q|to_k|to_v|add_q_proj|add_k_proj|add_v_proj)\.(weight|bias)", rest)
        if mq:
            target = ("context_block" if mq[2].startswith("add") else "x_block") + f".{mq[1]}.qkv.{mq[3]}"
            pending.setdefault((i, target), {})[mq[2][-1] if mq[2].startswith("to_") else mq[2][4]] = v
            continue
        for a, b in block.items():
            if rest.startswith(a):
                if a == "norm1_context.linear." and i == num_layers - 1:
                    v = _swap_halves(v)
                out[f"{prefix}joint_blocks.{i}.{b}{rest[len(a):]}"] = v
                break
        else:
            raise KeyError(f"unmapped MMDiT weight '{k}'")
    for (i, target), parts in pending.items():
        out[f"{prefix}joint_blocks.{i}.{target}"] = torch.cat([parts["q"], parts["k"], parts["v"]], 0)
    return out


def t5_to_sd3(sd: dict, prefix: str = "text_encoders.t5xxl.transformer.") -> dict:
    return {prefix + k: v for k, v in sd.items()}


def ip_image_proj_to_original(sd: dict) -> dict:
    out = {}
    if "image_embeds.weight" in sd:  # plain
        for k, v in sd.items():
            out["image_proj." + k.replace("image_embeds", "proj")] = v
        return out
    kv = {}
    ff = {"ff.0.": "1.0.", "ff.1.net.0.proj.": "1.1.", "ff.1.net.2.": "1.3."}
    for k, v in sd.items():
        m = re.match(r"layers\.(\d+)\.(.*)", k)
        if not m:
            out["image_proj." + k] = v
            continue
        n, rest = m[1], m[2]
        if rest.startswith("ln0."):
            out[f"image_proj.layers.{n}.0.norm1.{rest[4:]}"] = v
        elif rest.startswith("ln1."):
            out[f"image_proj.layers.{n}.0.norm2.{rest[4:]}"] = v
        elif rest.startswith("attn.to_q."):
            out[f"image_proj.layers.{n}.0.to_q.{rest[len('attn.to_q.'):]}"] = v
        elif rest.startswith("attn.to_k.") or rest.startswith("attn.to_v."):
            kv.setdefault((n, rest[len("attn.to_k."):]), {})[rest[8]] = v
        elif rest.startswith("attn.to_out.0."):
            out[f"image_proj.layers.{n}.0.to_out.{rest[len('attn.to_out.0.'):]}"] = v
        else:
            for a, b in ff.items():
                if rest.startswith(a):
                    out[f"image_proj.layers.{n}.{b}{rest[len(a):]}"] = v
                    break
            else:
                raise KeyError(f"unmapped IP-Adapter weight '{k}'")
    for (n, tail), parts in kv.items():
        out[f"image_proj.layers.{n}.0.to_kv.{tail}"] = torch.cat([parts["k"], parts["v"]], 0)
    return out


def ip_attn_to_original(processors: list) -> dict:
    """`processors`: (name, state dict) of the UNet's attention processors in the UNet's order; the
    cross-attention ones of the down, mid and up blocks carry to_k_ip.0 / to_v_ip.0 (processors of a
    loaded plus adapter's own resampler are not counted)."""
    out = {}
    key_id = 1
    for name, sd in processors:
        if name.endswith("attn1.processor") or not name.startswith(("down_blocks.", "mid_block.", "up_blocks.")):
            continue
        out[f"ip_adapter.{key_id}.to_k_ip.weight"] = sd["to_k_ip.0.weight"]
        out[f"ip_adapter.{key_id}.to_v_ip.weight"] = sd["to_v_ip.0.weight"]
        key_id += 2
    return out


# ---------------------------------------------------------------------------------------------
# Flux-layout transformers

_FLUX_QKV = {"img_attn.qkv": ("attn.to_q", "attn.to_k", "attn.to_v"),
             "txt_attn.qkv": ("attn.add_q_proj", "attn.add_k_proj", "attn.add_v_proj")}
_FLUX_DOUBLE_DIRECT = {
    "attn.norm_q.weight": "img_attn.norm.query_norm.scale",
    "attn.norm_k.weight": "img_attn.norm.key_norm.scale",
    "attn.norm_added_q.weight": "txt_attn.norm.query_norm.scale",
    "attn.norm_added_k.weight": "txt_attn.norm.key_norm.scale",
    "attn.to_out.0.": "img_attn.proj.",
    "attn.to_add_out.": "txt_attn.proj.",
    "norm1.linear.": "img_mod.lin.",
    "norm1_context.linear.": "txt_mod.lin.",
    "ff.net.0.proj.": "img_mlp.0.",
    "ff.net.2.": "img_mlp.2.",
    "ff_context.net.0.proj.": "txt_mlp.0.",
    "ff_context.net.2.": "txt_mlp.2.",
    "ff.linear_in.": "img_mlp.0.",
    "ff.linear_out.": "img_mlp.2.",
    "ff_context.linear_in.": "txt_mlp.0.",
    "ff_context.linear_out.": "txt_mlp.2.",
}


def _direct(k, table):
    for a, b in table.items():
        if k == a or (a.endswith(".") and k.startswith(a)):
            return b + k[len(a):] if a.endswith(".") else b
    return None


def flux_double_block_to_original(sd: dict, form: str = "flux") -> dict:
    """One double-stream block (FluxTransformerBlock, ChromaTransformerBlock, Flux2TransformerBlock,
    OvisImageTransformerBlock state dict) under the original block-local names."""
    out = {}
    for fused, parts in _FLUX_QKV.items():
        for kind in ("weight", "bias"):
            if f"{parts[0]}.{kind}" in sd:
                out[f"{fused}.{kind}"] = torch.cat([sd[f"{p}.{kind}"] for p in parts], 0)
    for k, v in sd.items():
        if any(k.startswith(p + ".") for ps in _FLUX_QKV.values() for p in ps):
            continue
        if form == "ovis" and (k.startswith("ff.net.0.proj.") or k.startswith("ff_context.net.0.proj.")):
            stream = "img_mlp" if k.startswith("ff.") else "txt_mlp"
            kind = k.rsplit(".", 1)[1]
            up, gate = v.chunk(2, 0)  # SwiGLU: hidden * silu(gate)
            out[f"{stream}.up_proj.{kind}"] = up
            out[f"{stream}.gate_proj.{kind}"] = gate
            continue
        if form == "ovis" and (k.startswith("ff.net.2.") or k.startswith("ff_context.net.2.")):
            stream = "img_mlp" if k.startswith("ff.") else "txt_mlp"
            out[f"{stream}.down_proj.{k.rsplit('.', 1)[1]}"] = v
            continue
        name = _direct(k, _FLUX_DOUBLE_DIRECT)
        if name is None:
            raise KeyError(f"unknown Flux double-block weight '{k}'")
        out[name] = v
    return out


def flux_single_block_to_original(sd: dict, form: str = "flux") -> dict:
    """One single-stream block (FluxSingleTransformerBlock, ChromaSingleTransformerBlock,
    Flux2SingleTransformerBlock, OvisImageSingleTransformerBlock) under the original block-local names."""
    out = {}
    for kind in ("weight", "bias"):
        if form == "flux2":
            if f"attn.to_qkv_mlp_proj.{kind}" in sd:
                out[f"linear1.{kind}"] = sd[f"attn.to_qkv_mlp_proj.{kind}"]
            if f"attn.to_out.{kind}" in sd:
                out[f"linear2.{kind}"] = sd[f"attn.to_out.{kind}"]
        elif f"attn.to_q.{kind}" in sd:
            out[f"linear1.{kind}"] = torch.cat([sd[f"attn.to_{p}.{kind}"] for p in "qkv"] + [sd[f"proj_mlp.{kind}"]], 0)
            out[f"linear2.{kind}"] = sd[f"proj_out.{kind}"]
    for k, v in sd.items():
        if k.startswith(("attn.to_q", "attn.to_k", "attn.to_v", "proj_mlp.", "proj_out.", "attn.to_out.")):
            continue
        if k == "attn.norm_q.weight":
            out["norm.query_norm.scale"] = v
        elif k == "attn.norm_k.weight":
            out["norm.key_norm.scale"] = v
        elif k.startswith("norm.linear."):
            out["modulation.lin." + k[len("norm.linear."):]] = v
        else:
            raise KeyError(f"unknown Flux single-block weight '{k}'")
    return out


_FLUX_TOP = {
    "x_embedder.": "img_in.",
    "context_embedder.": "txt_in.",
    "proj_out.": "final_layer.linear.",
    "time_text_embed.timestep_embedder.linear_1.": "time_in.in_layer.",
    "time_text_embed.timestep_embedder.linear_2.": "time_in.out_layer.",
    "time_text_embed.text_embedder.linear_1.": "vector_in.in_layer.",
    "time_text_embed.text_embedder.linear_2.": "vector_in.out_layer.",
    "time_text_embed.guidance_embedder.linear_1.": "guidance_in.in_layer.",
    "time_text_embed.guidance_embedder.linear_2.": "guidance_in.out_layer.",
    "timestep_embedder.linear_1.": "time_in.in_layer.",
    "timestep_embedder.linear_2.": "time_in.out_layer.",
    "time_embed.timestep_embedder.linear_1.": "time_in.in_layer.",
    "time_embed.timestep_embedder.linear_2.": "time_in.out_layer.",
    "time_guidance_embed.timestep_embedder.linear_1.": "time_in.in_layer.",
    "time_guidance_embed.timestep_embedder.linear_2.": "time_in.out_layer.",
    "time_guidance_embed.guidance_embedder.linear_1.": "guidance_in.in_layer.",
    "time_guidance_embed.guidance_embedder.linear_2.": "guidance_in.out_layer.",
    "double_stream_modulation_img.linear.": "double_stream_modulation_img.lin.",
    "double_stream_modulation_txt.linear.": "double_stream_modulation_txt.lin.",
    "single_stream_modulation.linear.": "single_stream_modulation.lin.",
    "context_embedder_norm.weight": "txt_norm.scale",
    "distilled_guidance_layer.in_proj.": "distilled_guidance_layer.in_proj.",
    "distilled_guidance_layer.out_proj.": "distilled_guidance_layer.out_proj.",
}


def flux_transformer_to_original(sd: dict, form: str = "flux", prefix: str = "model.diffusion_model.") -> dict:
    """A whole Flux-layout transformer state dict under the original single-file names."""
    out, doubles, singles = {}, {}, {}
    for k, v in sd.items():
        m = re.match(r"transformer_blocks\.(\d+)\.(.*)", k)
        if m:
            doubles.setdefault(int(m[1]), {})[m[2]] = v
            continue
        m = re.match(r"single_transformer_blocks\.(\d+)\.(.*)", k)
        if m:
            singles.setdefault(int(m[1]), {})[m[2]] = v
            continue
        m = re.match(r"distilled_guidance_layer\.layers\.(\d+)\.linear_([12])\.(.*)", k)
        if m:
            out[f"distilled_guidance_layer.layers.{m[1]}.{'in' if m[2] == '1' else 'out'}_layer.{m[3]}"] = v
            continue
        m = re.match(r"distilled_guidance_layer\.norms\.(\d+)\.weight", k)
        if m:
            out[f"distilled_guidance_layer.norms.{m[1]}.scale"] = v
            continue
        if k.startswith("norm_out.linear."):
            out["final_layer.adaLN_modulation.1." + k[len("norm_out.linear."):]] = _swap_halves(v)
            continue
        name = _direct(k, _FLUX_TOP)
        if name is None:
            raise KeyError(f"unknown Flux weight '{k}'")
        out[name] = v
    for i, b in doubles.items():
        out.update({f"double_blocks.{i}.{k}": v for k, v in flux_double_block_to_original(b, form).items()})
    for i, b in singles.items():
        out.update({f"single_blocks.{i}.{k}": v for k, v in flux_single_block_to_original(b, form).items()})
    return {prefix + k: v for k, v in out.items()}


# Flux.3 (diffusers -> original single file, prefix "model.diffusion_model."): the inverse of
# diffusers' convert_flux3_transformer_checkpoint_to_diffusers. The final layer's modulation is
# stored (shift, scale) in the original file and (scale, shift) in diffusers.
_FLUX3_TOP = {
    "timestep_embedder.linear_1.weight": "time_in.in_layer.weight",
    "timestep_embedder.linear_2.weight": "time_in.out_layer.weight",
    "target_timestep_embedder.linear_1.weight": "ref_time_in.in_layer.weight",
    "target_timestep_embedder.linear_2.weight": "ref_time_in.out_layer.weight",
    "proj_out.weight": "final_layer.image.linear.weight",
}
_FLUX3_PREFIXES = {"x_embedders.": "emb_in.", "context_embedder.": "txt_in.", "mode_blocks.": "content_mode_blocks.",
                   "single_transformer_blocks.": "single_blocks."}
_FLUX3_BLOCK = {
    "attn.to_q.weight": "q_proj.weight", "attn.to_k.weight": "k_proj.weight", "attn.to_v.weight": "v_proj.weight",
    "attn.to_out.0.weight": "attn_out.weight", "attn.norm_q.weight": "norm.query_norm.scale",
    "attn.norm_k.weight": "norm.key_norm.scale", "ff.linear_in.weight": "mlp_in.weight",
    "ff.linear_out.weight": "mlp_out.weight",
}


def flux3_transformer_to_original(sd: dict, prefix: str = "model.diffusion_model.") -> dict:
    """A Flux3Transformer2DModel state dict under the original single-file names."""
    out = {}
    for k, v in sd.items():
        if k in _FLUX3_TOP:
            out[prefix + _FLUX3_TOP[k]] = v
            continue
        if k == "norm_out.linear.weight":
            out[prefix + "final_layer.image.adaLN_modulation.1.weight"] = _swap_halves(v)
            continue
        name = k
        for old, new in _FLUX3_PREFIXES.items():
            if name.startswith(old):
                name = new + name[len(old):]
                break
        if re.match(r"(early|single)_stream_modulations\.\w+\.linear\.weight$", name):
            name = name[: -len("linear.weight")] + "lin.weight"
        for old, new in _FLUX3_BLOCK.items():
            if name.endswith("." + old):
                name = name[: -len(old)] + new
                break
        if name == k:
            raise KeyError(f"unknown Flux.3 weight '{k}'")
        out[prefix + name] = v
    return out


_Z_IMAGE_TOP = {"all_x_embedder.2-1.": "x_embedder.", "all_final_layer.2-1.": "final_layer."}
_Z_IMAGE_ATTENTION = {"to_out.0.": "out.", "norm_q.": "q_norm.", "norm_k.": "k_norm."}


def z_image_transformer_to_original(sd: dict, prefix: str = "model.diffusion_model.") -> dict:
    """A ZImageTransformer2DModel state dict under the original single-file names: the inverse of
    diffusers' convert_z_image_transformer_checkpoint_to_diffusers, q, k and v fused into one
    "attention.qkv.weight" (query rows, then key rows, then value rows)."""
    out = {}
    fused = {}
    for k, v in sd.items():
        name = k
        for old, new in _Z_IMAGE_TOP.items():
            if name.startswith(old):
                name = new + name[len(old):]
        m = re.match(r"((?:.*\.)?attention\.)(to_q|to_k|to_v)\.weight$", name)
        if m:
            fused.setdefault(m[1], {})[m[2]] = v
            continue
        for old, new in _Z_IMAGE_ATTENTION.items():
            name = re.sub(r"(^|\.)attention\." + re.escape(old), r"\1attention." + new, name)
        out[prefix + name] = v
    for head, parts in fused.items():
        if set(parts) != {"to_q", "to_k", "to_v"}:
            raise KeyError(f"Z-Image attention {head} lacks one of q, k, v")
        out[prefix + head + "qkv.weight"] = torch.cat([parts["to_q"], parts["to_k"], parts["to_v"]], 0)
    return out


# ---------------------------------------------------------------------------------------------
# Wan 2.x transformer (diffusers WanTransformer3DModel / WanVACETransformer3DModel -> the original
# Wan names): the inverse of diffusers' convert_wan_transformer_to_diffusers. The first-last-frame
# position table (condition_embedder.image_embedder.pos_embed -> img_emb.emb_pos) is not in that
# converter's table; diffusers' norm2 (the affine cross-attention norm) is the original norm3 and
# its norm3 the original norm2.

_WAN_TOP = {
    "condition_embedder.time_embedder.linear_1.": "time_embedding.0.",
    "condition_embedder.time_embedder.linear_2.": "time_embedding.2.",
    "condition_embedder.text_embedder.linear_1.": "text_embedding.0.",
    "condition_embedder.text_embedder.linear_2.": "text_embedding.2.",
    "condition_embedder.time_proj.": "time_projection.1.",
    "condition_embedder.image_embedder.norm1.": "img_emb.proj.0.",
    "condition_embedder.image_embedder.ff.net.0.proj.": "img_emb.proj.1.",
    "condition_embedder.image_embedder.ff.net.2.": "img_emb.proj.3.",
    "condition_embedder.image_embedder.norm2.": "img_emb.proj.4.",
    "proj_out.": "head.head.",
}
_WAN_WHOLE = {
    "condition_embedder.image_embedder.pos_embed": "img_emb.emb_pos",
    "scale_shift_table": "head.modulation",
}
_WAN_BLOCK = {
    "attn1.to_q.": "self_attn.q.", "attn1.to_k.": "self_attn.k.", "attn1.to_v.": "self_attn.v.",
    "attn1.to_out.0.": "self_attn.o.", "attn1.norm_q.": "self_attn.norm_q.", "attn1.norm_k.": "self_attn.norm_k.",
    "attn2.to_q.": "cross_attn.q.", "attn2.to_k.": "cross_attn.k.", "attn2.to_v.": "cross_attn.v.",
    "attn2.to_out.0.": "cross_attn.o.", "attn2.norm_q.": "cross_attn.norm_q.", "attn2.norm_k.": "cross_attn.norm_k.",
    "attn2.add_k_proj.": "cross_attn.k_img.", "attn2.add_v_proj.": "cross_attn.v_img.",
    "attn2.norm_added_k.": "cross_attn.norm_k_img.", "norm2.": "norm3.", "ffn.net.0.proj.": "ffn.0.",
    "ffn.net.2.": "ffn.2.", "proj_in.": "before_proj.", "proj_out.": "after_proj.",
}


def wan_transformer_to_original(sd: dict, prefix: str = "model.diffusion_model.") -> dict:
    """A WanTransformer3DModel or WanVACETransformer3DModel state dict under the original Wan names."""
    out = {}
    for k, v in sd.items():
        name = _WAN_WHOLE.get(k)
        if name is None and k.startswith(("patch_embedding.", "vace_patch_embedding.")):
            name = k
        if name is None:
            for old, new in _WAN_TOP.items():
                if k.startswith(old):
                    name = new + k[len(old):]
                    break
        m = re.match(r"((?:vace_)?blocks\.\d+\.)(.*)$", k)
        if name is None and m:
            rest = m[2]
            if rest == "scale_shift_table":
                name = m[1] + "modulation"
            for old, new in _WAN_BLOCK.items():
                if name is None and rest.startswith(old):
                    name = m[1] + new + rest[len(old):]
        if name is None:
            raise KeyError(f"unknown Wan weight '{k}'")
        out[prefix + name] = v
    return out


# ---- Hunyuan Video 1.5 autoencoder ------------------------------------------------------------------
# diffusers' AutoencoderKLHunyuanVideo15 -> the original Hunyuan Video 1.5 names (diffusers ships no
# converter for this class):
#   encoder.down_blocks.i.resnets.j / downsamplers.0 -> encoder.down.i.block.j / downsample
#   decoder.up_blocks.i.resnets.j / upsamplers.0     -> decoder.up.i.block.j / upsample
#   *.mid_block.resnets.j                            -> *.mid.block_(j+1)
#   *.mid_block.attentions.0.to_q/to_k/to_v          -> *.mid.attn_1.q/k/v (norm, proj_out kept)
#   conv_shortcut                                    -> nin_shortcut.conv
_HY15_ATTN = {"to_q.": "q.", "to_k.": "k.", "to_v.": "v.", "norm.": "norm.", "proj_out.": "proj_out."}


def hunyuan_video15_vae_to_original(sd: dict, prefix: str = "") -> dict:
    """An AutoencoderKLHunyuanVideo15 state dict under the original Hunyuan Video 1.5 names."""
    out = {}
    for k, v in sd.items():
        n = re.sub(r"^encoder\.down_blocks\.(\d+)\.resnets\.(\d+)\.", r"encoder.down.\1.block.\2.", k)
        n = re.sub(r"^encoder\.down_blocks\.(\d+)\.downsamplers\.0\.", r"encoder.down.\1.downsample.", n)
        n = re.sub(r"^decoder\.up_blocks\.(\d+)\.resnets\.(\d+)\.", r"decoder.up.\1.block.\2.", n)
        n = re.sub(r"^decoder\.up_blocks\.(\d+)\.upsamplers\.0\.", r"decoder.up.\1.upsample.", n)
        n = re.sub(r"\.mid_block\.resnets\.(\d+)\.", lambda m: f".mid.block_{int(m[1]) + 1}.", n)
        m = re.match(r"^(encoder|decoder)\.mid_block\.attentions\.0\.(.*)$", n)
        if m:
            for old, new in _HY15_ATTN.items():
                if m[2].startswith(old):
                    n = f"{m[1]}.mid.attn_1.{new}{m[2][len(old):]}"
                    break
            else:
                raise KeyError(f"unknown Hunyuan autoencoder weight '{k}'")
        n = n.replace(".conv_shortcut.", ".nin_shortcut.conv.")
        if "_blocks." in n or "mid_block." in n:
            raise KeyError(f"unknown Hunyuan autoencoder weight '{k}'")
        out[prefix + n] = v
    return out


# ---- Hunyuan Video 1.5 transformer ------------------------------------------------------------------
# diffusers' HunyuanVideo15Transformer3DModel -> the original Hunyuan Video 1.5 names (diffusers ships
# no converter for this class). q, k and v are fused ("img_attn_qkv", "txt_attn_qkv",
# "self_attn_qkv"); the final modulation is stored shift first (diffusers keeps scale first).
_HY15_TOP = {
    "x_embedder.proj.": "img_in.proj.",
    "image_embedder.norm_in.": "vision_in.proj.0.",
    "image_embedder.linear_1.": "vision_in.proj.1.",
    "image_embedder.linear_2.": "vision_in.proj.3.",
    "image_embedder.norm_out.": "vision_in.proj.4.",
    "context_embedder.time_text_embed.timestep_embedder.linear_1.": "txt_in.t_embedder.mlp.0.",
    "context_embedder.time_text_embed.timestep_embedder.linear_2.": "txt_in.t_embedder.mlp.2.",
    "context_embedder.time_text_embed.text_embedder.linear_1.": "txt_in.c_embedder.linear_1.",
    "context_embedder.time_text_embed.text_embedder.linear_2.": "txt_in.c_embedder.linear_2.",
    "context_embedder.proj_in.": "txt_in.input_embedder.",
    "context_embedder_2.norm.": "byt5_in.layernorm.",
    "context_embedder_2.linear_1.": "byt5_in.fc1.",
    "context_embedder_2.linear_2.": "byt5_in.fc2.",
    "context_embedder_2.linear_3.": "byt5_in.fc3.",
    "time_embed.timestep_embedder.linear_1.": "time_in.mlp.0.",
    "time_embed.timestep_embedder.linear_2.": "time_in.mlp.2.",
    "time_embed.timestep_embedder_r.linear_1.": "time_r_in.mlp.0.",
    "time_embed.timestep_embedder_r.linear_2.": "time_r_in.mlp.2.",
    "cond_type_embed.weight": "cond_type_embedding.weight",
    "proj_out.": "final_layer.linear.",
}
_HY15_REFINER = {
    "norm1.": "norm1.",
    "norm2.": "norm2.",
    "attn.to_out.0.": "self_attn_proj.",
    "ff.net.0.proj.": "mlp.fc1.",
    "ff.net.2.": "mlp.fc2.",
    "norm_out.linear.": "adaLN_modulation.1.",
}
_HY15_DOUBLE = {
    "norm1.linear.": "img_mod.linear.",
    "norm1_context.linear.": "txt_mod.linear.",
    "attn.norm_q.weight": "img_attn_q_norm.weight",
    "attn.norm_k.weight": "img_attn_k_norm.weight",
    "attn.norm_added_q.weight": "txt_attn_q_norm.weight",
    "attn.norm_added_k.weight": "txt_attn_k_norm.weight",
    "attn.to_out.0.": "img_attn_proj.",
    "attn.to_add_out.": "txt_attn_proj.",
    "ff.net.0.proj.": "img_mlp.fc1.",
    "ff.net.2.": "img_mlp.fc2.",
    "ff_context.net.0.proj.": "txt_mlp.fc1.",
    "ff_context.net.2.": "txt_mlp.fc2.",
}

def hunyuan_video15_transformer_to_original(sd: dict, prefix: str = "model.diffusion_model.") -> dict:
    """A HunyuanVideo15Transformer3DModel state dict under the original Hunyuan Video 1.5 names."""
    out = {}
    for k, v in sd.items():
        name = _direct(k, _HY15_TOP)
        if k.startswith("norm_out.linear."):
            out[prefix + "final_layer.adaLN_modulation.1." + k.rsplit(".", 1)[1]] = _swap_halves(v)
            continue
        m = re.match(r"context_embedder\.token_refiner\.refiner_blocks\.(\d+)\.(.*)$", k)
        if name is None and m:
            block, rest = f"txt_in.individual_token_refiner.blocks.{m[1]}.", m[2]
            mq = re.match(r"attn\.to_([qkv])\.(weight|bias)$", rest)
            if mq:
                if mq[1] == "q":
                    base = k[: -len(rest)]
                    out[prefix + block + "self_attn_qkv." + mq[2]] = torch.cat(
                        [sd[f"{base}attn.to_{p}.{mq[2]}"] for p in "qkv"], 0)
                continue
            name = _direct(rest, _HY15_REFINER)
            name = None if name is None else block + name
        m = re.match(r"transformer_blocks\.(\d+)\.(.*)$", k)
        if name is None and m:
            block, rest = f"double_blocks.{m[1]}.", m[2]
            mq = re.match(r"attn\.(to_|add_)([qkv])(_proj)?\.(weight|bias)$", rest)
            if mq and (mq[1] == "to_") == (mq[3] is None):
                if mq[2] == "q":
                    base = k[: -len(rest)]
                    fused = "img_attn_qkv" if mq[1] == "to_" else "txt_attn_qkv"
                    tail = "" if mq[1] == "to_" else "_proj"
                    out[prefix + block + fused + "." + mq[4]] = torch.cat(
                        [sd[f"{base}attn.{mq[1]}{p}{tail}.{mq[4]}"] for p in "qkv"], 0)
                continue
            name = _direct(rest, _HY15_DOUBLE)
            name = None if name is None else block + name
        if name is None:
            raise KeyError(f"unknown Hunyuan Video 1.5 transformer weight '{k}'")
        out[prefix + name] = v
    return out


def ltx2_video_vae_to_original(sd: dict, prefix: str = "vae.", encoder_blocks: int = 4, decoder_blocks: int = 3) -> dict:
    """An AutoencoderKLLTX2Video state dict under the original LTX-2 single-file names: the flat
    encoder.down_blocks.N (residual stacks at even N, down-samplers at odd N, the middle block last)
    and decoder.up_blocks.N (the middle block first, then up-sampler and residual stack in turn),
    res_blocks, last_scale_shift_table / last_time_embedder and per_channel_statistics."""
    out = {}
    for k, v in sd.items():
        n = re.sub(r"^encoder\.down_blocks\.(\d+)\.resnets\.", lambda m: f"encoder.down_blocks.{2 * int(m[1])}.resnets.", k)
        n = re.sub(r"^encoder\.down_blocks\.(\d+)\.downsamplers\.0\.",
                   lambda m: f"encoder.down_blocks.{2 * int(m[1]) + 1}.", n)
        n = n.replace("encoder.mid_block.", f"encoder.down_blocks.{2 * encoder_blocks}.")
        n = n.replace("decoder.mid_block.", "decoder.up_blocks.MID.")
        n = re.sub(r"^decoder\.up_blocks\.(\d+)\.upsamplers\.0\.", lambda m: f"decoder.up_blocks.{2 * int(m[1]) + 1}.", n)
        n = re.sub(r"^decoder\.up_blocks\.(\d+)\.(resnets|time_embedder)\.",
                   lambda m: f"decoder.up_blocks.{2 * int(m[1]) + 2}.{m[2]}.", n)
        n = n.replace("decoder.up_blocks.MID.", "decoder.up_blocks.0.")
        n = n.replace(".resnets.", ".res_blocks.")
        n = re.sub(r"^decoder\.scale_shift_table$", "decoder.last_scale_shift_table", n)
        n = n.replace("decoder.time_embedder.", "decoder.last_time_embedder.")
        n = n.replace("latents_mean", "per_channel_statistics.mean-of-means")
        n = n.replace("latents_std", "per_channel_statistics.std-of-means")
        if "mid_block" in n or "samplers" in n or "conv_in.conv1" in n:
            raise KeyError(f"unknown LTX-2 autoencoder weight '{k}'")
        out[prefix + n] = v
    return out


# ---------------------------------------------------------------------------------------------
# PixArt transformer (diffusers PixArtTransformer2DModel -> the original PixArt names, alpha and
# Sigma): q/k/v of the self-attention fused into "attn.qkv", k/v of the cross-attention into
# "cross_attn.kv_linear" (rows stacked in that order); the micro-condition embedders of PixArt-alpha
# (adaln_single.emb.resolution_embedder / aspect_ratio_embedder) become csize_embedder / ar_embedder.

_PIXART_TOP = {
    "pos_embed.proj.": "x_embedder.proj.",
    "adaln_single.emb.timestep_embedder.linear_1.": "t_embedder.mlp.0.",
    "adaln_single.emb.timestep_embedder.linear_2.": "t_embedder.mlp.2.",
    "adaln_single.emb.resolution_embedder.linear_1.": "csize_embedder.mlp.0.",
    "adaln_single.emb.resolution_embedder.linear_2.": "csize_embedder.mlp.2.",
    "adaln_single.emb.aspect_ratio_embedder.linear_1.": "ar_embedder.mlp.0.",
    "adaln_single.emb.aspect_ratio_embedder.linear_2.": "ar_embedder.mlp.2.",
    "adaln_single.linear.": "t_block.1.",
    "caption_projection.linear_1.": "y_embedder.y_proj.fc1.",
    "caption_projection.linear_2.": "y_embedder.y_proj.fc2.",
    "proj_out.": "final_layer.linear.",
    "scale_shift_table": "final_layer.scale_shift_table",
}
_PIXART_BLOCK = {"attn1.to_out.0.": "attn.proj.", "attn2.to_q.": "cross_attn.q_linear.",
                 "attn2.to_out.0.": "cross_attn.proj.", "ff.net.0.proj.": "mlp.fc1.", "ff.net.2.": "mlp.fc2.",
                 "scale_shift_table": "scale_shift_table"}
_PIXART_FUSED = {"attn1.to_": ("attn.qkv.", "qkv"), "attn2.to_": ("cross_attn.kv_linear.", "kv")}


def pixart_original_name(k: str):
    """A PixArtTransformer2DModel name -> (original name, piece index along the rows, or None)."""
    for old, new in _PIXART_TOP.items():
        if k.startswith(old):
            return new + k[len(old):], None
    _, i, rest = k.split(".", 2)
    head = f"blocks.{i}."
    for old, new in _PIXART_BLOCK.items():
        if rest.startswith(old):
            return head + new + rest[len(old):], None
    for old, (new, pieces) in _PIXART_FUSED.items():
        if rest.startswith(old) and rest[len(old)] in pieces:
            return head + new + rest[len(old) + 2:], pieces.index(rest[len(old)])
    raise KeyError(k)


def pixart_transformer_to_original(sd: dict, prefix: str = "") -> dict:
    """A PixArtTransformer2DModel state dict under the original single-file names (published PixArt
    files carry no module prefix)."""
    out, pieces = {}, {}
    for k, v in sd.items():
        name, piece = pixart_original_name(k)
        if piece is None:
            out[prefix + name] = v
        else:
            pieces.setdefault(name, {})[piece] = v
    for name, parts in pieces.items():
        out[prefix + name] = torch.cat([parts[i] for i in sorted(parts)], 0)
    return out


def pixart_transformer_from_original(orig: dict, template: dict, prefix: str = "") -> dict:
    """The inverse of pixart_transformer_to_original over the names and shapes of `template` (a
    PixArtTransformer2DModel state dict)."""
    sd = {}
    for k, v in template.items():
        name, piece = pixart_original_name(k)
        rows = v.shape[0]
        sd[k] = orig[prefix + name] if piece is None else orig[prefix + name][piece * rows:(piece + 1) * rows]
    return sd


# ---------------------------------------------------------------------------------------------
# LTX-2 audio-video transformer (diffusers LTX2VideoTransformer3DModel -> the LTX-2 single file):
# the inverse of diffusers' convert_ltx2_transformer_to_diffusers, plus the names that converter
# does not know: the prompt AdaLN singles (diffusers' prompt_adaln / audio_prompt_adaln) and the
# text connectors, which diffusers keeps in LTX2TextConnectors (video_connector / audio_connector
# there, video_embeddings_connector / audio_embeddings_connector with transformer_1d_blocks in the
# single file).

_LTX2_TOP = [
    ("proj_in.", "patchify_proj."),
    ("audio_proj_in.", "audio_patchify_proj."),
    ("time_embed.", "adaln_single."),
    ("audio_time_embed.", "audio_adaln_single."),
    ("av_cross_attn_video_scale_shift.", "av_ca_video_scale_shift_adaln_single."),
    ("av_cross_attn_video_a2v_gate.", "av_ca_a2v_gate_adaln_single."),
    ("av_cross_attn_audio_scale_shift.", "av_ca_audio_scale_shift_adaln_single."),
    ("av_cross_attn_audio_v2a_gate.", "av_ca_v2a_gate_adaln_single."),
    ("prompt_adaln.", "prompt_adaln_single."),
    ("audio_prompt_adaln.", "audio_prompt_adaln_single."),
]
_LTX2_BLOCK = {
    "video_a2v_cross_attn_scale_shift_table": "scale_shift_table_a2v_ca_video",
    "audio_a2v_cross_attn_scale_shift_table": "scale_shift_table_a2v_ca_audio",
    ".norm_q.": ".q_norm.",
    ".norm_k.": ".k_norm.",
}
# The names diffusers' converter leaves as they are, so they take no part in the round trip.
LTX2_UNCONVERTED = ("prompt_adaln_single.", "audio_prompt_adaln_single.")


def ltx2_transformer_original_name(k: str) -> str:
    for old, new in _LTX2_TOP:
        if k.startswith(old):
            return new + k[len(old):]
    if k.startswith("transformer_blocks."):
        for old, new in _LTX2_BLOCK.items():
            k = k.replace(old, new)
        return k
    if k.split(".")[0] in ("scale_shift_table", "audio_scale_shift_table", "proj_out", "audio_proj_out",
                           "keyframes_abs_pos_embedding", "caption_projection", "audio_caption_projection"):
        return k
    raise KeyError(f"unknown LTX-2 transformer weight '{k}'")


def ltx2_transformer_to_original(sd: dict, prefix: str = "model.diffusion_model.") -> dict:
    """An LTX2VideoTransformer3DModel state dict under the LTX-2 single-file names."""
    return {prefix + ltx2_transformer_original_name(k): v for k, v in sd.items()}


def ltx2_connector_to_original(sd: dict, stream: str, prefix: str = "model.diffusion_model.") -> dict:
    """An LTX2ConnectorTransformer1d state dict (LTX2TextConnectors' video_connector or
    audio_connector) under the single file's <stream>_embeddings_connector names."""
    out = {}
    for k, v in sd.items():
        n = k.replace("transformer_blocks.", "transformer_1d_blocks.")
        n = n.replace(".norm_q.", ".q_norm.").replace(".norm_k.", ".k_norm.")
        out[f"{prefix}{stream}_embeddings_connector.{n}"] = v
    return out


# ---------------------------------------------------------------------------------------------
# MiniMax-H3 video autoencoder (diffusers AutoencoderKLMiniMaxH3 -> the released names; diffusers
# ships no converter for this class):
#   encoder.down_blocks.i.resnets.j          -> encoder.down.i.block.j (conv_shortcut: nin_shortcut)
#   encoder.down_blocks.i.downsamplers.0.conv -> encoder.down.i.downsample.conv
#   decoder.proj_in                           -> decoder.x_embedder
#   decoder.register_tokens [1, R, D]         -> decoder.register_tokens [R, D]
#   ...attn.to_q / to_k / to_v                -> ...attn.to_qkv, each head's q, k and v rows together
#                                                ([h0: q k v, h1: q k v, ...])
#   ...attn.to_out.0                          -> ...attn.to_out
#   ...ff.net.0.proj [value; gate]            -> ...ff.w1 [gate; value] (SiLU of the first half)
#   ...ff.net.2                               -> ...ff.w2
# The released file also holds decoder.mask_token [D], which the network never reads and diffusers
# does not have (pass it in `mask_token`; the inverse drops it).
_MINIMAX_VAE_RENAMES = [
    (r"^encoder\.down_blocks\.(\d+)\.resnets\.(\d+)\.", r"encoder.down.\1.block.\2."),
    (r"^encoder\.down_blocks\.(\d+)\.downsamplers\.0\.", r"encoder.down.\1.downsample."),
    (r"\.conv_shortcut\.", ".nin_shortcut."),
    (r"^decoder\.proj_in\.", "decoder.x_embedder."),
    (r"\.attn\.to_out\.0\.", ".attn.to_out."),
    (r"\.ff\.net\.0\.proj\.", ".ff.w1."),
    (r"\.ff\.net\.2\.", ".ff.w2."),
]


def _swap_rows(v):
    a, b = v.chunk(2, 0)
    return torch.cat([b, a], 0)


def minimax_h3_video_vae_to_original(sd: dict, heads: int, mask_token=None, prefix: str = "") -> dict:
    """An AutoencoderKLMiniMaxH3 state dict under the released MiniMax-H3 autoencoder names."""
    out, qkv = {}, {}
    for k, v in sd.items():
        m = re.match(r"^(decoder\.transformer_blocks\.\d+\.attn)\.to_([qkv])\.(weight|bias)$", k)
        if m:
            qkv.setdefault((m[1], m[3]), {})[m[2]] = v
            continue
        n = k
        for old, new in _MINIMAX_VAE_RENAMES:
            n = re.sub(old, new, n)
        if n.endswith(".ff.w1.weight") or n.endswith(".ff.w1.bias"):
            v = _swap_rows(v)
        if n == "decoder.register_tokens":
            v = v.reshape(v.shape[-2], v.shape[-1])
        if "_blocks." in n.replace("transformer_blocks.", "") or "samplers" in n or ".net." in n:
            raise KeyError(f"unknown MiniMax-H3 autoencoder weight '{k}'")
        out[prefix + n] = v
    for (attn, kind), parts in qkv.items():
        stacked = torch.stack([parts[p].reshape(heads, -1, *parts[p].shape[1:]) for p in "qkv"], 1)
        out[f"{prefix}{attn}.to_qkv.{kind}"] = stacked.reshape(-1, *parts["q"].shape[1:])
    if mask_token is not None:
        out[prefix + "decoder.mask_token"] = mask_token
    return out


def minimax_h3_video_vae_from_original(orig: dict, heads: int, prefix: str = "") -> dict:
    """The inverse of minimax_h3_video_vae_to_original (decoder.mask_token dropped)."""
    sd = {}
    back = [(r"^encoder\.down\.(\d+)\.block\.(\d+)\.", r"encoder.down_blocks.\1.resnets.\2."),
            (r"^encoder\.down\.(\d+)\.downsample\.", r"encoder.down_blocks.\1.downsamplers.0."),
            (r"\.nin_shortcut\.", ".conv_shortcut."), (r"^decoder\.x_embedder\.", "decoder.proj_in."),
            (r"\.attn\.to_out\.", ".attn.to_out.0."), (r"\.ff\.w1\.", ".ff.net.0.proj."),
            (r"\.ff\.w2\.", ".ff.net.2.")]
    for k, v in orig.items():
        n = k[len(prefix):]
        if n == "decoder.mask_token":
            continue
        m = re.match(r"^(decoder\.transformer_blocks\.\d+\.attn)\.to_qkv\.(weight|bias)$", n)
        if m:
            parts = v.reshape(heads, 3, -1, *v.shape[1:])
            for i, p in enumerate("qkv"):
                sd[f"{m[1]}.to_{p}.{m[2]}"] = parts[:, i].reshape(-1, *v.shape[1:]).contiguous()
            continue
        for old, new in back:
            n = re.sub(old, new, n)
        if n.endswith(".ff.net.0.proj.weight") or n.endswith(".ff.net.0.proj.bias"):
            v = _swap_rows(v)
        if n == "decoder.register_tokens":
            v = v.reshape(1, *v.shape)
        sd[n] = v
    return sd


# ---- MiniMax-H3 transformer ----------------------------------------------------------------------
# diffusers' MiniMaxH3Transformer3DModel -> the published single file: q, k and v stacked [q; k; v]
# in "qkv_proj", the SwiGLU input with the gate half first in "mlp.fc1" (diffusers keeps the value
# half first). The inverse of diffusers' convert_minimax_h3_transformer_checkpoint_to_diffusers with
# qkv_layout="stacked"; "rope.inv_freq" is added by the caller.
_MINIMAX_H3_NAMES = [
    ("time_embedder.linear_1.", "time_embedder.proj_in."),
    ("time_embedder.linear_2.", "time_embedder.proj_out."),
    ("audio_proj_in.", "audio_patch_proj."),
    ("audio_proj_out.", "final_layer.audio_out."),
    ("proj_in.", "video_patch_proj."),
    ("context_embedder.", "condition_proj."),
    ("norm_out.norm.", "final_layer.norm."),
    ("norm_out.linear.", "final_layer.adaln_proj.linear."),
    ("proj_out.", "final_layer.video_out."),
]
_MINIMAX_H3_FRAGMENTS = [
    (".attn.norm_q.", ".attn.q_norm."),
    (".attn.norm_k.", ".attn.k_norm."),
    (".attn.to_out.0.", ".attn.out_proj."),
    (".ff.net.0.proj.", ".mlp.fc1."),
    (".ff.net.2.", ".mlp.fc2."),
]


def minimax_h3_transformer_original_name(k: str) -> str:
    if k.startswith("transformer_blocks."):
        k = "blocks." + k[len("transformer_blocks."):]
    elif k.startswith("token_refiner.refiner_blocks."):
        k = "token_refiner.blocks." + k[len("token_refiner.refiner_blocks."):]
    else:
        for a, b in _MINIMAX_H3_NAMES:
            if k.startswith(a):
                k = b + k[len(a):]
                break
    for a, b in _MINIMAX_H3_FRAGMENTS:
        k = k.replace(a, b)
    return k


def minimax_h3_transformer_to_original(sd: dict, prefix: str = "") -> dict:
    out = {}
    for k, v in sd.items():
        if ".attn.to_k." in k or ".attn.to_v." in k:
            continue
        if ".attn.to_q." in k:
            base = k.replace(".attn.to_q.", ".attn.")
            stacked = torch.cat([v, sd[k.replace("to_q", "to_k")], sd[k.replace("to_q", "to_v")]], dim=0)
            out[prefix + minimax_h3_transformer_original_name(base).replace(".attn.weight", ".attn.qkv_proj.weight")] = stacked
            continue
        name = minimax_h3_transformer_original_name(k)
        if name.endswith(".mlp.fc1.weight"):
            value, gate = v.chunk(2, dim=0)
            v = torch.cat([gate, value], dim=0)
        out[prefix + name] = v
    return out
