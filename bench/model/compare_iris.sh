#!/usr/bin/env bash
# Runs bench_iris (Iris-3B's text embedder and one dual- and one single-stream trunk block at the
# published width, F16; and the network call at the published width cut to 2 dual and 2 single trunk
# blocks with the 4 pixel blocks on a 512 x 512 image, F16 and Q8_0) and, when PyTorch is importable,
# the fixture script's torch modules of the same work in float32 and bfloat16, at one thread count; every configuration in a process of its own
# so that each peak resident size is its own, the configurations interleaved round by round, with the
# load average.
# Usage: bench/model/compare_iris.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for filter in "BM_IrisStep/0/" "BM_IrisStep/1/" "BM_IrisTextEmbedder/" "BM_IrisTrunkBlock/0/" "BM_IrisTrunkBlock/1/"; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_iris" --benchmark_filter="$filter" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_load
    compare_reference "torch" "PyTorch" "$root/bench/model/torch_iris_reference.py" "$threads" "$dtype" 1 network
    compare_load
    compare_reference "torch" "PyTorch" "$root/bench/model/torch_iris_reference.py" "$threads" "$dtype" 2
  done
done
compare_load
