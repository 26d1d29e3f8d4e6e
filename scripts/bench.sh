#!/usr/bin/env bash
# Runs every benchmark of the project: installs the benchmark-only packages,
# builds the release preset, runs the host benchmarks (bench/host: krel-host
# against the kernel's floor, a gRPC peer and the engine in process; writes
# bench/results/results.md, latency.dat and latency.png), the cost of
# --isolate=client (bench/host/isolation_bench.py: bench/results/isolation.md,
# about five minutes), the cost of the workers' sandbox
# (bench/host/sandbox_bench.py: bench/results/sandbox.md, about a minute), then
# the serialization benchmarks (console only). Some ten minutes in all.
#
# Usage: scripts/bench.sh [--quick] [host_bench flags...]
#   --quick                 a tenth of the calls: a smoke run, not for publishing
#   KREL_BENCH_BUILD_DIR    build folder (default: build/release-bench)
#   KREL_BENCH_JOBS         parallel build jobs (default: 4)
#   KREL_BENCH_RESULTS      where the host results go (default: bench/results)
set -euo pipefail

# shellcheck source=scripts/bench-setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench-setup.sh"
# The isolation benchmark's engine table runs krel bench on the example
# engines; the neural ones exist only where OpenCV's dnn module does.
bench_configure
targets=(host_bench serialization_bench krel)
for engine in krel_neural_face krel_text_detect; do
  if bench_has_target "$engine"; then targets+=("$engine"); fi
done
bench_build "${targets[@]}"

mkdir -p "$results"
echo "== host benchmarks ($(nproc) cores)"
KREL_BENCH_COMMAND="scripts/bench.sh${*:+ $*}" "$build/bench/host/host_bench" --results "$results" "$@"
gnuplot -e "datafile='$results/latency.dat'; clientsfile='$results/clients.dat'; outfile='$results/latency.png'" bench/host/latency.gp
echo "wrote $results/latency.png"

echo "== krel-host --isolate=client against --isolate=none"
quick=()
for arg in "$@"; do [[ "$arg" == --quick ]] && quick=(--quick); done
/usr/bin/python3 bench/host/isolation_bench.py "$build" --results "$results" "${quick[@]}"

echo "== what the workers' sandbox costs (--worker-seccomp, --worker-user)"
/usr/bin/python3 bench/host/sandbox_bench.py "$build" --results "$results" "${quick[@]}"

echo "== serialization benchmarks"
"$build/bench/serialization/serialization_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
