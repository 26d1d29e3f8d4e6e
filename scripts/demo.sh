#!/usr/bin/env bash
# The demo: finds the face in samples/astronaut.png with the FaceDetect engine
# and with NeuralFaceDetect (BlazeFace, with its keypoints), and the text of
# samples/cafe-sign.png with TextDetect, all served by a real krel-host, and
# writes the annotated pictures.
#
#   scripts/demo.sh [IMAGE [OUTPUT]]
#
# KREL_BUILD_DIR picks another build tree for the dev preset (default
# build/dev, the one scripts/build.sh makes); KREL_JOBS the build's parallel
# jobs (default: every core).
#
# Installs what is missing (scripts/install-deps.sh), configures (which fetches
# the neural models, scripts/fetch-models.sh) and builds the dev preset (only
# what the demo runs), starts krel-host on a private socket,
# runs `krel run` with the engine, prints the boxes found and stops the host
# again, also when something fails.
set -euo pipefail
cd "$(dirname "$0")/.."

image=${1:-samples/astronaut.png}
output=${2:-out/$(basename "${image%.*}")-faces.png}
preset=dev
build=${KREL_BUILD_DIR:-build/${preset}}

scripts/install-deps.sh
echo "== building (preset ${preset})"
cmake --preset "${preset}" -B "${build}" >/dev/null
cmake --build "${build}" -j "${KREL_JOBS:-$(nproc)}" --target krel krel-host krel_engine_server krel_face_detect \
  krel_neural_face krel_text_detect

krel=${build}/tools/krel/krel
host=${build}/host/krel-host
server=${build}/cvengine/libkrel_engine_server.so
engine=${build}/engines/face_detect/libkrel_face_detect.so
neural=${build}/engines/neural_face/libkrel_neural_face.so
text=${build}/engines/text_detect/libkrel_text_detect.so
for file in "${krel}" "${host}" "${server}" "${engine}" "${neural}" "${text}"; do
  [[ -e ${file} ]] || { echo "demo: ${file} was not built" >&2; exit 1; }
done

# A private socket, so the demo never talks to (or disturbs) another host.
work=$(mktemp -d /tmp/krel-demo-XXXXXX)
socket=${work}/engine.sock
host_pid=
stop_host() {
  local status=$?
  if [[ -n ${host_pid} ]] && kill -0 "${host_pid}" 2>/dev/null; then
    kill -TERM "${host_pid}" 2>/dev/null || true
    wait "${host_pid}" 2>/dev/null || true
  fi
  if ((status != 0)) && [[ -s ${work}/host.log ]]; then
    echo "demo: krel-host log:" >&2
    sed 's/^/  /' "${work}/host.log" >&2
  fi
  rm -rf "${work}"
  exit "${status}"
}
trap stop_host EXIT
trap 'exit 130' INT TERM

echo "== starting krel-host on ${socket}"
KREL_LOG_LEVEL=${KREL_LOG_LEVEL:-error} "${host}" --socket "${socket}" --load "${server}" 2>"${work}/host.log" &
host_pid=$!
for _ in $(seq 1 200); do
  [[ -S ${socket} ]] && break
  kill -0 "${host_pid}" 2>/dev/null || { echo "demo: krel-host exited" >&2; exit 1; }
  sleep 0.05
done
[[ -S ${socket} ]] || { echo "demo: krel-host did not open ${socket}" >&2; exit 1; }

echo "== krel run --type FaceDetect --input ${image} --output ${output}"
mkdir -p "$(dirname "${output}")"
result=$("${krel}" run --socket "${socket}" --lib "${engine}" --type FaceDetect \
  --input "${image}" --output "${output}")
echo "${result}" | sed 's/^/  /'

faces=$(sed -n 's/^faces: //p' <<<"${result}")
boxes=$(sed -n 's/^boxes: //p' <<<"${result}")
echo "== ${faces:-0} face(s) found in ${image}"
if [[ -n ${boxes} ]]; then
  n=0
  IFS=';' read -ra list <<<"${boxes}"
  for box in "${list[@]}"; do
    IFS=',' read -r x y w h <<<"${box}"
    n=$((n + 1))
    echo "  face ${n}: x=${x} y=${y} width=${w} height=${h}"
  done
fi
echo "== annotated image: ${output}"

neural_output=out/$(basename "${image%.*}")-neural-faces.png
echo "== krel run --type NeuralFaceDetect --input ${image} --output ${neural_output}"
"${krel}" run --socket "${socket}" --lib "${neural}" --type NeuralFaceDetect \
  --input "${image}" --output "${neural_output}" | sed 's/^/  /'
echo "== annotated image (boxes and keypoints): ${neural_output}"

sign=samples/cafe-sign.png
text_output=out/cafe-sign-text.png
echo "== krel run --type TextDetect --config recognize=1 --input ${sign} --output ${text_output}"
"${krel}" run --socket "${socket}" --lib "${text}" --type TextDetect --config recognize=1 \
  --input "${sign}" --output "${text_output}" | sed 's/^/  /'
echo "== annotated image (text regions): ${text_output}"
