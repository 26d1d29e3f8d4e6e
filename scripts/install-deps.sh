#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need
# (python3-onnx: the model conversion of scripts/fetch-models.sh; npm comes
# from that script when the machine has none).
# Does nothing when all of them are present already (no network needed then).
# Usage: scripts/install-deps.sh [--bench | --runtime | --promtool]
#   --bench    adds the benchmark-only packages
#   --runtime  only what the install preset builds with (no test tools)
#   --promtool only promtool, taken out of Debian's prometheus package into
#              /usr/local/bin (see below), for the test that checks a scrape
#              with it
set -euo pipefail

# promtool is not among the packages: Debian ships it only in `prometheus`,
# 19 MB to download and 96 MB installed, with the Prometheus server, which
# its installation enables and starts as a service. The scrape test
# (HostStatusTest.PromtoolFindsNothingToSayAboutAScrape) uses a promtool
# found when the build is configured and says it is skipped otherwise;
# --promtool unpacks the package's promtool alone, without installing it.
if [[ "${1:-}" == "--promtool" ]]; then
  if command -v promtool >/dev/null; then exit 0; fi
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  work=$(mktemp -d)
  trap 'rm -rf "${work}"' EXIT
  "${sudo_cmd[@]}" apt-get update
  (cd "${work}" && apt-get download prometheus)
  dpkg-deb -x "${work}"/prometheus_*.deb "${work}/root"
  "${sudo_cmd[@]}" install -m 0755 "${work}/root/usr/bin/promtool" /usr/local/bin/promtool
  echo "installed /usr/local/bin/promtool"
  exit 0
fi

# What the libraries, krel-host (prometheus-cpp for /metrics), krel (video
# through libopencv-dev's videoio: FFmpeg, and OpenCV's own Motion JPEG) and the
# engines build with; python3-onnx and numpy convert the neural engines' models;
# help2man makes the man pages from krel-host's and krel's --help; libseccomp-dev
# the system call filter of krel-host's worker processes.
runtime=(
  cmake ninja-build g++ pkg-config help2man
  libopencv-dev opencv-data
  prometheus-cpp-dev libseccomp-dev
  python3 python3-onnx python3-numpy
)
packages=(
  "${runtime[@]}"
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils procps
  # python3-venv: the Python client's install as python/README.md gives it; python3-pandas:
  # krel.dask.to_dataframe.
  python3-pytest python3-pil python3-distributed python3-setuptools python3-pip python3-venv python3-pandas
  # The service tests: systemd-socket-activate and systemd-analyze, curl for
  # /metrics, setpriv (util-linux) for a client of another user.
  systemd curl util-linux
  # A debugger on `krel run --in-process` stops inside the engine (a test shows it).
  gdb
  # The man page tests render the pages with groff; scripts/cluster-demo.sh
  # (and its test) makes network namespaces with ip.
  groff-base iproute2
)
if [[ "${1:-}" == "--runtime" ]]; then
  packages=("${runtime[@]}")
fi
if [[ "${1:-}" == "--bench" ]]; then
  # linux-perf: profiling the neural benchmarks (bench/README.md, "neural/").
  packages+=(libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler gnuplot-nox strace linux-perf)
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
