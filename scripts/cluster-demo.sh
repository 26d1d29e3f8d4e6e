#!/usr/bin/env bash
# A rehearsal of several machines on this one: three network namespaces
# (m1, m2, m3) on a private subnet of their own, each a "machine" with its own
# krel-host (its own socket) and a Dask worker (Debian's python3-distributed)
# that calls it, the Dask scheduler on m1. It runs `python3 -m krel batch
# --scheduler tcp://10.231.0.1:8786` over a folder of images on one, two and
# three machines and prints the images/s of each, then once more on three
# machines while m3's dask-worker and krel-host are SIGKILLed mid-run; every
# run must give every image's result exactly once, equal to a local run
# (`python3 -m krel batch` on m1's host, no scheduler).
#
#   scripts/cluster-demo.sh [--images N] [--build-dir DIR]
#
#   --images N       images in the folder (default 120; made from samples/)
#   --build-dir DIR  use krel-host, the engine server and FaceDetect as built
#                    in DIR, building nothing (the ctest test does this);
#                    without it the dev preset is built as scripts/demo.sh does
#
# Needs root (network namespaces, `ip netns`); where they cannot be made it
# prints "cluster-demo: SKIP: ..." and exits 77. KREL_PYTHON names the
# interpreter (default /usr/bin/python3, the one Debian's python3-* packages
# belong to). The namespaces are linked by a bridge inside a fourth one (sw),
# so the machine's own network gets no interface, address or route, and
# nothing leaves the subnet. Everything it makes (namespaces, processes,
# the temporary folder) goes on every exit path; KREL_KEEP=1 keeps the folder
# (results, logs) and names it.
#
# docs/operations.md, "A rehearsal on one machine", describes it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

