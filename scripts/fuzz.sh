#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (project code under AddressSanitizer and
# UndefinedBehaviorSanitizer, ggml uninstrumented) and runs every fuzzer for a bounded time, all at
# once. Each fuzzer keeps its corpus in <build>/corpus/<name>, started from its seeds under
# tests/fixtures; a failing input is written to <build>/artifacts/<name>/ and the script fails.
#
# Usage: scripts/fuzz.sh [--seconds N] [name ...]
#   --seconds N   run time of each fuzzer (default 60; CI uses a few seconds)
#   name ...      only these fuzzers (default: all)
# Environment: TAVRIN_FUZZ_BUILD_DIR (default build/fuzz), TAVRIN_JOBS (build jobs).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVRIN_FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds=60
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) only+=("$1"); shift ;;
  esac
done

ggml_dir="$(bash "$root/scripts/setup_ggml.sh")"
vocab_dir="$(bash "$root/scripts/setup_vocab.sh")"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVRIN_GGML_SOURCE_DIR="$ggml_dir" -DTAVRIN_VOCAB_DIR="$vocab_dir" -DTAVRIN_FUZZ=ON -DTAVRIN_SANITIZE=address,undefined \
  -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF -DGGML_OPENMP=OFF >/dev/null
cmake --build "$build" --target tavrin_fuzzers -j "${TAVRIN_JOBS:-$(nproc)}"

pids=()
names=()
while read -r name seeds; do
  [ -n "$name" ] || continue
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " =~ " $name " ]]; then
    continue
  fi
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  dirs=()
  files=()
  IFS=',' read -r -a seed_list <<< "$seeds"
  for s in "${seed_list[@]}"; do
    if [ -d "$s" ]; then dirs+=("$s"); else files+=("$s"); fi
  done
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  if [ ${#files[@]} -gt 0 ]; then
    args+=(-seed_inputs="$(IFS=','; echo "${files[*]}")")
  fi
  # The corpus folder comes first: new inputs are written there, never into the seed folders.
  "$build/bin/$name" "${args[@]}" "$corpus" "${dirs[@]}" >"$build/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done < "$build/fuzzers.txt"

failed=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$' || true)"
    echo "[fuzz] $name: ${runs:-?} inputs in ${seconds} s, no failure"
  else
    failed=1
    echo "[fuzz] $name FAILED (log $build/$name.log, inputs in $build/artifacts/$name/):"
    tail -n 40 "$build/$name.log"
  fi
done
exit "$failed"
