#!/usr/bin/env bash
# Builds and runs every test suite: installs what is missing, then for each
# preset configures, builds and runs ctest.
#
#   scripts/test.sh                 dev, asan, tsan, thread-safety and fuzz (what CI runs)
#   scripts/test.sh dev asan        only those presets
#
# The dev preset also runs the Python suite (tests/python, pytest on
# /usr/bin/python3) against its build, and its client tests a second time
# with every host running the handlers itself (KREL_TEST_HOST_ISOLATE=none,
# --isolate=none), as ctest does for the host and end-to-end suites
# ("shared." tests).
#
# Presets: dev (-O2 -g1 with assertions), asan (AddressSanitizer + UBSan), tsan (ThreadSanitizer),
# thread-safety (clang's lock-annotation analysis over the whole tree; built,
# its tests are not run), fuzz (libFuzzer targets for a bounded time under
# ASan + UBSan, clang).
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
if ((${#presets[@]} == 0)); then presets=(dev asan tsan thread-safety fuzz); fi

scripts/install-deps.sh

# Builds use every core. The tests mostly wait (on their child processes,
# sockets and timeouts), so twice as many run at once as there are cores: on
# 2 cores that takes the dev suite from 163 s (-j 2) to 133 s. The fuzzers
# run for a fixed time each and use their core all along: one per core.
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "=== preset ${preset}: configure and build"
  start=$(date +%s)
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  if [[ "${preset}" == thread-safety ]]; then
    echo "=== preset ${preset}: built with no warning in $(( $(date +%s) - start )) s"
    continue
  fi
  echo "=== preset ${preset}: test"
  test_jobs=$((2 * jobs))
  if [[ "${preset}" == fuzz ]]; then test_jobs=${jobs}; fi
  ctest --preset "${preset}" -j "${test_jobs}"
  if [[ "${preset}" == dev ]]; then
    # The Python client's suite, once, against the dev build. Debian's
    # python3-* packages belong to /usr/bin/python3, whatever PATH says.
    # pytest's 5 (no tests collected) counts as a failure like any other.
    echo "=== preset ${preset}: Python tests"
    KREL_BUILD_DIR="$PWD/build/dev" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
    # The client's suite once more against hosts that run the handlers in
    # the host process (--isolate=none; the default is --isolate=client).
    echo "=== preset ${preset}: Python client tests, shared hosts"
    KREL_TEST_HOST_ISOLATE=none KREL_BUILD_DIR="$PWD/build/dev" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python/test_client.py
  fi
  echo "=== preset ${preset}: done in $(( $(date +%s) - start )) s"
done
