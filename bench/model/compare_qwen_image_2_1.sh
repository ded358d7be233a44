#!/usr/bin/env bash
# Runs bench_qwen_image_2_1 (one Qwen Image 2.1 call at the published widths cut to 4 of the 32
# blocks, 1024x1024 with one 1024x1024 reference, F16 and Q8_0, no prefix cache) and, when PyTorch
# and diffusers are importable, the same call of QwenImage21Transformer2DModel in float32 and
# bfloat16, at one thread count; every configuration in a process of its own so that each peak
# resident size is its own, the configurations interleaved round by round, with the load average.
# With "cache" as the fourth argument it runs instead the prefix key/value cache on both sides
# (BM_QwenImage21PrefixCache in Q8_0 weights, F16 too with QWEN21_CACHE_F16=1, against
# QwenImage21KVCache in float32): an uncached call, the capture, the reusing calls and the seconds
# per step of a 20-step guided run.
# Usage: bench/model/compare_qwen_image_2_1.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)] [step|cache]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

if [ "${4:-step}" = "cache" ]; then
  for round in $(seq 1 "$rounds"); do
    echo "== round $round"
    for arg in 1 $([ "${QWEN21_CACHE_F16:-0}" = 1 ] && echo 0); do
      compare_load
      echo "== tavrin (ggml CPU backend), threads $threads"
      TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_qwen_image_2_1" \
        --benchmark_filter="BM_QwenImage21PrefixCache/$arg/" --benchmark_counters_tabular=true
    done
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_qwen_image_2_1_reference.py" "$threads" float32 1 kv
  done
  compare_load
  exit 0
fi

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for arg in 0 1; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_qwen_image_2_1" --benchmark_filter="BM_QwenImage21Step/$arg/" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_qwen_image_2_1_reference.py" "$threads" "$dtype" 1
  done
done
compare_load
