#!/usr/bin/env bash
# Runs the autoencoder decode benchmark and, when PyTorch with diffusers is importable, the same
# decode in PyTorch, at one thread count.
# Usage: bench/model/compare_vae.sh [build dir (default build/release)] [threads (default 4)]
# TAVRIN_BENCH_PEERS (e.g. "torch openvino-f32 openvino onnxruntime") times the whole decode on
# those runtimes (bench/common/peers.py; one process each, with its peak resident size), and
# TAVRIN_BENCH_ROUNDS (default 1) repeats it in interleaved rounds with the load average; ours then
# runs only the whole decode (TAVRIN_BENCH_ISA=avx2 for the AVX2 kernels).
# TAVRIN_BENCH_MODEL=wan compares the Wan 2.1 autoencoder instead (17 frames of 256x256: decode
# whole and in stateful tiles, encode) with AutoencoderKLWan in float32, in TAVRIN_BENCH_ROUNDS
# interleaved rounds. TAVRIN_BENCH_MODEL=hunyuan does the same for the Hunyuan Video 1.5 decoder
# (5 latent frames of 16x16 to 17 frames of 256x256, whole and in stateful tiles) beside
# AutoencoderKLHunyuanVideo15.decode in float32. TAVRIN_BENCH_MODEL=ltx compares the LTX-2 autoencoder
# (4 latent frames of 8x8 to 25 frames of 256x256, whole and streaming, and the encode of that clip)
# with AutoencoderKLLTX2Video in float32. TAVRIN_BENCH_MODEL=minimax compares the MiniMax-H3
# autoencoder (one decode window of 7 latent frames of 16x16 to 22 frames of 256x256, and the encode
# of 17 frames of 256x256) with AutoencoderKLMiniMaxH3 in float32, each half in a process of its own
# on both sides so that every peak resident size is its own; TAVRIN_BENCH_CPU_PRODUCT=bf16 puts
# ours on the BF16 product. TAVRIN_BENCH_MODEL=mage compares the Mage autoencoder (a 64x64 latent to
# 1024x1024 and the encode of 1024x1024, whole and in 512-pixel tiles) with the fixture script's
# torch module in float32, each half in a process of its own on both sides.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"

if [ "${TAVRIN_BENCH_MODEL:-}" = "mage" ]; then
  for round in $(seq 1 "${TAVRIN_BENCH_ROUNDS:-1}"); do
    echo "== round $round"
    for part in Decode Encode; do
      compare_load
      echo "== tavrin (ggml CPU backend), threads $threads"
      TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_filter="Mage$part" \
        --benchmark_counters_tabular=true
      compare_load
      compare_reference "torch" "PyTorch" "$root/bench/model/torch_vae_reference.py" "$threads" --mage "--${part,,}"
    done
  done
  compare_load
  exit 0
fi

if [ "${TAVRIN_BENCH_MODEL:-}" = "minimax" ]; then
  for round in $(seq 1 "${TAVRIN_BENCH_ROUNDS:-1}"); do
    echo "== round $round"
    for part in Decode Encode; do
      compare_load
      echo "== tavrin (ggml CPU backend), threads $threads"
      TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_filter="MiniMax$part" \
        --benchmark_counters_tabular=true
      compare_load
      compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_vae_reference.py" "$threads" --minimax \
        "--${part,,}"
    done
  done
  compare_load
  exit 0
fi

if [ "${TAVRIN_BENCH_MODEL:-}" = "ltx" ]; then
  for round in $(seq 1 "${TAVRIN_BENCH_ROUNDS:-1}"); do
    echo "== round $round"
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_filter='LTX(Decode|Encode)' \
      --benchmark_counters_tabular=true
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_vae_reference.py" "$threads" --ltx
  done
  compare_load
  exit 0
fi

if [ "${TAVRIN_BENCH_MODEL:-}" = "hunyuan" ]; then
  for round in $(seq 1 "${TAVRIN_BENCH_ROUNDS:-1}"); do
    echo "== round $round"
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_filter='HunyuanDecode' \
      --benchmark_counters_tabular=true
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_vae_reference.py" "$threads" --hunyuan
  done
  compare_load
  exit 0
fi

if [ "${TAVRIN_BENCH_MODEL:-}" = "wan" ]; then
  for round in $(seq 1 "${TAVRIN_BENCH_ROUNDS:-1}"); do
    echo "== round $round"
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_filter='Wan(Decode|Encode)' \
      --benchmark_counters_tabular=true
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_vae_reference.py" "$threads" --wan
  done
  compare_load
  exit 0
fi

peers="${TAVRIN_BENCH_PEERS:-}"
rounds="${TAVRIN_BENCH_ROUNDS:-1}"
if [ -z "$peers" ]; then
  echo "== tavrin (ggml CPU backend), threads $threads"
  TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_filter=Sd1Decode --benchmark_counters_tabular=true
  compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_vae_reference.py" "$threads"
  exit 0
fi
for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds"
  compare_load
  echo "== tavrin (ggml CPU backend), threads $threads"
  TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_filter='Sd1Decode512/0/0' \
    --benchmark_counters_tabular=true
  for peer in $peers; do
    compare_load
    compare_reference "torch,diffusers" "$peer" "$root/bench/model/torch_vae_reference.py" "$threads" \
      "--runtime=$peer"
  done
done
compare_load
