# shellcheck shell=bash
# Sourced by the benchmark scripts (scripts/bench.sh, scripts/bench-neural.sh),
# not run: moves to the project's root, sets `root`, `build` and `results`,
# installs the benchmark-only packages, and defines bench_configure,
# bench_has_target and bench_build.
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

# bench_configure: configures the release preset in $build. The benchmarks
# need no tests; leaving them out keeps the build short.
bench_configure() {
  cmake --preset release -B "$build" -DKREL_BUILD_TESTS=OFF >/dev/null
}

# bench_has_target TARGET: whether the configured tree has that target.
bench_has_target() {
  cmake --build "$build" --target help | grep "^$1:" >/dev/null  # reads it all: no SIGPIPE under pipefail
}

# bench_build TARGET...: configures the release preset in $build and builds
# the targets.
bench_build() {
  bench_configure
  cmake --build "$build" -j "${KREL_BENCH_JOBS:-4}" --target "$@"
}
