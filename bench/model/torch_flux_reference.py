#!/usr/bin/env python3
"""The work of bench_flux in PyTorch at the published width (3072, 24 heads of 128) over 4096 image
and 512 text tokens with random weights and Flux's rotary table, in one dtype per process (float32
or bfloat16), at a given thread count: "blocks" is diffusers' FluxTransformerBlock followed by
FluxSingleTransformerBlock, "step" one call of FluxTransformer2DModel(num_layers=2,
num_single_layers=4) timed block by block and extrapolated to 19/38 blocks, "flux3" one call of
Flux3Transformer2DModel(num_layers=1, num_single_layers=4) (context 20480, 4096 image tokens of 128
channels) timed block by block and extrapolated to 5/28 blocks, "radiance" Chroma Radiance's pixel head at patch 16 over a 1024 x 1024
image (token width 3072, pixel width 64, MLP ratio 4, 4 blocks, 8 frequencies) built from the torch
modules of the test fixtures (tools/fixtures/make_diffusion_fixtures.py; there is no published one),
timed stage by stage. Prints the best time and the process's peak resident size.

  python bench/model/torch_flux_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 3)]
                                             [blocks|step|chroma_step|flux3|radiance (default blocks)]
"""
import os
import resource
import sys
import time

import torch
from diffusers import ChromaTransformer2DModel, FluxTransformer2DModel
from diffusers.models.transformers.transformer_flux import (FluxPosEmbed, FluxSingleTransformerBlock,
                                                             FluxTransformerBlock)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402
from torch_weights import fill_uniform_fan_in  # noqa: E402

DIM, HEADS, HEAD_DIM, L_IMG, L_TXT, GRID = 3072, 24, 128, 4096, 512, 64


def make_step_model(dtype, chroma=False):
    """FluxTransformer2DModel (or ChromaTransformer2DModel with the published approximator) cut to
    2 double and 4 single blocks at the published width, random weights (uniform with fan-in
    scaling), allocated directly in `dtype`."""
    with torch.device("meta"):
        if chroma:
            model = ChromaTransformer2DModel(num_layers=2, num_single_layers=4).to(dtype)
        else:
            model = FluxTransformer2DModel(num_layers=2, num_single_layers=4, guidance_embeds=True).to(dtype)
    return fill_uniform_fan_in(model.to_empty(device="cpu").eval())


def run_step(threads, dtype, repeats, chroma=False):
    """One denoising call of the cut network over a 128 x 128 latent (4096 tokens) and 512 text
    tokens, timed block by block; the call extrapolated to 19 double and 38 single blocks. Chroma:
    the approximator's rows as the blocks' modulation and the text mask (64 tokens visible)."""
    model = make_step_model(dtype, chroma)
    x = torch.randn(1, L_IMG, 64, dtype=dtype)
    ctx = torch.randn(1, L_TXT, 4096, dtype=dtype)
    pooled = torch.randn(1, 768, dtype=dtype)
    t, g = torch.tensor([500.0], dtype=dtype), torch.tensor([3500.0], dtype=dtype)
    ids = torch.zeros(L_TXT + L_IMG, 3)
    ids[L_TXT:, 1] = torch.arange(GRID).repeat_interleave(GRID).float()
    ids[L_TXT:, 2] = torch.arange(GRID).repeat(GRID).float()
    clock = time.perf_counter

    mask = torch.cat([torch.arange(L_TXT) < 64, torch.ones(L_IMG, dtype=torch.bool)])[None]

    def chroma_step():
        times = {"prelude": 0.0, "double": [], "single": [], "final": 0.0}
        s = clock()
        rows = model.distilled_guidance_layer(model.time_text_embed(t))
        hidden, enc = model.x_embedder(x), model.context_embedder(ctx)
        rot = model.pos_embed(ids)
        times["prelude"] = clock() - s
        n_single, n_double = len(model.single_transformer_blocks), len(model.transformer_blocks)
        for i, block in enumerate(model.transformer_blocks):
            s = clock()
            a, b = 3 * n_single + 6 * i, 3 * n_single + 6 * n_double + 6 * i
            temb = torch.cat((rows[:, a:a + 6], rows[:, b:b + 6]), dim=1)
            enc, hidden = block(hidden_states=hidden, encoder_hidden_states=enc, temb=temb, image_rotary_emb=rot,
                                attention_mask=mask)
            times["double"].append(clock() - s)
        hidden = torch.cat([enc, hidden], dim=1)
        for i, block in enumerate(model.single_transformer_blocks):
            s = clock()
            hidden = block(hidden_states=hidden, temb=rows[:, 3 * i:3 * i + 3], image_rotary_emb=rot,
                           attention_mask=mask)
            times["single"].append(clock() - s)
        s = clock()
        model.proj_out(model.norm_out(hidden[:, L_TXT:], rows[:, -2:]))
        times["final"] = clock() - s
        return times

    def step():
        if chroma:
            return chroma_step()
        times = {"prelude": 0.0, "double": [], "single": [], "final": 0.0}
        s = clock()
        temb = model.time_text_embed(t, g, pooled)
        hidden, enc = model.x_embedder(x), model.context_embedder(ctx)
        rot = model.pos_embed(ids)
        times["prelude"] = clock() - s
        for block in model.transformer_blocks:
            s = clock()
            enc, hidden = block(hidden_states=hidden, encoder_hidden_states=enc, temb=temb, image_rotary_emb=rot)
            times["double"].append(clock() - s)
        for block in model.single_transformer_blocks:
            s = clock()
            enc, hidden = block(hidden_states=hidden, encoder_hidden_states=enc, temb=temb, image_rotary_emb=rot)
            times["single"].append(clock() - s)
        s = clock()
        model.proj_out(model.norm_out(hidden, temb))
        times["final"] = clock() - s
        return times

    best = None
    with torch.inference_mode():
        step()  # warm-up
        for _ in range(repeats):
            times = step()
            total = times["prelude"] + sum(times["double"]) + sum(times["single"]) + times["final"]
            if best is None or total < best[0]:
                best = (total, times)
    total, times = best
    d, s = sum(times["double"]) / 2, sum(times["single"]) / 4
    full = times["prelude"] + times["final"] + 19 * d + 38 * s
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    name = "ChromaTransformer2DModel" if chroma else "FluxTransformer2DModel"
    print(f"torch {torch.__version__} {name}(num_layers=2, num_single_layers=4), 4096 + 512 tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over {repeats}; "
          f"double {d * 1000:.0f} ms, single {s * 1000:.0f} ms, prelude {times['prelude'] * 1000:.0f} ms, "
          f"final {times['final'] * 1000:.0f} ms; a 19/38 step extrapolated: {full:.1f} s; "
          f"peak resident {peak:.0f} MiB")


