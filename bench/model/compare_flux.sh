#!/usr/bin/env bash
# Runs bench_flux (one Flux double and one single block at full width, or with TAVRIN_FLUX_BENCH=step
# one call of the network cut to 2 double and 4 single blocks, F16 and Q8_0; with
# TAVRIN_FLUX_BENCH=chroma_step that call of a Chroma network, F16; with TAVRIN_FLUX_BENCH=flux3 one
# call of Flux.3 cut to 1 mode and 4 single blocks, F16 and Q8_0; with TAVRIN_FLUX_BENCH=radiance
# Chroma Radiance's pixel head at patch 16 over a 1024 x 1024 image, F16 on the F32 and on the BF16
# product and Q8_0, beside the torch modules of the test fixtures) and, when PyTorch and diffusers are importable, the same in
# PyTorch in float32 and bfloat16, at one thread count;
# every configuration in a process of its own so that each peak resident size is its own, the
# configurations interleaved round by round. TAVRIN_FLUX_BENCH=step_q8 runs the step with Q8_0
# weights on the default product (the integer product), on ggml's product (TAVRIN_BENCH_LINEAR=ggml)
# and on the exact F32 product, beside PyTorch float32, in that order every round.
# Usage: bench/model/compare_flux.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"
what="${TAVRIN_FLUX_BENCH:-blocks}"
bm="BM_FluxBlocks"
repeats=3
if [ "$what" = "step" ] || [ "$what" = "step_q8" ]; then
  bm="BM_FluxStep"
  repeats=1
elif [ "$what" = "flux3" ]; then
  bm="BM_Flux3Step"
  repeats=1
elif [ "$what" = "chroma_step" ]; then
  bm="BM_ChromaStep"
  repeats=1
elif [ "$what" = "radiance" ]; then
  bm="BM_RadianceHead"
  repeats=1
fi

if [ "$what" = "step_q8" ]; then
  for round in $(seq 1 "$rounds"); do
    echo "== round $round"
    compare_load
    for run in "default int8" "ggml int8" "default f32"; do
      set -- $run
      echo "== tavrin (ggml CPU backend), threads $threads, Q8_0, linear $1, CPU product $2"
      TAVRIN_BENCH_LINEAR="$1" TAVRIN_BENCH_CPU_PRODUCT="$2" TAVRIN_BENCH_THREADS="$threads" \
        "$build/bin/bench_flux" --benchmark_filter="$bm/1/" --benchmark_counters_tabular=true
    done
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_flux_reference.py" "$threads" float32 \
      "$repeats" step
  done
  exit 0
fi

if [ "$what" = "radiance" ]; then
  # Every round: ours with F16 weights on the exact F32 product and on the BF16 product, ours with
  # Q8_0 weights on the default (integer) product, PyTorch float32 and bfloat16; the per-op profile
  # in the first round only.
  for round in $(seq 1 "$rounds"); do
    echo "== round $round"
    compare_load
    profile="${TAVRIN_BENCH_PROFILE:-}"
    if [ "$round" -gt 1 ]; then profile=""; fi
    for run in "0 f32" "0 bf16" "1 int8"; do
      set -- $run
      echo "== tavrin (ggml CPU backend), threads $threads, CPU product $2"
      TAVRIN_BENCH_PROFILE="$profile" TAVRIN_BENCH_CPU_PRODUCT="$2" TAVRIN_BENCH_THREADS="$threads" \
        "$build/bin/bench_flux" --benchmark_filter="$bm/$1/" --benchmark_counters_tabular=true
    done
    for dtype in float32 bfloat16; do
      compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_flux_reference.py" "$threads" "$dtype" \
        "$repeats" "$what"
    done
  done
  exit 0
fi

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  compare_load
  args="0 1"
  if [ "$what" = "chroma_step" ]; then args="0"; fi
  for arg in $args; do
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_flux" --benchmark_filter="$bm/$arg/" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_flux_reference.py" "$threads" "$dtype" \
      "$repeats" "$what"
  done
done
