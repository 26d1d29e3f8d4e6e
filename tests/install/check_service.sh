#!/usr/bin/env bash
# Run by ctest: the installed tree serves through its socket unit. Installs
# the build into a scratch prefix, checks the units with systemd-analyze,
# then does what systemd would do with them: listens where the socket unit
# says (moved into the scratch directory), starts the unit's ExecStart with
# its Environment= through systemd-socket-activate at the first connection,
# and asks the installed krel for the host's status through that socket.
#   check_service.sh BUILD_DIR WORK_DIR CONFIGURED_PREFIX
set -euo pipefail
build=$1 work=$2 configured=$3
rm -rf "${work}"
mkdir -p "${work}"
prefix=${work}/prefix
cmake --install "${build}" --prefix "${prefix}" >/dev/null
units=${prefix}/lib/systemd/system
for file in "${units}/krel-host.service" "${units}/krel-host.socket" "${prefix}/lib/sysusers.d/krel.conf"; do
  [[ -f ${file} ]] || { echo "not installed: ${file}" >&2; exit 1; }
done
grep -qx 'ListenSequentialPacket=/run/krel/engine.sock' "${units}/krel-host.socket"
grep -qx 'RuntimeDirectory=krel' "${units}/krel-host.service"
grep -qx 'Type=notify' "${units}/krel-host.service"

# The unit names the configured prefix; here the tree lives in the scratch one.
exec_start=$(sed -n 's/^ExecStart=//p' "${units}/krel-host.service")
exec_start=${prefix}${exec_start#"${configured}"}
[[ -x ${exec_start} ]] || { echo "ExecStart ${exec_start} is not executable" >&2; exit 1; }
sed "s|^ExecStart=.*|ExecStart=${exec_start}|" "${units}/krel-host.service" >"${work}/krel-host.service"
cp "${units}/krel-host.socket" "${work}/krel-host.socket"
# User= and Group= name the krel user, which this machine may not have.
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "${work}/krel-host.socket" "${work}/krel-host.service" 2>&1 |
    grep -v -e "krel" -e '^$' && { echo "systemd-analyze found problems" >&2; exit 1; }
fi

socket=${work}/engine.sock
environment=$(sed -n 's/^Environment=//p' "${units}/krel-host.service")
systemd-socket-activate --seqpacket -l "${socket}" -E "${environment}" -- "${exec_start}" 2>"${work}/host.log" &
activator=$!
trap 'kill -TERM ${activator} 2>/dev/null || true; wait ${activator} 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do [[ -S ${socket} ]] && break; sleep 0.05; done
status=$("${prefix}/bin/krel" status --json --socket "${socket}")
grep -q '"version": ' <<<"${status}" || { echo "no status: ${status}" >&2; cat "${work}/host.log" >&2; exit 1; }
grep -q "\"socket\": \"${socket}\"" <<<"${status}"
# The unit's host isolates its clients (the default): the engine server is
# loaded in each client's worker, not in the host.
grep -q '"isolation": "client"' <<<"${status}"
kill -TERM ${activator}
wait ${activator} || { echo "the host did not exit 0" >&2; cat "${work}/host.log" >&2; exit 1; }
trap - EXIT
grep -q 'listening on .* (handed over by the service manager)' "${work}/host.log"
# KREL_LOG_LEVEL=info: the debug lines (those of every call) are off.
if grep -qE '^[^ ]+ [0-9]+ [0-9]+ D ' "${work}/host.log"; then echo "debug lines despite the unit's level" >&2; exit 1; fi
echo "the installed tree serves through its socket unit"
