#!/usr/bin/env bash
# Runs bench_llada_image (one LLaDA-Image call at the published width cut to 2 joint layers and one
# refiner of each kind: a 512 x 512 edit step with 256 SigVQ tokens and a 1024 x 1024 text-to-image
# step; F16 and Q8_0, each with the F32 and the BF16 product) and, when PyTorch and diffusers are
# importable, the fixture's torch passes on diffusers' Z-Image blocks in float32 and bfloat16, at one
# thread count; every configuration in a process of its own so that each peak resident size is its
# own, the configurations interleaved round by round.
# Usage: bench/model/compare_llada_image.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  compare_load
  for pass in 0 1; do
    case_name=$([ "$pass" = 0 ] && echo edit || echo t2i)
    for type in 0 1; do
      for product in f32 bf16; do
        echo "== tavrin (ggml CPU backend), threads $threads, $product product"
        TAVRIN_BENCH_CPU_PRODUCT="$product" TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_llada_image" \
          --benchmark_filter="BM_LLaDAImageStep/$type/$pass/" --benchmark_counters_tabular=true
      done
    done
    for dtype in float32 bfloat16; do
      compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_llada_image_reference.py" "$threads" \
        "$dtype" "$case_name" 2
    done
  done
done
