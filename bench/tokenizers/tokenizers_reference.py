#!/usr/bin/env python3
"""The peers' side of bench_tokenizers: the same 10,000-word prompt through the Python tokenizers.

Needs .deps/vocab (scripts/setup_vocab.sh) and, for each peer, its package: transformers and
tokenizers (CLIP from the built-in merges; Qwen3 and Gemma 3 tokenizer.json), sentencepiece (T5) and
mistral-common (Mistral). Prints milliseconds per encode (best of 5) and the token count.
"""

import json
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPS = os.environ.get("TAVRIN_DEPS_DIR", os.path.join(ROOT, ".deps"))
VOCAB = os.path.join(DEPS, "vocab")
SRC = os.path.join(DEPS, "vocab-src")

WORDS = ["a", "photo", "of", "(masterpiece:1.2)", "cat", "sitting", "on", "the", "windowsill,", "golden",
         "hour", "light", "2024", "ultra-detailed", "猫", "東京タワー", "café", "[lowres]", "don't", "🐱"]


def long_prompt():
    parts = []
    for i in range(10000):
        w = WORDS[i % 20]
        if i % 7 == 6:
            w += ","
        if i % 23 == 22:
            w += "."
        parts.append(w)
    return " ".join(parts)


def timed(name, fn, prompt):
    best = None
    for _ in range(5):
        t0 = time.perf_counter()
        ids = fn(prompt)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    print("%-22s %9.2f ms  %6d tokens" % (name, best * 1000, len(ids)))


def main():
    prompt = long_prompt()
    sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
    from tokenizers import Tokenizer

    with tempfile.TemporaryDirectory() as tmp:
        import make_tokenizer_fixtures as fx

        _, clip_json = fx.clip_reference(tmp)
        clip = Tokenizer.from_file(clip_json)
        timed("clip (tokenizers)", lambda p: clip.encode(p, add_special_tokens=False).ids, prompt)
    for name, file in (("qwen3 (tokenizers)", "qwen3/tokenizer.json"), ("gemma3 (tokenizers)", "gemma3/tokenizer.json")):
        tok = Tokenizer.from_file(os.path.join(VOCAB, file))
        timed(name, lambda p, t=tok: t.encode(p, add_special_tokens=False).ids, prompt)
    try:
        from mistral_common.tokens.tokenizers.tekken import Tekkenizer

        tek = Tekkenizer.from_file(os.path.join(SRC, "mistral.json"))
        timed("mistral (mistral-common)", lambda p: tek.encode(p, bos=False, eos=False), prompt)
    except ImportError:
        print("mistral-common not installed")
    import sentencepiece as spm

    sp = spm.SentencePieceProcessor(model_file=os.path.join(SRC, "t5.model"))
    timed("t5 (sentencepiece)", sp.encode, prompt)


if __name__ == "__main__":
    main()
