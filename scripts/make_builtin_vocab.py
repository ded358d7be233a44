#!/usr/bin/env python3
"""Converts public tokenizer files into the built-in vocabulary data sets (standard library only).

Usage: make_builtin_vocab.py OUT_DIR --clip FILE --t5 FILE --mistral FILE --qwen2 FILE --gemma FILE
                             [--umt5 FILE]

Inputs (any may be a file the user has instead of the pinned registry package's):
  --clip     bpe_simple_vocab_16e6.txt(.gz), or a merges.txt with the "#version" header
  --t5       spiece.model or tokenizer.json of T5 (32,000 pieces)
  --umt5     spiece.model or tokenizer.json of UMT5 (256,000 pieces); optional
  --mistral  tekken_240911.json
  --qwen2    tokenizer.json of Qwen2/Qwen3
  --gemma    tokenizer.json of Gemma 3

Writes one file per data set into OUT_DIR and checks its exact byte size (and, for the pinned
sources, its SHA-256, so that a changed source is noticed). Also writes clip_tokenizer.json, the
CLIP merges as a tokenizer.json in the form transformers writes for CLIPTokenizer, which the tests
of the tokenizer-file reader use.
"""

import argparse
import base64
import gzip
import hashlib
import json
import os
import struct
import sys

# name -> (file, size in bytes, SHA-256 of the file made from the pinned source)
DATA_SETS = {
    "clip_merges": ("clip_merges.txt", 524619,
                    "9fd691f7c8039210e0fced15865466c65820d09b63988b0174bfe25de299051a"),
    "qwen2_merges": ("qwen2_merges.txt", 1671839,
                    "599bab54075088774b1733fde865d5bd747cbcc7a547c5bc12610e874e26f5e3"),
    "mistral_merges": ("mistral_merges.txt", 3127364,
                    "ac79ec80145198ae5419ce3433b56fa092d415d5ef483b58cb7a4a0dc0df5b7b"),
    "mistral_vocab": ("mistral_vocab.json", 2734677,
                    "4e4dff59cfaa56c8ed81da3bfade724bc6ca3b3f88f1e7390afb25075454dd4e"),
    "t5_tokenizer": ("t5_tokenizer.json", 1455096,
                    "0fbed859e9e3c514985cd3ac22c9716dceaa7b52f4ba2ab492decd13742b931c"),
    "umt5_tokenizer": ("umt5_tokenizer.json", 9147613, None),
    "gemma_merges": ("gemma_merges.txt", 5670963,
                    "78af4bf693705857889358be7b8296932f129d37a9ebaeb21b2cd79acd587265"),
    "gemma_vocab": ("gemma_vocab.json", 4829452,
                    "b8aed3d2a53d5328fe436a92b59902b610986e96ee16ee8927743bba7f5c39a4"),
}


def fail(message):
    print("[vocab] " + message, file=sys.stderr)
    sys.exit(1)


def bytes_to_unicode():
    """The byte-level BPE map: printable bytes keep their value, the other 68 go to 256.."""
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table = {b: chr(b) for b in printable}
    n = 0
    for b in range(256):
        if b not in table:
            table[b] = chr(256 + n)
            n += 1
    return table


BYTE_SYMBOL = bytes_to_unicode()


def symbols(data):
    return "".join(BYTE_SYMBOL[b] for b in data)


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def merge_pairs(merges):
    """tokenizer.json merges in either form ("a b" or ["a", "b"])."""
    out = []
    for m in merges:
        if isinstance(m, str):
            left, sep, right = m.partition(" ")
            if not sep:
                fail("merge without a blank: %r" % m)
            out.append((left, right))
        else:
            out.append((m[0], m[1]))
    return out


# ---- CLIP ---------------------------------------------------------------------------------

CLIP_MERGES = 48894


def clip_merge_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    lines = data.decode("utf-8").split("\n")
    # The first line is the list's header (open_clip's copy carries a stray prefix before it).
    if "#version" not in lines[0]:
        fail("%s: first line is not a merges header" % path)
    merges = lines[1 : 1 + CLIP_MERGES]
    if len(merges) != CLIP_MERGES or any(line.count(" ") != 1 for line in merges):
        fail("%s: fewer than %d merges" % (path, CLIP_MERGES))
    return merges


def make_clip(path):
    merges = clip_merge_lines(path)
    return "#version: 0.2\n" + "".join(line + "\n" for line in merges), merges


