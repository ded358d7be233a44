#!/usr/bin/env python3
"""Times the work of bench_text_encoders' LLMEncode in PyTorch on the CPU: a 256-token prompt
through transformers' Qwen2.5-VL text model at the 7B width (3584, MLP 18944, 28/4 heads), cut to
4 layers, token table of 4096 rows, random weights, in F32 and BF16 (the F32 model holds about
3.8 GB). --small uses the benchmark's small shape (width 512, 2 layers, 64 tokens).

--conditioner times the peer of bench_text_encoders' LLMConditioner instead: diffusers'
QwenImagePipeline.encode_prompt (template, tokenization, the encoder's final output, the cut of 34
template tokens) on the same truncated encoder in F32, the prompt grown word by word to a
256-token encoder input with the Qwen tokenizer.json of scripts/setup_vocab.sh. The token table
keeps 4096 rows here (ids are taken modulo 4096 before the lookup, which costs the same at any
table height), so the peak resident size printed is about 2 GiB below what a full F32 table needs.

--edit times the peer of bench_text_encoders' LLMConditionerEdit: diffusers'
QwenImageEditPlusPipeline.encode_prompt with one reference on Qwen2_5_VLForConditionalGeneration
in F32: the Qwen2.5-VL-7B vision tower at full size and the text model above, handed the 384x384
image the pipeline makes of a 1024x1024 reference (the processor takes it to 392x392, the size the
conditioner's recipe gives the tower). The vision
tower alone is timed on the processor's pixel values. The token table keeps 4096 rows (ids modulo
its height; the image tokens are found on the ids themselves).

Run: python3 bench/model/torch_llm_reference.py [threads] [repeats] [--small] [--conditioner|--edit]
(default 4, 10)
"""

import os
import resource
import subprocess
import sys

import torch
from transformers.models.qwen2_5_vl.configuration_qwen2_5_vl import Qwen2_5_VLTextConfig
from transformers.models.qwen2_5_vl.modeling_qwen2_5_vl import Qwen2_5_VLTextModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402


@torch.inference_mode()
def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    small = "--small" in sys.argv
    threads = int(args[0]) if len(args) > 0 else 4
    repeats = int(args[1]) if len(args) > 1 else 10
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    if small:
        shape = dict(hidden_size=512, intermediate_size=1024, num_attention_heads=4, num_key_value_heads=2,
                     num_hidden_layers=2, vocab_size=1024)
        tokens = 64
    else:
        shape = dict(hidden_size=3584, intermediate_size=18944, num_attention_heads=28, num_key_value_heads=4,
                     num_hidden_layers=4, vocab_size=4096)
        tokens = 256
    config = Qwen2_5_VLTextConfig(**shape, max_position_embeddings=128000, rope_parameters={
        "rope_type": "default", "rope_theta": 1e6, "mrope_section": [16, 24, 24]})
    ids = (torch.arange(tokens) * 37 + 11) % shape["vocab_size"]
    ids = ids[None, :]
    import transformers
    print(f"torch {torch.__version__}, transformers {transformers.__version__}, CPU, threads {threads}, "
          f"{'small' if small else 'Qwen2.5-7B x 4 layers'}, {tokens} tokens")
    if "--conditioner" in sys.argv:
        conditioner(config, tokens, repeats)
        return
    if "--edit" in sys.argv:
        edit(shape, small, repeats)
        return
    for name, dtype in (("f32", torch.float32), ("bf16", torch.bfloat16)):
        model = Qwen2_5_VLTextModel(config).to(dtype).eval()
        ms = best_ms(lambda: model(input_ids=ids), repeats)
        print(f"LLMEncode {name}: best {ms:.2f} ms")
        del model


