#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the server with the
# arguments given (see the README for the options). Without a model option it serves the first model
# of the model folder ($TAVRIN_MODEL_DIR, or ~/models when that is unset): a model file
# (.safetensors, .gguf, .ckpt, .pt, .pth) or a diffusers folder (one holding model_index.json), in
# name order, with the folder's "loras" and "upscalers" subfolders when they exist.
# TAVRIN_SERVE_DRY_RUN=1 installs and builds nothing and prints the server command instead of running
# it (the steps are still announced in order).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
model_dir="${TAVRIN_MODEL_DIR:-$HOME/models}"
dry_run="${TAVRIN_SERVE_DRY_RUN:-0}"
build="$root/build/release"

# The build comes first, so the program exists whatever the model folder holds.
echo "[serve] building the server in $build" >&2
if [ "$dry_run" != "1" ]; then
  bash "$root/scripts/install_deps.sh"
  # Only the target the server needs: the folder's tests and benchmarks stay configured as they are.
  TAVRIN_BUILD_TARGET=tavrin_serve bash "$root/scripts/build.sh" "$build"
  if [ ! -x "$build/bin/tavrin-server" ]; then
    cat >&2 <<MSG
[serve] built the engine libraries in $build, but not the server program ($build/bin/tavrin-server);
see the build output above.
MSG
    exit 1
  fi
fi

has_model=0
for arg in "$@"; do
  case "$arg" in
    -m|--model|--diffusion-model|-h|--help|--version) has_model=1 ;;
  esac
done

# The first model of the folder: files with a model extension and diffusers folders, in name order.
first_model() {
  [ -d "$1" ] || return 0
  find "$1" -mindepth 1 -maxdepth 1 \( -type f \( -iname '*.safetensors' -o -iname '*.gguf' -o -iname '*.ckpt' \
    -o -iname '*.pt' -o -iname '*.pth' \) -o -type d -exec test -f '{}/model_index.json' \; \) -print |
    LC_ALL=C sort | head -n 1
}

defaults=()
if [ "$has_model" -eq 0 ]; then
  model="$(first_model "$model_dir")"
  if [ -z "$model" ]; then
    cat >&2 <<MSG
[serve] no model given, and no model file or diffusers folder in $model_dir.
Give one of:
  bash scripts/serve.sh --model /path/to/checkpoint.safetensors
      a single-file checkpoint (SD 1.x, SD 2.x, SDXL, SD3)
  bash scripts/serve.sh --model /path/to/diffusers-folder
      a diffusers folder (the one holding model_index.json)
  bash scripts/serve.sh --diffusion-model /path/to/model.safetensors --vae /path/to/vae.safetensors \\
      --clip_l /path/to/clip_l.safetensors [--clip_g ...] [--t5xxl ...]
      a standalone diffusion model with its autoencoder and text encoders (SD3 takes all three)
or put a model file or diffusers folder in $model_dir (or set TAVRIN_MODEL_DIR to a folder that has one).
MSG
    exit 2
  fi
  defaults=(--model "$model")
  [ -d "$model_dir/loras" ] && defaults+=(--lora-model-dir "$model_dir/loras")
  [ -d "$model_dir/upscalers" ] && defaults+=(--hires-upscalers-dir "$model_dir/upscalers")
  echo "[serve] serving $model" >&2
fi

if [ "$dry_run" = "1" ]; then
  echo "$build/bin/tavrin-server" "${defaults[@]}" "$@"
  exit 0
fi
exec "$build/bin/tavrin-server" "${defaults[@]}" "$@"
