#!/usr/bin/env bash
# Runs bench_lens (one Lens call at the published width cut to 4 blocks, a 64 x 64 latent, 300 text
# tokens; F16 and Q8_0) and, when PyTorch is importable, the same call of the fixture's torch module
# (tools/fixtures/make_lens_fixtures.py) in float32 and bfloat16, at one thread count; every
# configuration in a process of its own so that each peak resident size is its own, the
# configurations interleaved round by round, with the load average. TAVRIN_BENCH_CPU_PRODUCT=bf16
# and TAVRIN_BENCH_ISA are passed on to bench_lens.
# Usage: bench/model/compare_lens.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for arg in 0 1; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_lens" --benchmark_filter="BM_LensStep/$arg/" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_load
    compare_reference "torch,numpy" "PyTorch" "$root/bench/model/torch_lens_reference.py" "$threads" "$dtype" 1
  done
done
compare_load
