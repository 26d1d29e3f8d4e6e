# shellcheck shell=bash
# Sourced by the benchmark scripts (scripts/bench.sh, scripts/bench-neural.sh),
# not run: moves to the project's root, sets `root`, `build` and `results`,
# installs the benchmark-only packages, and defines bench_build.
#
#   KREL_BENCH_BUILD_DIR    build folder (default: build/release-bench)
#   KREL_BENCH_JOBS         parallel build jobs (default: 4)
#   KREL_BENCH_RESULTS      where the results go (default: bench/results)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
build=${KREL_BENCH_BUILD_DIR:-$root/build/release-bench}
# shellcheck disable=SC2034  # read by the scripts that source this file
results=${KREL_BENCH_RESULTS:-$root/bench/results}

scripts/install-deps.sh --bench

# bench_build TARGET...: configures the release preset in $build and builds
# the targets. The benchmarks need no tests; leaving them out keeps the build
# short.
bench_build() {
  cmake --preset release -B "$build" -DKREL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${KREL_BENCH_JOBS:-4}" --target "$@"
}
