"""Deterministic random weights that any language can regenerate bit for bit.

Every random model of tools/models draws its weights from this file, keyed by the name a tensor is
stored under in the file users download (the single-file name with its module prefix, for example
"model.diffusion_model.input_blocks.0.0.weight"; for files that only exist in the diffusers or
transformers layout, the name in that file). Nothing depends on torch's initialisers, so the same
seed gives the same bytes with any torch version, and a C++ test can rebuild a model from its
manifest (below) without committing megabytes of weights.

Element i (0-based, row-major over the stored shape) of a tensor named N under seed S:

    key   = fnv1a64(utf8(N)) XOR (S * 0x9E3779B97F4A7C15 mod 2^64)
    z     = key + (i + 1) * 0x9E3779B97F4A7C15                       (mod 2^64)
    z     = (z XOR (z >> 30)) * 0xBF58476D1CE4E5B9                   (mod 2^64)
    z     = (z XOR (z >> 27)) * 0x94D049BB133111EB                   (mod 2^64)
    z     = z XOR (z >> 31)                                          (splitmix64)
    u     = z >> 40                                                  (24 bits)
    v     = (u - 2^23) * 2^-23                                       (float32, exact, in [-1, 1))
    value = float32(c + double(v) * double(a))                       (one rounding)

fnv1a64 starts at 0xCBF29CE484222325 and multiplies by 0x100000001B3 after XOR-ing each byte.
a (a float32) and c (a float, or one float per element for small 1-D tensors) come from the scale
rules of `init_rule` and are written into the manifest, so a reader never needs the rules. The value
is then stored in the file's type (F16 and BF16 round to nearest even). A manifest entry with
"same_as" repeats another tensor (tied weights stored twice); one with "data" lists its values.

Scale rules (uniform in [c - a, c + a)):
  - biases (".bias", "_bias"): a = 0.05, c = 0
  - 1-D ".weight" (norm scales): a = 0.1, c = 1
  - embedding tables and learned position or query tensors (token, position, shared, relative
    attention bias, SD3 pos_embed, class embedding, resampler latents, textual-inversion vectors):
    a = 1
  - other tensors of rank >= 2: a = sqrt(3 / fan_in), fan_in = product of all dimensions but the
    first (the OpenCLIP text projection, stored [in, out], uses its first dimension); this keeps
    activations near unit variance through the random network
  - anything else: a = 1
"""

import json
import math

import numpy as np

GOLDEN = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1
MANIFEST_FORMAT = "tavrin-random-weights-1"

EMBEDDING_SUFFIXES = (
    "token_embedding.weight",
    "position_embedding.weight",
    "positional_embedding",
    "shared.weight",
    "embed_tokens.weight",
    "relative_attention_bias.weight",
    "pos_embed",
    "class_embedding",
    "latents",
    "emb_params",
    "clip_l",
    "clip_g",
)


def fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & MASK
    return h


def stream_key(name: str, seed: int) -> int:
    return fnv1a64(name.encode("utf-8")) ^ ((seed * GOLDEN) & MASK)


def uniform(name: str, seed: int, count: int, chunk: int = 1 << 24) -> np.ndarray:
    """The float32 values v in [-1, 1) of elements 0 .. count-1 of the named stream."""
    key = np.uint64(stream_key(name, seed))
    out = np.empty(count, dtype=np.float32)
    g = np.uint64(GOLDEN)
    with np.errstate(over="ignore"):
        for start in range(0, count, chunk):
            n = min(chunk, count - start)
            z = np.arange(start + 1, start + n + 1, dtype=np.uint64) * g + key
            z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
            z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
            z = z ^ (z >> np.uint64(31))
            u = (z >> np.uint64(40)).astype(np.int64) - (1 << 23)
            out[start:start + n] = u.astype(np.float32) * np.float32(2.0 ** -23)
    return out


def init_rule(name: str, shape) -> tuple:
    """(a, c) for a tensor stored under `name` with torch shape `shape`."""
    shape = tuple(int(s) for s in shape)
    if name.endswith(".bias") or name.endswith("_bias"):
        return 0.05, 0.0
    if any(name.endswith(s) for s in EMBEDDING_SUFFIXES):
        return 1.0, 0.0
    if len(shape) == 1 and name.endswith("weight"):
        return 0.1, 1.0
    if len(shape) >= 2:
        if name.endswith("model.text_projection"):
            fan_in = shape[0]
        else:
            fan_in = int(np.prod(shape[1:]))
        return math.sqrt(3.0 / max(fan_in, 1)), 0.0
    return 1.0, 0.0


def generate(name: str, shape, seed: int, a: float, c=0.0) -> np.ndarray:
    """The float32 tensor of the given shape; c is a float or one float per element."""
    count = int(np.prod(shape)) if len(shape) else 1
    v = uniform(name, seed, count).astype(np.float64)
    a64 = float(np.float32(a))
    offset = np.asarray(c, dtype=np.float64)
    return (offset + v * a64).astype(np.float32).reshape(shape)


