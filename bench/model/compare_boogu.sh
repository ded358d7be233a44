#!/usr/bin/env bash
# Runs bench_boogu (one network call at the published width cut to 1 / 1 / 1 refiners, 1 double and 2
# single layers on a 128 x 128 latent, without and with one 64 x 64 reference, F16 and Q8_0; one
# single-stream and one double-stream Boogu layer at the published width over 4096 image and 256 text
# tokens, F16) and, when PyTorch and diffusers are importable, the same work in PyTorch (the fixture's
# composed network, diffusers' Lumina2TransformerBlock and the fixture's double-stream module) in
# float32 and bfloat16, at one thread count; every configuration in a process of its own so that each peak
# resident size is its own, interleaved round by round, with the load average.
# TAVRIN_BENCH_CPU_PRODUCT=bf16 and TAVRIN_BENCH_ISA are passed on to bench_boogu.
# Usage: bench/model/compare_boogu.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for args in 0/0 0/1 1/0 1/1; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_boogu" --benchmark_filter="BM_BooguStep/$args/" \
      --benchmark_counters_tabular=true
  done
  for kind in network network_ref; do
    for dtype in float32 bfloat16; do
      compare_load
      compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_boogu_reference.py" \
        "$kind" "$threads" "$dtype" 1
    done
  done
  for kind in Single Double; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_boogu" --benchmark_filter="BM_Boogu$kind" \
      --benchmark_counters_tabular=true
    for dtype in float32 bfloat16; do
      compare_load
      compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_boogu_reference.py" \
        "$(echo "$kind" | tr 'A-Z' 'a-z')" "$threads" "$dtype" 2
    done
  done
done
compare_load
