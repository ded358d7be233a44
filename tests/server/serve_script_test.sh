#!/usr/bin/env bash
# scripts/serve.sh without installing, building or serving (TAVRIN_SERVE_DRY_RUN=1): it announces the
# build before it looks for a model, and it finds model files and diffusers folders in the model folder.
set -euo pipefail

script="$1/scripts/serve.sh"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
failures=0

# Runs the script on model folder $1 with the remaining arguments; sets out (both streams) and rc.
serve() {
  local models="$1"
  shift
  rc=0
  out="$(TAVRIN_MODEL_DIR="$models" TAVRIN_SERVE_DRY_RUN=1 bash "$script" "$@" 2>&1)" || rc=$?
}

expect() {
  if ! eval "$2"; then
    echo "FAIL: $1"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# No model anywhere: the build is announced first, then the refusal with exit code 2.
mkdir -p "$dir/empty"
serve "$dir/empty"
expect "no model: exit code 2" '[ "$rc" -eq 2 ]'
expect "no model: the build comes before the model search" \
  '[ "$(echo "$out" | grep -n "building the server" | cut -d: -f1)" = 1 ] && echo "$out" | grep -q "no model given"'

# A diffusers folder (model_index.json) sorts before a file; a folder without one is no model.
mkdir -p "$dir/models/a-plain-folder" "$dir/models/b-diffusers" "$dir/models/loras" "$dir/models/upscalers"
touch "$dir/models/b-diffusers/model_index.json" "$dir/models/c.safetensors" "$dir/models/notes.txt"
serve "$dir/models" --listen-port 7
expect "diffusers folder: served" \
  'echo "$out" | tail -n 1 | grep -q -- "--model $dir/models/b-diffusers --lora-model-dir $dir/models/loras --hires-upscalers-dir $dir/models/upscalers --listen-port 7$"'
rm "$dir/models/b-diffusers/model_index.json"
serve "$dir/models"
expect "without model_index.json the file is served" 'echo "$out" | tail -n 1 | grep -q -- "--model $dir/models/c.safetensors"'

# A model option of the caller wins; nothing is looked up.
serve "$dir/empty" --model /elsewhere/m.gguf
expect "explicit model" '[ "$rc" -eq 0 ] && echo "$out" | tail -n 1 | grep -q -- "tavrin-server --model /elsewhere/m.gguf$"'

[ "$failures" -eq 0 ] && echo "serve.sh: all cases pass"
exit "$failures"