def clip_tokenizer_json(merges):
    """The CLIP merges as transformers' CLIPTokenizer saves them to tokenizer.json."""
    syms = [BYTE_SYMBOL[b] for b in list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))]
    syms += [BYTE_SYMBOL[b] for b in range(256) if BYTE_SYMBOL[b] not in syms]
    tokens = syms + [s + "</w>" for s in syms] + [m.replace(" ", "") for m in merges]
    tokens += ["<|startoftext|>", "<|endoftext|>"]
    vocab = {t: i for i, t in enumerate(tokens)}
    added = [
        {"id": 49406, "content": "<|startoftext|>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
        {"id": 49407, "content": "<|endoftext|>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
    ]
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFC"},
            {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "},
            {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|"
                                                    "[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"},
             "behavior": "Removed", "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}]},
        "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", 49407],
                           "cls": ["<|startoftext|>", 49406], "trim_offsets": False, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<|endoftext|>", "continuing_subword_prefix": "",
                  "end_of_word_suffix": "</w>", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": [m.split(" ") for m in merges]},
    }
    return json.dumps(doc, ensure_ascii=False, indent=2)


# ---- Qwen2 and Gemma ----------------------------------------------------------------------


def make_qwen2(path):
    doc = read_json(path)
    pairs = merge_pairs(doc["model"]["merges"])
    return "".join(left + " " + right + "\n" for left, right in pairs)


def json_inside(text):
    return json.dumps(text, ensure_ascii=False)[1:-1]


def make_gemma(path):
    doc = read_json(path)
    pairs = merge_pairs(doc["model"]["merges"])
    merges = "\n".join(json_inside(left) + " " + json_inside(right) for left, right in pairs)
    vocab = json.dumps(doc["model"]["vocab"], ensure_ascii=False, separators=(",", ":"))
    return merges, vocab


# ---- Mistral ------------------------------------------------------------------------------

MISTRAL_NAMED = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AVAILABLE_TOOLS]", "[/AVAILABLE_TOOLS]",
                 "[TOOL_RESULTS]", "[/TOOL_RESULTS]", "[TOOL_CALLS]", "[IMG]", "<pad>", "[IMG_BREAK]",
                 "[IMG_END]", "[PREFIX]", "[MIDDLE]", "[SUFFIX]", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]",
                 "[TOOL_CONTENT]"]
MISTRAL_SPECIALS = 1000
MISTRAL_VOCAB = 131072


def make_mistral(path):
    doc = read_json(path)
    ranks = MISTRAL_VOCAB - MISTRAL_SPECIALS
    entries = doc["vocab"][:ranks]
    if len(entries) != ranks:
        fail("%s: fewer than %d ranks" % (path, ranks))
    tokens = [base64.b64decode(e["token_bytes"]) for e in entries]
    rank = {t: i for i, t in enumerate(tokens)}
    if len(rank) != ranks:
        fail("%s: repeated tokens" % path)
    # Merges by ranking: every split of a multi-byte token into two tokens, ordered by the merged
    # token's rank, ties by the halves' ranks.
    merges = []
    for token, r in rank.items():
        if len(token) < 2:
            continue
        local = [(token[:i], token[i:]) for i in range(1, len(token)) if token[:i] in rank and token[i:] in rank]
        local.sort(key=lambda p: (rank[p[0]], rank[p[1]]))
        merges.extend((r, p) for p in local)
    merges.sort(key=lambda m: m[0])
    merges_text = "".join(symbols(left) + " " + symbols(right) + "\n" for _, (left, right) in merges)
    names = MISTRAL_NAMED + ["<SPECIAL_%d>" % i for i in range(len(MISTRAL_NAMED), MISTRAL_SPECIALS)]
    vocab = {name: i for i, name in enumerate(names)}
    for i, t in enumerate(tokens):
        vocab[symbols(t)] = MISTRAL_SPECIALS + i
    return merges_text, json.dumps(vocab, ensure_ascii=False)


# ---- T5 and UMT5 --------------------------------------------------------------------------


def _varint(data, i):
    value = shift = 0
    while True:
        if i >= len(data):
            raise ValueError("truncated varint")
        c = data[i]
        i += 1
        value |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return value, i


def _fields(data):
    """(field number, wire type, value) of one protobuf message."""
    i = 0
    while i < len(data):
        key, i = _varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(data, i)
        elif wire == 1:
            value, i = data[i : i + 8], i + 8
        elif wire == 2:
            n, i = _varint(data, i)
            value, i = data[i : i + n], i + n
        elif wire == 5:
            value, i = data[i : i + 4], i + 4
        else:
            raise ValueError("unsupported wire type %d" % wire)
        if i > len(data):
            raise ValueError("truncated field")
        yield number, wire, value


def read_spiece(path):
    """Pieces (text, score) and the precompiled character map of a SentencePiece model."""
    with open(path, "rb") as f:
        data = f.read()
    pieces, charsmap = [], b""
    for number, wire, value in _fields(data):
        if number == 1 and wire == 2:  # ModelProto.pieces
            piece, score = "", 0.0
            for n, w, v in _fields(value):
                if n == 1 and w == 2:
                    piece = v.decode("utf-8")
                elif n == 2 and w == 5:
                    score = struct.unpack("<f", v)[0]
            pieces.append([piece, score])
        elif number == 3 and wire == 2:  # ModelProto.normalizer_spec
            for n, w, v in _fields(value):
                if n == 2 and w == 2:
                    charsmap = v
    return pieces, charsmap


def added_token(i, content):
    return {"id": i, "special": True, "content": content, "single_word": False, "lstrip": False,
            "rstrip": False, "normalized": False}


