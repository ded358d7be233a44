#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the server with the
# arguments given (see the README for the options). Without a model option it serves the first model
# file of the model folder: $TAVRIN_MODEL_DIR, or ~/models when that is unset, with its "loras" and
# "upscalers" subfolders when they exist.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
model_dir="${TAVRIN_MODEL_DIR:-$HOME/models}"

has_model=0
for arg in "$@"; do
  case "$arg" in
    -m|--model|--diffusion-model|-h|--help|--version) has_model=1 ;;
  esac
done

defaults=()
if [ "$has_model" -eq 0 ]; then
  model=""
  if [ -d "$model_dir" ]; then
    model="$(find "$model_dir" -maxdepth 1 -type f \( -iname '*.safetensors' -o -iname '*.gguf' \
      -o -iname '*.ckpt' -o -iname '*.pt' -o -iname '*.pth' \) | LC_ALL=C sort | head -n 1)"
  fi
  if [ -z "$model" ]; then
    cat >&2 <<EOF
[serve] no model given, and no model file in $model_dir.
Give one of:
  bash scripts/serve.sh --model /path/to/checkpoint.safetensors
      a single-file checkpoint (SD 1.x, SD 2.x, SDXL, SD3)
  bash scripts/serve.sh --diffusion-model /path/to/model.safetensors --vae /path/to/vae.safetensors \\
      --clip_l /path/to/clip_l.safetensors [--clip_g ...] [--t5xxl ...]
      a standalone diffusion model with its autoencoder and text encoders (SD3 takes all three)
or put a model file in $model_dir (or set TAVRIN_MODEL_DIR to a folder that has one).
EOF
    exit 2
  fi
  defaults=(--model "$model")
  [ -d "$model_dir/loras" ] && defaults+=(--lora-model-dir "$model_dir/loras")
  [ -d "$model_dir/upscalers" ] && defaults+=(--hires-upscalers-dir "$model_dir/upscalers")
  echo "[serve] serving $model" >&2
fi

bash "$root/scripts/install_deps.sh"
build="$root/build/release"
# Only the target the server needs: the folder's tests and benchmarks stay configured as they are.
TAVRIN_BUILD_TARGET=tavrin_serve bash "$root/scripts/build.sh" "$build"
if [ ! -x "$build/bin/tavrin-server" ]; then
  cat >&2 <<EOF
[serve] built the engine libraries in $build, but not the server program ($build/bin/tavrin-server);
see the build output above.
EOF
  exit 1
fi
exec "$build/bin/tavrin-server" "${defaults[@]}" "$@"