def run_flux3(threads, dtype, repeats):
    """One call of Flux3Transformer2DModel(num_layers=1, num_single_layers=4) at the published width
    (3072, 24 heads, context 20480) over a 64 x 64 latent of 128 channels (4096 tokens) and 512 text
    tokens, timed block by block (the forward spelled out as diffusers writes it); the call
    extrapolated to 5 mode blocks per segment and 28 single blocks."""
    import torch.nn.functional as F
    from diffusers import Flux3Transformer2DModel

    with torch.device("meta"):
        model = Flux3Transformer2DModel(num_layers=1, num_single_layers=4).to(dtype)
    model = model.to_empty(device="cpu").eval()
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.ndim >= 2:
                a = (3.0 / p[0].numel()) ** 0.5
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * a)
            else:
                p.fill_(1.0)
        for name, m in model.named_modules():  # diffusers keeps the QK norms in float32
            if name.endswith("norm_q") or name.endswith("norm_k"):
                m.float()
    x = torch.randn(1, L_IMG, 128, dtype=dtype)
    ctx = torch.randn(1, L_TXT, 20480, dtype=dtype)
    t = torch.tensor([0.5], dtype=dtype)
    img_ids = torch.zeros(L_IMG, 4)
    img_ids[:, 1] = torch.arange(GRID).repeat_interleave(GRID).float() * 0.5
    img_ids[:, 2] = torch.arange(GRID).repeat(GRID).float() * 0.5
    txt_ids = torch.zeros(L_TXT, 4)
    txt_ids[:, 3] = torch.arange(L_TXT).float()
    clock = time.perf_counter

    def step():
        times = {"mode": 0.0, "single": [], "prelude": 0.0, "final": 0.0}
        s = clock()
        temb = model.timestep_embedder(model.time_proj(t * 1000).to(dtype))[:, None, :]
        zero = model.timestep_embedder(model.time_proj(torch.zeros(1, dtype=dtype)).to(dtype))[:, None, :]
        zact, iact = F.silu(zero).expand(1, L_TXT, -1), F.silu(temb.expand(1, L_IMG, -1))
        txt_early, txt_single = model.early_stream_modulations["txt"](zact), model.single_stream_modulations["txt"](zact)
        img_early, img_single = model.early_stream_modulations["image"](iact), model.single_stream_modulations["image"](iact)
        enc, hidden = model.context_embedder(ctx), model.x_embedders["image"](x)
        txt_rot, img_rot = model.pos_embed(txt_ids), model.pos_embed(img_ids)
        rot = (torch.cat([txt_rot[0], img_rot[0]]), torch.cat([txt_rot[1], img_rot[1]]))
        times["prelude"] = clock() - s
        s = clock()
        enc = model.txt_mode_blocks[0](enc, txt_early, txt_rot)
        hidden = model.mode_blocks["image"][0](hidden, img_early, img_rot)
        times["mode"] = clock() - s
        for block in model.single_transformer_blocks:
            s = clock()
            enc, hidden = block(hidden_states=hidden, encoder_hidden_states=enc, temb_mod=img_single,
                                temb_mod_context=txt_single, image_rotary_emb=rot)
            times["single"].append(clock() - s)
        s = clock()
        model.proj_out(model.norm_out(hidden, temb.expand(1, L_IMG, -1)))
        times["final"] = clock() - s
        return times

    best = None
    with torch.inference_mode():
        step()  # warm-up
        for _ in range(repeats):
            times = step()
            total = times["prelude"] + times["mode"] + sum(times["single"]) + times["final"]
            if best is None or total < best[0]:
                best = (total, times)
    total, times = best
    s = sum(times["single"]) / 4
    full = times["prelude"] + times["final"] + 5 * times["mode"] + 28 * s
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} Flux3Transformer2DModel(num_layers=1, num_single_layers=4), 4096 + 512 tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over {repeats}; "
          f"image + text mode blocks {times['mode'] * 1000:.0f} ms, single {s * 1000:.0f} ms, "
          f"prelude {times['prelude'] * 1000:.0f} ms, final {times['final'] * 1000:.0f} ms; "
          f"a 5/28 step extrapolated: {full:.1f} s; peak resident {peak:.0f} MiB")


