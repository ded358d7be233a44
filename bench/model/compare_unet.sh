#!/usr/bin/env bash
# Runs bench_unet and, when PyTorch and diffusers are importable, the same step in PyTorch, at one
# thread count. Usage: bench/model/compare_unet.sh [build dir (default build/release)] [threads (default 4)]
# TAVRIN_BENCH_PEERS (e.g. "torch openvino-f32 openvino onnxruntime") times the plain batch-2 step
# on those runtimes too (bench/common/peers.py; one process each, with its peak resident size),
# TAVRIN_BENCH_ROUNDS (default 1) repeats everything in interleaved rounds, each with the load
# average; ours then runs only the F16 flash step (TAVRIN_BENCH_ISA=avx2 for the AVX2 kernels), once
# per product of TAVRIN_BENCH_PRODUCTS (default "f32"; "f32 bf16" adds the BF16 product option).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"

peers="${TAVRIN_BENCH_PEERS:-}"
rounds="${TAVRIN_BENCH_ROUNDS:-1}"
if [ -z "$peers" ]; then
  echo "== tavrin (ggml CPU backend), threads $threads"
  TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_unet"
  compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_unet_reference.py" "$threads"
  exit 0
fi
for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds"
  compare_load
  for product in ${TAVRIN_BENCH_PRODUCTS:-f32}; do
    echo "== tavrin (ggml CPU backend), $product product, threads $threads"
    TAVRIN_BENCH_CPU_PRODUCT="$product" TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_unet" \
      --benchmark_filter='BM_SD1UNetStep/0/1'
    compare_load
  done
  for peer in $peers; do
    compare_load
    compare_reference "torch,diffusers" "$peer" "$root/bench/model/torch_unet_reference.py" "$threads" 3 \
      "--runtime=$peer"
  done
done
compare_load
