#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need
# (python3-onnx: the model conversion of scripts/fetch-models.sh; npm comes
# from that script when the machine has none).
# Does nothing when all of them are present already (no network needed then).
# Usage: scripts/install-deps.sh [--bench]   (--bench adds the benchmark-only packages)
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libopencv-dev opencv-data
  binutils procps
  python3 python3-numpy python3-pytest python3-pil python3-distributed python3-setuptools python3-pip python3-onnx
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler gnuplot-nox strace)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
