#!/usr/bin/env bash
# Configures and builds one build directory. Usage: scripts/build.sh <dir> [extra cmake args...]
# TAVRIN_BUILD_TARGET builds one target instead of everything.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift
ggml_dir="$(bash "$root/scripts/setup_ggml.sh")"
# A kernels-only build (-DTAVRIN_KERNELS_ONLY=ON) needs no tokenizer vocabularies.
vocab_dir=""
case " $* " in
  *" -DTAVRIN_KERNELS_ONLY=ON "*) ;;
  *) vocab_dir="$(bash "$root/scripts/setup_vocab.sh")" ;;
esac
jobs="${TAVRIN_JOBS:-$(nproc)}"

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVRIN_GGML_SOURCE_DIR="$ggml_dir" ${vocab_dir:+-DTAVRIN_VOCAB_DIR="$vocab_dir"} "$@" >/dev/null
if [ -n "${TAVRIN_BUILD_TARGET:-}" ]; then
  cmake --build "$dir" -j "$jobs" --target "$TAVRIN_BUILD_TARGET"
else
  cmake --build "$dir" -j "$jobs"
fi
