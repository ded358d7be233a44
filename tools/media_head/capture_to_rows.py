#!/usr/bin/env python3
"""Qwen Image 2.1 media-head rows from the engine's capture record of one conditioning run.

  python3 tools/media_head/capture_to_rows.py CAPTURE.json OUT_DIR --polarity positive --id ID
  python3 tools/media_head/capture_to_rows.py CAPTURE.json OUT_DIR --polarity negative --id ID --answers POS_ID

CAPTURE.json is the LLM conditioner's capture record (LLMConditioningCapture, filled by
encode_prompt) written as JSON: "prompt" (the whole text the conditioner tokenized: template,
prompt, closing), "user_range" [begin, end] (the request's prompt inside it, in bytes),
"hidden_shape" [width, tokens], "start_index" (the template tokens the conditioner cuts),
"output_tokens" (the rows of the condition it returned), "image_spans" (spliced images) and
"hidden", the name of a file beside it with the hidden states: float32 little-endian, width
fastest, every token before the template cut.

Writes OUT_DIR/manifest.json and OUT_DIR/rows.f32 as the media head would for the engine's
Qwen Image 2.1 profile: the teacher sequence is every token (R), the dropped rows are the template
tokens (D = start_index), no padded rows, and the served rows are tokens D .. R - 1, exactly the
rows the conditioner hands the diffusion network. "render" is the capture's prompt, "prompt"."utf8"
its user range (or --prompt, the request's own text, e.g. "" where the conditioner encodes a blank).
Text-only requests only (no spliced references). Standard library only; CI runs it.
"""

import argparse
import json
import os
import struct
import sys

WIDTH = 4096
TARGET = "qwen_image21_qwen3vl8b_block36"
TAP = "block36-post-mlp-pre-final-norm"


def fail(msg):
    raise SystemExit(f"capture_to_rows: {msg}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("capture")
    ap.add_argument("out")
    ap.add_argument("--polarity", choices=("positive", "negative"), required=True)
    ap.add_argument("--id", required=True, help="the request id these rows answer")
    ap.add_argument("--answers", help="negative side: the id of the positive rows")
    ap.add_argument("--prompt", help="the request's prompt (default: the capture's user range)")
    args = ap.parse_args()
    if (args.polarity == "negative") != (args.answers is not None):
        fail("--answers goes with the negative side, and only there")
    with open(args.capture, encoding="utf-8") as f:
        cap = json.load(f)
    width, rows = cap["hidden_shape"]
    start = int(cap["start_index"])
    if width != WIDTH:
        fail(f"the hidden states are {width} wide; Qwen Image 2.1 rows are {WIDTH}")
    if cap.get("image_spans"):
        fail("spliced references are not supported; text-only requests only")
    if not 0 <= start < rows:
        fail(f"start index {start} outside the {rows} tokens")
    served = rows - start
    if cap["output_tokens"] != served:
        fail(f"the condition has {cap['output_tokens']} rows, the tokens after the template {served}")
    with open(os.path.join(os.path.dirname(os.path.abspath(args.capture)), cap["hidden"]), "rb") as f:
        hidden = f.read()
    if len(hidden) != width * rows * 4:
        fail(f"the hidden-state file holds {len(hidden)} bytes, not {width * rows * 4}")
    data = hidden[start * width * 4:]
    for (v,) in struct.iter_unpack("<I", data):
        if v & 0x7F800000 == 0x7F800000:
            fail("the hidden states hold a value that is not finite")

    render = cap["prompt"]
    begin, end = cap["user_range"]
    prompt = args.prompt if args.prompt is not None else render.encode()[begin:end].decode()
    reader = {"width": WIDTH, "rows": rows, "taps": [TAP]}
    manifest = {
        "schema": "quorla.media-head-native-rows.v1",
        "target": TARGET,
        "prompt": {"polarity": args.polarity, "utf8": prompt, "bytes": len(prompt.encode()), "id": args.id,
                   "answers": args.answers, "mode": "text"},
        "output": {"rows": served, "width": WIDTH, "dtype": "f32le", "bytes": served * WIDTH * 4, "file": "rows.f32"},
        "teacher": {"width": WIDTH, "tap": TAP, "template": "qwen_image21_conditioner_prefill", "postFinalNorm": False,
                    "rows": rows, "droppedRows": start, "paddedRows": 0},
        "rowmap": {"teacherRows": list(range(start, rows)), "pairs": served},
        "selection": {"servedRequests": 1, "requestComplete": True, "requestedRows": served, "servedRows": served},
        "grid": {"request": args.id, "target": TARGET},
        "head": {"target": TARGET, "targetWidth": WIDTH},
        "render": {"utf8": render, "bytes": len(render.encode())},
        "layout": {"teacherRows": rows, "droppedRows": start, "paddedRows": 0, "outputRows": served,
                   "visualRows": 0, "slots": [], "conditioning": "text_only", "textRuns": [served],
                   "readerImages": [], "capturedImages": None},
        "reader": reader,
        "features": {"width": reader["width"], "rows": reader["rows"], "taps": len(reader["taps"])},
    }
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "rows.f32"), "wb") as f:
        f.write(data)
    with open(os.path.join(args.out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=1)
    print(f"wrote {args.out}/manifest.json and rows.f32 ({served} rows of {rows}, {start} dropped)")


if __name__ == "__main__":
    sys.exit(main())