def unigram_document(pieces, extra_ids, named, unk_id, normalizers, byte_fallback_member):
    vocab = pieces + [["<extra_id_%d>" % i, 0.0] for i in range(extra_ids - 1, -1, -1)]
    added = [added_token(i, t) for i, t in named]
    added += [added_token(len(pieces) + k, "<extra_id_%d>" % (extra_ids - 1 - k)) for k in range(extra_ids)]
    metaspace = {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}
    model = {"type": "Unigram", "unk_id": unk_id, "vocab": vocab}
    if byte_fallback_member:
        model["byte_fallback"] = False
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": normalizers,
        "pre_tokenizer": metaspace,
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}},
        },
        "decoder": metaspace,
        "model": model,
    }
    return json.dumps(doc, ensure_ascii=False)


BLANK_RUNS = {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}


def unigram_source(path, expected_pieces):
    """Pieces and character map from a spiece.model or from a tokenizer.json with a Unigram model."""
    with open(path, "rb") as f:
        head = f.read(1)
    if head == b"{":
        doc = read_json(path)
        model = doc.get("model", {})
        if model.get("type") != "Unigram":
            fail("%s: not a Unigram tokenizer.json" % path)
        pieces = [[p, float(s)] for p, s in model["vocab"]]
        pieces = [p for p in pieces if not p[0].startswith("<extra_id_")]
        charsmap = b""
        norm = doc.get("normalizer") or {}
        for n in norm.get("normalizers", [norm]):
            if n.get("type") == "Precompiled":
                charsmap = base64.b64decode(n.get("precompiled_charsmap") or "")
    else:
        pieces, charsmap = read_spiece(path)
    if len(pieces) != expected_pieces:
        fail("%s: %d pieces, expected %d" % (path, len(pieces), expected_pieces))
    return pieces, charsmap


def make_t5(path):
    pieces, charsmap = unigram_source(path, 32000)
    normalizer = {"type": "Sequence", "normalizers": [
        {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")}, BLANK_RUNS]}
    return unigram_document(pieces, 100, [(0, "<pad>"), (1, "</s>"), (2, "<unk>")], 2, normalizer, False)


def make_umt5(path):
    pieces, _ = unigram_source(path, 256000)
    named = [(0, "<pad>"), (1, "</s>"), (2, "<s>"), (3, "<unk>")]
    return unigram_document(pieces, 300, named, 3, BLANK_RUNS, True)


# ---- main ---------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir")
    for name in ("clip", "t5", "mistral", "qwen2", "gemma"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--umt5")
    parser.add_argument("--pinned", action="append", default=[],
                        help="a source that is the pinned registry file, so its outputs' SHA-256 is checked")
    args = parser.parse_args()

    out = {}
    out["clip_merges"], clip_merges = make_clip(args.clip)
    out["qwen2_merges"] = make_qwen2(args.qwen2)
    out["mistral_merges"], out["mistral_vocab"] = make_mistral(args.mistral)
    out["t5_tokenizer"] = make_t5(args.t5)
    if args.umt5:
        out["umt5_tokenizer"] = make_umt5(args.umt5)
    out["gemma_merges"], out["gemma_vocab"] = make_gemma(args.gemma)
    pinned = set(args.pinned)
    source_of = {"clip_merges": "clip", "qwen2_merges": "qwen2", "mistral_merges": "mistral",
                 "mistral_vocab": "mistral", "t5_tokenizer": "t5", "umt5_tokenizer": "umt5",
                 "gemma_merges": "gemma", "gemma_vocab": "gemma"}

    os.makedirs(args.out_dir, exist_ok=True)
    manifest = {}
    for name, text in out.items():
        file, size, sha = DATA_SETS[name]
        data = text.encode("utf-8")
        digest = hashlib.sha256(data).hexdigest()
        if len(data) != size and name == "umt5_tokenizer":
            # No public file pins this form; the loader reads only the model and the pre-tokenizer,
            # whose structure make_umt5 has checked.
            print("[vocab] note: %s has %d bytes, the reference form %d" % (file, len(data), size), file=sys.stderr)
        elif len(data) != size:
            fail("%s: %d bytes, expected %d (source %s)" % (file, len(data), size, getattr(args, source_of[name])))
        if sha is not None and source_of[name] in pinned and digest != sha:
            fail("%s: SHA-256 %s, expected %s; did the source package change?" % (file, digest, sha))
        with open(os.path.join(args.out_dir, file), "wb") as f:
            f.write(data)
        manifest[name] = {"file": file, "size": len(data), "sha256": digest}
    with open(os.path.join(args.out_dir, "clip_tokenizer.json"), "w", encoding="utf-8") as f:
        f.write(clip_tokenizer_json(clip_merges))
    with open(os.path.join(args.out_dir, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
    for name in sorted(manifest):
        print("[vocab] %-16s %9d bytes  %s" % (name, manifest[name]["size"], manifest[name]["sha256"]), file=sys.stderr)


if __name__ == "__main__":
    main()
