#!/usr/bin/env bash
# Builds the install preset (release; no tests, benchmarks or fuzzers, so
# only the runtime build dependencies are needed) and installs it.
#
#   scripts/install.sh PREFIX        e.g. scripts/install.sh /usr/local
#
# Installs what is missing for that build first (scripts/install-deps.sh
# --runtime). The systemd units land in PREFIX/lib/systemd/system and the
# krel user and group in PREFIX/lib/sysusers.d; host/README.md, "Running as a
# service", says how to enable them.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:?usage: scripts/install.sh PREFIX}

scripts/install-deps.sh --runtime
cmake --preset install -DCMAKE_INSTALL_PREFIX="${prefix}" >/dev/null
cmake --build --preset install -j "${KREL_JOBS:-$(nproc)}"
cmake --install build/install --prefix "${prefix}"
echo "installed into ${prefix}"
