#!/usr/bin/env bash
# Runs bench_text_encoders' LLaDAImageEncode (LLaDA-Image's conditioning of an edit, stage by stage:
# a 77-token prompt and a 1024 x 768 reference, the published connector sizes, the LLaDA2 language
# model at full width cut to 4 layers; F16) and, when PyTorch and transformers are importable, the
# same stages on the fixture script's torch modules in float32 at one thread count, each in a
# process of its own (so that each peak resident size is its own), interleaved round by round.
# TAVRIN_BENCH_SMALL=1 runs both at the cut sizes (16 experts, 2 projection and 2 SigVQ blocks).
# Usage: bench/model/compare_llada_image_te.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  compare_load
  echo "== tavrin (ggml CPU backend), threads $threads"
  TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_text_encoders" --benchmark_filter='BM_LLaDAImageEncode' \
    --benchmark_counters_tabular=true
  compare_load
  compare_reference "torch,transformers" "PyTorch float32" "$root/bench/model/torch_llada_image_te_reference.py" \
    "$threads" 1
done
