#!/usr/bin/env python3
"""One naming for the network families, as a pure mechanical rename over the tracked files.

- a family's configuration probe is probe_<family>_config (was detect_..._config,
  detect_..._params, probe_..._params), its check check_<family>_config, its record <Family>Config
  (was <Family>Params);
- a family's namespace is tavrin::<family> in snake case (was WAN, Qwen, LTXV, Lens, ...).

Rewrites code and docs in place by whole words; names already in the new form are left alone, so a
second run changes nothing. Re-run it after merging a branch written against the old names.
Usage: tools/refactor/rename_family_names.py [repository root]
"""
import os
import re
import subprocess
import sys

# Records whose name ends in Params for a network family's configuration (the other *Params records
# are per-call or per-part inputs and keep their names).
RECORDS = ["AnimaParams", "BooguImageParams", "HiDreamO1Params", "HunyuanVideoParams", "Krea2Params", "LLMParams",
           "LLaDAImageParams", "LensParams", "MingImageParams", "MingImageTEParams", "QwenImage21Params",
           "QwenImageParams", "T5Params", "WanParams", "ZImageParams"]

NAMESPACES = {
    "AnimateDiff": "animatediff", "Anima": "anima", "Boogu": "boogu", "ErnieImage": "ernie_image", "Flux": "flux",
    "Hunyuan": "hunyuan", "IPAdapter": "ip_adapter", "Iris": "iris", "LLM": "llm", "LLaDAImage": "llada_image",
    "LLaDAImageTE": "llada_image_te", "LTXV": "ltxv", "LTXVAE": "ltx_vae", "LTXVUpsampler": "ltxv_upsampler",
    "Lens": "lens", "LingBotVideo": "lingbot_video", "MMDiTBlocks": "mmdit", "MOSSImage": "moss_image",
    "MageFlow": "mage_flow", "MageVAE": "mage_vae", "MingImage": "ming_image", "MingImageTE": "ming_image_te",
    "PhotoMaker": "photomaker_id_encoder", "Pid": "pid", "PixArt": "pixart", "Qwen": "qwen",
    "RoutedExperts": "routed_experts", "Rope": "rope", "SefiImage": "sefi_image", "WAN": "wan", "ZImage": "z_image",
    "Flux3": "flux3", "HiDreamO1": "hidream_o1", "Ideogram4": "ideogram4", "Krea2": "krea2", "MiniMaxH3": "minimax_h3",
    "MiniMaxH3VAE": "minimax_h3_vae", "MiniT2I": "minit2i", "SenseNovaU1": "sensenova_u1", "Wav2Vec2": "wav2vec2",
    "ZImageL2P": "z_image_l2p",
}

# Namespaces holding a class of their own name.
SAME_NAME_CLASSES = {"Flux", "LLM"}

TOPS = ("src/", "include/", "tests/", "bench/", "fuzz/", "examples/", "docs/", "tools/")
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".md", ".py", ".txt", ".cmake")


def word_map():
    names = {old: old[: -len("Params")] + "Config" for old in RECORDS}
    return names


FUNC = re.compile(r"\b(?:detect|probe)_([a-z0-9_]+?)_(?:params|config)\b")
DETECT_CONFIG = re.compile(r"\bdetect_config\b")
CHECK = re.compile(r"\bcheck_([a-z0-9_]+?)_params\b")
# check_<x>_params of the families whose records are renamed (check_vision_params stays: a part).
CHECKED = {"anima", "boogu_image", "hidream_o1", "hunyuan_video", "krea2", "lens", "llada_image", "wan",
           "z_image_l2p", "z_image"}


def rename(text):
    text = FUNC.sub(lambda m: f"probe_{m.group(1)}_config", text)
    text = DETECT_CONFIG.sub("probe_config", text)
    text = CHECK.sub(lambda m: f"check_{m.group(1)}_config" if m.group(1) in CHECKED else m.group(0), text)
    for old, new in word_map().items():
        text = re.sub(rf"\b{old}\b", new, text)
    for old, new in NAMESPACES.items():
        text = qualify(text, old, new)
        text = re.sub(rf"^namespace {old} \{{", f"namespace tavrin::{new} {{", text, flags=re.M)
        text = re.sub(rf"// namespace {old}$", f"// namespace tavrin::{new}", text, flags=re.M)
        text = re.sub(rf"\busing namespace {old};", f"using namespace tavrin::{new};", text)
    return text


def qualify(text, old, new):
    """`Old::` -> `tavrin::new::`; inside the namespace of a class of the same name (Flux::Flux,
    LLM::LLM) `Old::` names the class and stays."""
    pattern = re.compile(rf"(?<![\w:]){old}::")
    if old not in SAME_NAME_CLASSES:
        return pattern.sub(f"tavrin::{new}::", text)
    out, at = [], 0
    region = rf"^namespace (?:{old}|tavrin::{new}) \{{\n.*?^\}}  // namespace (?:{old}|tavrin::{new})$"
    for m in re.finditer(region, text, flags=re.M | re.S):
        out.append(pattern.sub(f"tavrin::{new}::", text[at:m.start()]))
        out.append(m.group(0))
        at = m.end()
    out.append(pattern.sub(f"tavrin::{new}::", text[at:]))
    return "".join(out)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    me = os.path.relpath(os.path.abspath(__file__), root)
    files = subprocess.run(["git", "-C", root, "ls-files"], check=True, capture_output=True, text=True).stdout.split()
    changed = []
    for rel in files:
        if rel == me or not rel.startswith(TOPS) and rel != "README.md" or not rel.endswith(SUFFIXES):
            continue
        path = os.path.join(root, rel)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            old = f.read()
        new = rename(old)
        if new != old:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new)
            changed.append(rel)
    code = [os.path.join(root, r) for r in changed if r.endswith((".h", ".hpp", ".c", ".cc", ".cpp", ".inc"))]
    if code:
        subprocess.run(["clang-format", "-i"] + code, check=True)
    for rel in changed:
        print(rel)


if __name__ == "__main__":
    main()