def run_radiance(threads, dtype, repeats):
    """The pixel head after the trunk: the 1024 x 1024 image cut into 4096 patches of 16 x 16, the
    embedder over pixels and position codes, 4 blocks whose per-token weights come from the token
    states, the RMS norm and 3 x 3 convolution over the whole image."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fixtures"))
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "models"))
    import make_diffusion_fixtures as fx

    torch.set_num_threads(threads)  # the fixture script pins one thread when imported
    P, N, R, DEPTH, FREQS, SIDE = 16, 64, 4, 4, 8, 1024
    side = SIDE // P
    T = side * side
    with torch.device("meta"):
        head = torch.nn.ModuleDict({
            "embedder": fx.NerfEmbedder(3, N, FREQS),
            "blocks": torch.nn.ModuleList([fx.NerfGLUBlock(DIM, N, R) for _ in range(DEPTH)]),
            "final": fx.NerfFinalLayerConv(N, 3),
        }).to(dtype)
    head = head.to_empty(device="cpu").eval()
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for name, p in head.named_parameters():
            if p.ndim >= 2:
                a = (3.0 / p[0].numel()) ** 0.5
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * a)
            elif name.endswith("scale"):
                p.fill_(1.0)
            else:
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * 0.05)
    x = torch.randn(1, 3, SIDE, SIDE, dtype=dtype)
    states = torch.randn(T, DIM, dtype=dtype)
    dct = torch.from_numpy(fx.nerf_dct(P, FREQS)).to(dtype)
    clock = time.perf_counter

    def step():
        times = {"embedder": 0.0, "blocks": [], "final": 0.0}
        s = clock()
        pix = x.view(3, side, P, side, P).permute(1, 3, 2, 4, 0).reshape(T, P * P, 3)
        f = head["embedder"](pix, dct)
        times["embedder"] = clock() - s
        for blk in head["blocks"]:
            s = clock()
            f = blk(f, states)
            times["blocks"].append(clock() - s)
        s = clock()
        img = f.view(side, side, P, P, N).permute(4, 0, 2, 1, 3).reshape(1, N, SIDE, SIDE)
        head["final"](img)
        times["final"] = clock() - s
        return times

    best = None
    with torch.inference_mode():
        step()  # warm-up
        for _ in range(repeats):
            times = step()
            total = times["embedder"] + sum(times["blocks"]) + times["final"]
            if best is None or total < best[0]:
                best = (total, times)
    total, times = best
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} Radiance pixel head (fixture modules), patch 16, 1024 x 1024, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best {total * 1000:.0f} ms over {repeats}; "
          f"embedder {times['embedder'] * 1000:.0f} ms, block {sum(times['blocks']) / DEPTH * 1000:.0f} ms, "
          f"final {times['final'] * 1000:.0f} ms; peak resident {peak:.0f} MiB")


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    torch.set_num_threads(threads)
    if len(sys.argv) > 4 and sys.argv[4] in ("step", "chroma_step"):
        run_step(threads, dtype, repeats, sys.argv[4] == "chroma_step")
        return
    if len(sys.argv) > 4 and sys.argv[4] == "flux3":
        run_flux3(threads, dtype, repeats)
        return
    if len(sys.argv) > 4 and sys.argv[4] == "radiance":
        run_radiance(threads, dtype, repeats)
        return
    torch.manual_seed(0)
    double = FluxTransformerBlock(DIM, HEADS, HEAD_DIM).eval().to(dtype)
    single = FluxSingleTransformerBlock(DIM, HEADS, HEAD_DIM).eval().to(dtype)
    img = torch.randn(1, L_IMG, DIM, dtype=dtype)
    txt = torch.randn(1, L_TXT, DIM, dtype=dtype)
    temb = torch.randn(1, DIM, dtype=dtype)
    ids = torch.zeros(L_TXT + L_IMG, 3)
    ids[L_TXT:, 1] = torch.arange(GRID).repeat_interleave(GRID).float()
    ids[L_TXT:, 2] = torch.arange(GRID).repeat(GRID).float()
    rope = FluxPosEmbed(10000, [16, 56, 56])(ids)

    def step():
        t, i = double(img, txt, temb, rope)
        single(i, t, temb, rope)

    with torch.inference_mode():
        ms = best_ms(step, repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} FluxTransformerBlock + FluxSingleTransformerBlock, 4096 + 512 tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best {ms:.0f} ms over {repeats}, "
          f"peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