class ModuloTable(torch.nn.Module):
    """The encoder behind a table of fewer rows than the tokenizer's ids: ids modulo its height."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    @property
    def dtype(self):
        return self.model.dtype

    def forward(self, input_ids, attention_mask=None, output_hidden_states=False):
        return self.model(input_ids=input_ids % self.model.config.vocab_size, attention_mask=attention_mask,
                          output_hidden_states=output_hidden_states)


def conditioner(config, tokens, repeats):
    import diffusers
    from transformers import AutoTokenizer

    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    vocab = subprocess.check_output(["bash", os.path.join(root, "scripts", "setup_vocab.sh")], text=True).strip()
    tok = AutoTokenizer.from_pretrained(os.path.join(vocab, "qwen3"))
    model = Qwen2_5_VLTextModel(config).eval()
    pipe = diffusers.QwenImagePipeline(scheduler=None, vae=None, text_encoder=ModuloTable(model), tokenizer=tok,
                                       transformer=None)
    words = [" a", " red", " cat", " sits", " on", " the", " blue", " mat", " under", " warm", " light", ","]
    prompt, i = "A", 0
    while len(tok(pipe.prompt_template_encode.format(prompt)).input_ids) < tokens:
        prompt += words[i % len(words)]
        i += 1
    n = len(tok(pipe.prompt_template_encode.format(prompt)).input_ids)
    device = torch.device("cpu")
    text = pipe.prompt_template_encode.format(prompt)
    tokenize_ms = best_ms(lambda: tok([text], max_length=1024 + 34, padding=True, truncation=True,
                                      return_tensors="pt"), repeats)
    total_ms = best_ms(lambda: pipe.encode_prompt(prompt, device=device), repeats)
    embeds, _ = pipe.encode_prompt(prompt, device=device)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"LLMConditioner f32 (QwenImagePipeline.encode_prompt): {n} tokens, output {tuple(embeds.shape)}, "
          f"best {total_ms:.2f} ms (tokenization {tokenize_ms:.2f} ms), peak RSS {rss:.0f} MiB")


class ModuloEmbedding(torch.nn.Embedding):
    def forward(self, ids):
        return super().forward(ids % self.num_embeddings)


def edit(shape, small, repeats):
    import diffusers
    import numpy as np
    from PIL import Image
    from transformers import AutoTokenizer, Qwen2VLImageProcessor, Qwen2VLProcessor, Qwen2VLVideoProcessor
    from transformers.models.qwen2_5_vl.configuration_qwen2_5_vl import Qwen2_5_VLConfig
    from transformers.models.qwen2_5_vl.modeling_qwen2_5_vl import Qwen2_5_VLForConditionalGeneration

    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    vocab = subprocess.check_output(["bash", os.path.join(root, "scripts", "setup_vocab.sh")], text=True).strip()
    tok = AutoTokenizer.from_pretrained(os.path.join(vocab, "qwen3"))
    text = dict(shape, vocab_size=152064, max_position_embeddings=128000,
                rope_parameters={"rope_type": "default", "rope_theta": 1e6, "mrope_section": [16, 24, 24]})
    vision = dict(depth=2 if small else 32, hidden_size=128 if small else 1280, intermediate_size=256 if small else 3420,
                  num_heads=16, in_channels=3, patch_size=14, spatial_merge_size=2, temporal_patch_size=2,
                  window_size=112, out_hidden_size=shape["hidden_size"], fullatt_block_indexes=[7, 15, 23, 31],
                  hidden_act="silu")
    config = Qwen2_5_VLConfig(text_config=dict(text, vocab_size=4096), vision_config=vision, image_token_id=151655,
                              video_token_id=151656, vision_start_token_id=151652, vision_end_token_id=151653)
    model = Qwen2_5_VLForConditionalGeneration(config).eval()
    table = ModuloEmbedding(4096, shape["hidden_size"])
    table.weight = model.model.language_model.embed_tokens.weight
    model.model.language_model.embed_tokens = table
    processor = Qwen2VLProcessor(image_processor=Qwen2VLImageProcessor(patch_size=14, merge_size=2,
                                                                       temporal_patch_size=2),
                                 tokenizer=tok, video_processor=Qwen2VLVideoProcessor())
    pipe = diffusers.QwenImageEditPlusPipeline(scheduler=None, vae=None, text_encoder=model, tokenizer=tok,
                                               processor=processor, transformer=None)
    # The image QwenImageEditPlusPipeline.__call__ hands encode_prompt for a 1024x1024 reference (an
    # area of 384x384); its processor takes it to 392x392 as the engine's recipe does.
    pixels = (np.arange(384 * 384 * 3).reshape(384, 384, 3) * 7919 % 1024 * 255 // 1023).astype(np.uint8)
    image = [Image.fromarray(pixels, "RGB")]
    prompt = "Replace the sky with a warm sunset and keep the lighthouse, the rocks and the waves as they are"
    device = torch.device("cpu")
    inputs = processor.image_processor(images=image, return_tensors="pt")
    vision_ms = best_ms(lambda: model.model.get_image_features(inputs.pixel_values, inputs.image_grid_thw), repeats)
    total_ms = best_ms(lambda: pipe.encode_prompt(prompt, image=image, device=device), repeats)
    embeds, _ = pipe.encode_prompt(prompt, image=image, device=device)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"LLMConditionerEdit f32 (QwenImageEditPlusPipeline.encode_prompt, 384x384 reference): output "
          f"{tuple(embeds.shape)}, best {total_ms:.2f} ms (vision tower {vision_ms:.2f} ms, the rest "
          f"{total_ms - vision_ms:.2f} ms), peak RSS {rss:.0f} MiB")


if __name__ == "__main__":
    main()
