#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing,
# so a second run is fast and needs no network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache python3 npm
  nlohmann-json3-dev libcpp-httplib-dev libstb-dev zlib1g-dev libonig-dev
  libutf8proc-dev libzip-dev libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  libpng-dev libjpeg62-turbo-dev
  # The outside readers of the media writers' files (tests/examples/common/outside_readers.py).
  python3-pil libimage-exiftool-perl ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm and python3 may come from elsewhere (a node or Python install outside Debian); they only have
# to be on the PATH. (Whole names: python3-pil is still Debian's, for /usr/bin/python3.)
filtered=()
for p in "${missing[@]}"; do
  if { [ "$p" = npm ] || [ "$p" = python3 ]; } && command -v "$p" >/dev/null 2>&1; then
    continue
  fi
  filtered+=("$p")
done

if [ ${#filtered[@]} -eq 0 ]; then
  echo "[deps] all packages present"
  exit 0
fi

echo "[deps] installing: ${filtered[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${filtered[@]}"
