#!/usr/bin/env bash
# Run by ctest: the installed tree serves through its socket unit. Installs
# the build into a scratch prefix, checks the units with systemd-analyze, the
# tmpfiles.d entry with systemd-tmpfiles (in a scratch root) and that the
# guides the units' Documentation= names are installed, then does what
# systemd would do with them: listens where the socket unit says (moved into
# the scratch directory), starts the unit's ExecStart with its Environment=
# and the flags of an EnvironmentFile= (KREL_HOST_ARGS, split at white space)
# through systemd-socket-activate at the first connection, and asks the
# installed krel for the host's status through that socket.
#   check_service.sh BUILD_DIR WORK_DIR CONFIGURED_PREFIX
set -euo pipefail
build=$1 work=$2 configured=$3
rm -rf "${work}"
mkdir -p "${work}"
prefix=${work}/prefix
cmake --install "${build}" --prefix "${prefix}" >/dev/null
units=${prefix}/lib/systemd/system
tmpfiles=${prefix}/lib/tmpfiles.d/krel.conf
for file in "${units}/krel-host.service" "${units}/krel-host.socket" "${prefix}/lib/sysusers.d/krel.conf" \
  "${tmpfiles}"; do
  [[ -f ${file} ]] || { echo "not installed: ${file}" >&2; exit 1; }
done
grep -qx 'ListenSequentialPacket=/run/krel/engine.sock' "${units}/krel-host.socket"
grep -qx 'RuntimeDirectory=krel' "${units}/krel-host.service"
grep -qx 'Type=notify' "${units}/krel-host.service"
grep -qx 'EnvironmentFile=-/etc/default/krel-host' "${units}/krel-host.service"
# Every guide the units name is installed.
for url in $(sed -n 's/^Documentation=//p' "${units}/krel-host.service" "${units}/krel-host.socket"); do
  guide=${url#file://}
  guide=${prefix}${guide#"${configured}"}
  [[ -f ${guide} ]] || { echo "Documentation= names ${url}, not installed (${guide})" >&2; exit 1; }
done

# /run/krel as the tmpfiles.d entry makes it at boot: root's, group krel, 0750.
root=${work}/root
mkdir -p "${root}/etc" "${root}/run"
printf 'root:x:0:\nkrel:x:990:\n' >"${root}/etc/group"
printf 'root:x:0:0::/root:/bin/sh\n' >"${root}/etc/passwd"
systemd-tmpfiles --root="${root}" --create "${tmpfiles}"
[[ $(stat -c '%a %u %g' "${root}/run/krel") == "750 0 990" ]] ||
  { echo "/run/krel from the tmpfiles.d entry: $(stat -c '%a %u %g' "${root}/run/krel")" >&2; exit 1; }

# The unit names the configured prefix; here the tree lives in the scratch
# one. Its own flags come first, then $KREL_HOST_ARGS.
exec_line=$(sed -n 's/^ExecStart=//p' "${units}/krel-host.service")
[[ ${exec_line} == *' $KREL_HOST_ARGS' ]] || { echo "ExecStart= without \$KREL_HOST_ARGS: ${exec_line}" >&2; exit 1; }
read -r -a exec_words <<<"${exec_line% \$KREL_HOST_ARGS}"
exec_start=${prefix}${exec_words[0]#"${configured}"}
[[ -x ${exec_start} ]] || { echo "ExecStart ${exec_start} is not executable" >&2; exit 1; }
# Its workers run as krel-worker, whom the sysusers entry creates and this
# machine may not have (as User=krel below): without it, as the host's user.
unit_args=("${exec_words[@]:1}")
[[ "${unit_args[*]}" == "--worker-user krel-worker" ]] || { echo "ExecStart args: ${unit_args[*]}" >&2; exit 1; }
grep -qx 'u krel-worker -:krel-worker "krel engine workers" /nonexistent /usr/sbin/nologin' \
  "${prefix}/lib/sysusers.d/krel.conf"
grep -qx 'AmbientCapabilities=CAP_SETUID CAP_SETGID CAP_KILL' "${units}/krel-host.service"
if ! getent passwd krel-worker >/dev/null; then unit_args=(); fi
sed "s|^ExecStart=.*|ExecStart=${exec_start} ${unit_args[*]} \$KREL_HOST_ARGS|" "${units}/krel-host.service" \
  >"${work}/krel-host.service"
cp "${units}/krel-host.socket" "${work}/krel-host.socket"
# User= and Group= name the krel user, which this machine may not have.
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "${work}/krel-host.socket" "${work}/krel-host.service" 2>&1 |
    grep -v -e "krel" -e '^$' && { echo "systemd-analyze found problems" >&2; exit 1; }
fi

socket=${work}/engine.sock
environment=$(sed -n 's/^Environment=//p' "${units}/krel-host.service")
# An operator's /etc/default/krel-host, its value split as systemd splits an
# unbraced $VAR, after the unit's own flags.
printf 'KREL_HOST_ARGS="--workers 3 --metrics-address 127.0.0.1:0"\n' >"${work}/default"
read -ra operator_args <<<"$(sed -n 's/^KREL_HOST_ARGS="\(.*\)"$/\1/p' "${work}/default")"
host_args=("${unit_args[@]}" "${operator_args[@]}")
systemd-socket-activate --seqpacket -l "${socket}" -E "${environment}" -- "${exec_start}" "${host_args[@]}" \
  2>"${work}/host.log" &
activator=$!
trap 'kill -TERM ${activator} 2>/dev/null || true; wait ${activator} 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do [[ -S ${socket} ]] && break; sleep 0.05; done
status=$("${prefix}/bin/krel" status --json --socket "${socket}")
grep -q '"version": ' <<<"${status}" || { echo "no status: ${status}" >&2; cat "${work}/host.log" >&2; exit 1; }
grep -q "\"socket\": \"${socket}\"" <<<"${status}"
grep -q '"workers": 3' <<<"${status}" || { echo "KREL_HOST_ARGS not passed: ${status}" >&2; exit 1; }
# The unit's host isolates its clients (the default): the engine server is
# loaded in each client's worker, not in the host.
grep -q '"isolation": "client"' <<<"${status}"
kill -TERM ${activator}
wait ${activator} || { echo "the host did not exit 0" >&2; cat "${work}/host.log" >&2; exit 1; }
trap - EXIT
grep -q 'listening on .* (handed over by the service manager)' "${work}/host.log"
grep -q 'metrics at http://127.0.0.1:' "${work}/host.log"
# KREL_LOG_LEVEL=info: the debug lines (those of every call) are off.
if grep -qE '^[^ ]+ [0-9]+ [0-9]+ D ' "${work}/host.log"; then echo "debug lines despite the unit's level" >&2; exit 1; fi
echo "the installed tree serves through its socket unit"