images=120
build=
while (($#)); do
  case $1 in
    --images) images=${2:?--images needs a number}; shift 2 ;;
    --build-dir) build=${2:?--build-dir needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "cluster-demo: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
if ! [[ ${images} =~ ^[0-9]+$ ]] || ((images < 12)); then
  echo "cluster-demo: --images needs a number, 12 or more" >&2
  exit 2
fi
python=${KREL_PYTHON:-/usr/bin/python3}
helper=${repo}/scripts/cluster-demo.py

skip() { echo "cluster-demo: SKIP: $*"; exit 77; }

# --- can this machine make network namespaces? -------------------------------
[[ $(id -u) -eq 0 ]] || skip "network namespaces need root (this is uid $(id -u))"
command -v ip >/dev/null || skip "no ip command (Debian's iproute2)"
tag=krel-demo-$$
probe=${tag}-probe
if ! err=$({ ip netns add "${probe}" && ip netns exec "${probe}" true &&
             ip -n "${probe}" link add p0 type veth peer name p1 &&
             ip -n "${probe}" link add br0 type bridge; } 2>&1); then
  ip netns del "${probe}" 2>/dev/null || true
  skip "cannot make network namespaces with veth pairs and a bridge here: ${err}"
fi
ip netns del "${probe}"

# --- the programs ------------------------------------------------------------
if [[ -z ${build} ]]; then
  scripts/install-deps.sh
  build=build/dev
  echo "== building (preset dev)"
  cmake --preset dev >/dev/null
  cmake --build "${build}" -j "${KREL_JOBS:-$(nproc)}" --target krel-host krel_engine_server krel_face_detect
fi
build=$(cd "${build}" && pwd)
host=${build}/host/krel-host
server=${build}/cvengine/libkrel_engine_server.so
engine=${build}/engines/face_detect/libkrel_face_detect.so
for file in "${host}" "${server}" "${engine}"; do
  [[ -e ${file} ]] || { echo "cluster-demo: ${file} was not built" >&2; exit 1; }
done
"${python}" -c 'import distributed, PIL' 2>/dev/null ||
  { echo "cluster-demo: ${python} lacks distributed or PIL (python3-distributed, python3-pil)" >&2; exit 1; }

# --- cleanup, on every exit path ---------------------------------------------
machines=(m1 m2 m3)
work=$(mktemp -d /tmp/krel-cluster-demo-XXXXXX)
made_netns=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # Every process of a namespace, however it was started, then the
  # namespaces (their veth ends and the bridge go with them).
  for ns in "${made_netns[@]}"; do
    ip netns pids "${ns}" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  done
  for ns in "${made_netns[@]}"; do
    for _ in $(seq 1 100); do
      [[ -z $(ip netns pids "${ns}" 2>/dev/null) ]] && break
      sleep 0.05
    done
    ip netns del "${ns}" 2>/dev/null || true
  done
  if ((status != 0)) && [[ -d ${work} ]]; then
    for log in "${work}"/*/*.log "${work}"/*.log; do
      [[ -s ${log} ]] || continue
      echo "cluster-demo: ${log#"${work}"/}:" >&2
      tail -n 20 "${log}" | sed 's/^/  /' >&2
    done
  fi
  if [[ -n ${KREL_KEEP:-} ]]; then
    echo "cluster-demo: kept ${work}" >&2
  else
    rm -rf "${work}"
  fi
  exit "${status}"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

in_ns() { local ns=$1; shift; ip netns exec "${tag}-${ns}" "$@"; }

# --- the network: m1, m2, m3 on 10.231.0.0/24, bridged inside sw --------------
echo "== network namespaces ${tag}-{m1,m2,m3} on 10.231.0.0/24, bridged in ${tag}-sw"
ip netns add "${tag}-sw"
made_netns+=("${tag}-sw")
ip -n "${tag}-sw" link add br0 type bridge
ip -n "${tag}-sw" link set br0 up
ip -n "${tag}-sw" link set lo up
for i in 1 2 3; do
  ns=${tag}-m${i}
  ip netns add "${ns}"
  made_netns+=("${ns}")
  ip -n "${tag}-sw" link add "m${i}" type veth peer name eth0 netns "${ns}"
  ip -n "${tag}-sw" link set "m${i}" master br0 up
  ip -n "${ns}" addr add "10.231.0.${i}/24" dev eth0
  ip -n "${ns}" link set eth0 up
  ip -n "${ns}" link set lo up
done
scheduler=tcp://10.231.0.1:8786

# --- the machines: a krel-host each, then the scheduler on m1 ------------------
export PYTHONPATH=${repo}/python${PYTHONPATH:+:${PYTHONPATH}}
export KREL_LOG_LEVEL=${KREL_LOG_LEVEL:-error}
for m in "${machines[@]}"; do
  mkdir -p "${work}/${m}"
  in_ns "${m}" "${host}" --socket "${work}/${m}/engine.sock" --load "${server}" 2>"${work}/${m}/host.log" &
  disown  # cleanup ends it with its namespace; no job notice from bash then
done
for m in "${machines[@]}"; do
  for _ in $(seq 1 200); do
    [[ -S ${work}/${m}/engine.sock ]] && break
    sleep 0.05
  done
  [[ -S ${work}/${m}/engine.sock ]] || { echo "cluster-demo: krel-host of ${m} did not start" >&2; exit 1; }
done

in_ns m1 "${python}" -m distributed.cli.dask_scheduler --host 10.231.0.1 --port 8786 --no-dashboard \
  >"${work}/scheduler.log" 2>&1 &
disown
for _ in $(seq 1 400); do
  in_ns m1 bash -c 'exec 3<>/dev/tcp/10.231.0.1/8786' 2>/dev/null && break
  sleep 0.05
done
in_ns m1 bash -c 'exec 3<>/dev/tcp/10.231.0.1/8786' 2>/dev/null ||
  { echo "cluster-demo: the Dask scheduler did not start" >&2; exit 1; }

start_worker() {
  local m=$1 i=${1#m}
  # The worker calls its own machine's host, through KREL_SOCKET; no nanny,
  # so a worker killed stays dead like a lost machine.
  in_ns "${m}" env KREL_SOCKET="${work}/${m}/engine.sock" \
    "${python}" -m distributed.cli.dask_worker "${scheduler}" --name "${m}" --host "10.231.0.${i}" \
    --nthreads 1 --no-nanny --no-dashboard --local-directory "${work}/${m}/dask" \
    >"${work}/${m}/worker.log" 2>&1 &
  disown
}

# --- the images and the local run --------------------------------------------
echo "== ${images} images from samples/"
"${python}" "${helper}" images "${work}/images" "${images}" "${repo}/samples"
batch=("${python}" -m krel batch --lib "${engine}" --type FaceDetect --input-dir "${work}/images" --json)
echo "== local run: python3 -m krel batch (m1's host, no scheduler)"
in_ns m1 "${batch[@]}" --socket "${work}/m1/engine.sock" >"${work}/local.jsonl" 2>"${work}/local.log"

# --- one, two, three machines; then three, losing m3 mid-run -----------------
echo "== python3 -m krel batch --scheduler ${scheduler}"
echo "   (images/s from the first result to the last: the driver's start and the engines' init are not counted)"
run() {
  local name=$1 count=$2 label=$3
  shift 3
  in_ns m1 "${python}" "${helper}" batch --out "${work}/${name}.jsonl" --scheduler "${scheduler}" \
    --machines "${count}" --label "${label}" "$@" -- "${batch[@]}" --scheduler "${scheduler}" \
    2>"${work}/${name}.log"
  "${python}" "${helper}" compare "${work}/local.jsonl" "${work}/${name}.jsonl" "${images}"
}
start_worker m1
run one 1 "one machine"
start_worker m2
run two 2 "two machines"
start_worker m3
run three 3 "three machines"
# m3 goes once a quarter of the results are in, while it holds tasks.
run lost 3 "three machines, m3 lost mid-run" --kill m3 --kill-netns "${tag}-m3" --kill-after $((images / 4))
echo "== every run: each of the ${images} images' results exactly once, equal to the local run"
