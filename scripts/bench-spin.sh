#!/usr/bin/env bash
# Measures the bounded spinning of a call's waits in one run: builds the
# release preset, then runs bench/host/spin_bench.py, which starts spinning and
# non-spinning krel-hosts of this build (both isolation modes) and the two
# kernel floors side by side and writes bench/results/spin.md (one client and
# eight against the floors and the non-spinning host, the Python client
# against the C++ SDK, three engines against in process, 100 idle clients).
# About six minutes on a quiet machine.
#
# Usage: scripts/bench-spin.sh [--quick] [--only PART,...] [--compare OTHER_BUILD_DIR]
#   --quick                 short rounds, one turn: a smoke run, not for publishing
#   --compare DIR           also that build's krel-host (another design, e.g. the
#                           commit before this work built with the release preset)
#   KREL_BENCH_BUILD_DIR    build folder (default: build/release-bench)
#   KREL_BENCH_JOBS         parallel build jobs (default: 4)
#   KREL_BENCH_RESULTS      where spin.md goes (default: bench/results)
set -euo pipefail

# shellcheck source=scripts/bench-setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench-setup.sh"
bench_configure
targets=(host_bench krel krel-host krel_engine_server)
for engine in krel_face_detect krel_neural_face krel_text_detect; do
  if bench_has_target "$engine"; then targets+=("$engine"); fi
done
bench_build "${targets[@]}"

mkdir -p "$results"
echo "== spinning waits ($(nproc) cores; $(uptime))"
KREL_BENCH_COMMAND="scripts/bench-spin.sh${*:+ $*}" /usr/bin/python3 bench/host/spin_bench.py "$build" \
  --results "$results" "$@"
