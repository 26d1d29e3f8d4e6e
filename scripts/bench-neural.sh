#!/usr/bin/env bash
# Runs the neural engine benchmarks (bench/neural): builds the release preset
# (with the models), then neural_bench, which writes bench/results/neural.md.
# About five minutes on a quiet machine.
#
# Usage: scripts/bench-neural.sh [--quick] [neural_bench flags...]
#   --quick                 one round of fewer calls: a smoke run, not for publishing
#   KREL_BENCH_BUILD_DIR    build folder (default: build/release-bench)
#   KREL_BENCH_JOBS         parallel build jobs (default: 4)
#   KREL_BENCH_RESULTS      where the results go (default: bench/results)
set -euo pipefail

# shellcheck source=scripts/bench-setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench-setup.sh"
bench_build neural_bench

mkdir -p "$results"
echo "== neural engine benchmarks ($(nproc) cores; $(uptime))"
KREL_BENCH_COMMAND="scripts/bench-neural.sh${*:+ $*}" "$build/bench/neural/neural_bench" --results "$results" "$@"
