#!/usr/bin/env bash
# Builds and runs every test suite: installs what is missing, then for each
# preset configures, builds and runs ctest.
#
#   scripts/test.sh                 dev, asan, tsan and fuzz (what CI runs)
#   scripts/test.sh dev asan        only those presets
#
# Presets: dev (debug), asan (AddressSanitizer + UBSan), tsan (ThreadSanitizer),
# fuzz (libFuzzer targets for a bounded time under ASan + UBSan, clang).
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
if ((${#presets[@]} == 0)); then presets=(dev asan tsan fuzz); fi

scripts/install-deps.sh

jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "=== preset ${preset}: configure and build"
  start=$(date +%s)
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "=== preset ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}"
  echo "=== preset ${preset}: done in $(( $(date +%s) - start )) s"
done