class Plan:
    """The ordered list of tensors of one file: generated ones (name, shape, a, c) and fixed ones
    (explicit values, e.g. a noise-schedule table or position ids)."""

    def __init__(self, seed: int):
        self.seed = seed
        self.entries = []  # dicts: name, shape, a, c | values

    def add_random(self, name, shape, a=None, c=None):
        rule_a, rule_c = init_rule(name, shape)
        a = rule_a if a is None else a
        c = rule_c if c is None else c
        self.entries.append({"name": name, "shape": [int(s) for s in shape], "a": float(np.float32(a)), "c": c})

    def add_alias(self, name, of):
        """A tensor stored twice (tied weights): `name` holds exactly the values of `of`."""
        src = next(e for e in self.entries if e["name"] == of)
        self.entries = [e for e in self.entries if e["name"] != name]
        self.entries.append({"name": name, "shape": src["shape"], "same_as": of})

    def add_fixed(self, name, values: np.ndarray):
        self.entries.append({"name": name, "shape": list(values.shape), "values": values})

    def set_offset(self, name, c):
        for e in self.entries:
            if e["name"] == name:
                e["c"] = c
                return
        raise KeyError(name)

    def set_scale(self, name, a):
        """Draw `name` uniformly in [c - a, c + a) in place of its rule's scale."""
        for e in self.entries:
            if e["name"] == name:
                e["a"] = float(np.float32(a))
                return
        raise KeyError(name)

    def apply_gains(self, gains):
        """Draws every tensor whose name contains a part of `gains` ({part: (factor, offset or
        None)}) with its rule's scale times the part's factor (and the part's offset, where it
        names one)."""
        for e in self.entries:
            for part, (factor, offset) in gains.items():
                if part in e["name"]:
                    e["a"] = float(np.float32(e["a"] * factor))
                    if offset is not None:
                        e["c"] = offset

    def names(self):
        return [e["name"] for e in self.entries]

    def materialise(self, entry) -> np.ndarray:
        if "same_as" in entry:
            return self.materialise(next(e for e in self.entries if e["name"] == entry["same_as"]))
        if "values" in entry:
            return entry["values"]
        return generate(entry["name"], entry["shape"], self.seed, entry["a"], entry["c"])

    def manifest(self, dtype_name: str) -> dict:
        tensors = []
        for e in sorted(self.entries, key=lambda e: e["name"]):
            if "values" in e:
                v = e["values"]
                tensors.append({"name": e["name"], "dtype": _st_dtype(v.dtype, dtype_name), "shape": e["shape"],
                                "data": v.reshape(-1).tolist()})
            elif "same_as" in e:
                tensors.append({"name": e["name"], "dtype": dtype_name, "shape": e["shape"], "same_as": e["same_as"]})
            else:
                c = e["c"]
                tensors.append({"name": e["name"], "dtype": dtype_name, "shape": e["shape"], "a": e["a"],
                                "c": list(map(float, c)) if isinstance(c, (list, tuple, np.ndarray)) else float(c)})
        return {"format": MANIFEST_FORMAT, "seed": self.seed, "tensors": tensors}


# safetensors dtype names and their numpy/torch conversions
_NP_OF = {"F32": np.float32, "F64": np.float64, "I64": np.int64, "I32": np.int32}


def _st_dtype(np_dtype, float_name):
    if np_dtype == np.int64:
        return "I64"
    if np_dtype == np.int32:
        return "I32"
    return "F32" if np_dtype == np.float32 else float_name


def to_bytes(values: np.ndarray, dtype_name: str) -> bytes:
    if dtype_name == "F32":
        return np.ascontiguousarray(values, dtype="<f4").tobytes()
    if dtype_name == "F16":
        return np.ascontiguousarray(values.astype(np.float32).astype("<f2")).tobytes()
    if dtype_name == "BF16":
        import torch  # round to nearest even as torch does

        t = torch.from_numpy(np.ascontiguousarray(values, dtype=np.float32)).to(torch.bfloat16)
        return t.view(torch.int16).numpy().astype("<i2").tobytes()
    if dtype_name in ("I64", "I32"):
        return np.ascontiguousarray(values, dtype=_NP_OF[dtype_name]).astype("<" + np.dtype(_NP_OF[dtype_name]).str[1:]).tobytes()
    raise ValueError(f"unsupported dtype {dtype_name}")


DTYPE_SIZE = {"F32": 4, "F16": 2, "BF16": 2, "I64": 8, "I32": 4}


def write_safetensors(path: str, plan: Plan, dtype_name: str, metadata=None) -> int:
    """Writes the plan as one safetensors file, generating one tensor at a time (so a multi-GB file
    never sits in memory). Tensors are stored in name order. Returns the file size."""
    entries = sorted(plan.entries, key=lambda e: e["name"])
    header = {}
    offset = 0
    kinds = []
    for e in entries:
        kind = _st_dtype(e["values"].dtype, dtype_name) if "values" in e else dtype_name
        n = int(np.prod(e["shape"])) if e["shape"] else 1
        size = n * DTYPE_SIZE[kind]
        header[e["name"]] = {"dtype": kind, "shape": e["shape"], "data_offsets": [offset, offset + size]}
        kinds.append(kind)
        offset += size
    header["__metadata__"] = {"format": "pt", **(metadata or {})}
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for e, kind in zip(entries, kinds):
            f.write(to_bytes(plan.materialise(e), kind))
    return 8 + len(text) + offset


def regenerate_from_manifest(manifest: dict) -> dict:
    """Rebuilds every tensor of a manifest as float32/int numpy arrays, reading nothing but the
    manifest: the check that the manifest alone determines the file."""
    seed = manifest["seed"]
    out = {}
    by_name = {t["name"]: t for t in manifest["tensors"]}
    for t in manifest["tensors"]:
        src = by_name[t["same_as"]] if "same_as" in t else t
        if "data" in src:
            out[t["name"]] = np.asarray(src["data"], dtype=_NP_OF.get(src["dtype"], np.float32)).reshape(src["shape"])
        else:
            out[t["name"]] = generate(src["name"], src["shape"], seed, src["a"], src["c"])
    return out
