"""Python client benchmarks (not tests):

1. call overhead at one client, Python against the C++ SDK (`krel bench`,
   concurrency 1), on the scripted engine with "quiet=1": a no-tensor call
   and a call with one reused 6 MiB input tensor (2048 x 1024 BGR888);
2. Dask throughput on FaceDetect, 4 local worker processes against 1.

Usage: /usr/bin/python3 bench/python/client_bench.py [--build build/dev] [--seconds 3] [--images 200]
Starts its own krel-host; prints the figures and the ratios against the goals
(Python <= 1.5x the C++ SDK per call, 4 workers >= 3x one worker).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))

import numpy as np  # noqa: E402

import krel  # noqa: E402


def python_calls(socket, lib, seconds, image=None):
    with krel.connect(socket) as client, client.init("Echo", lib) as service:
        params = {"quiet": "1"}
        inputs = []
        if image is not None:
            params["inputDescription"] = image.description
            inputs = [image]
        for _ in range(50):
            service.process(params, inputs, raw=True)
        times = []
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            start = time.perf_counter()
            service.process(params, inputs, raw=True)
            times.append(time.perf_counter() - start)
    times.sort()
    return len(times) / seconds, times[len(times) // 2] * 1e6


def cpp_calls(tool, socket, lib, seconds, image_path=None):
    args = [tool, "bench", "--socket", socket, "--lib", lib, "--type", "Echo", "--param", "quiet=1",
            "--concurrency", "1", "--duration", str(seconds)]
    if image_path:
        args += ["--input", image_path]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    # concurrency requests failures throughput/s p50 ms p90 ms p99 ms max ms
    fields = out.strip().splitlines()[-1].split()
    throughput, median = float(fields[3]), float(fields[4]) * 1000
    return throughput, median, out.strip()


def dask_throughput(workers, socket, lib, paths):
    import distributed
    import krel.dask
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as client:
        list(krel.dask.map_images(client, paths[:workers * 4], lib=lib, type="FaceDetect", socket=socket))  # warm
        start = time.perf_counter()
        results = list(krel.dask.map_images(client, paths, lib=lib, type="FaceDetect", socket=socket))
        elapsed = time.perf_counter() - start
    assert all(r["ok"] for r in results)
    return len(paths) / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--images", type=int, default=200)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    host_binary = os.path.join(build, "host", "krel-host")
    tool = os.path.join(build, "tools", "krel", "krel")
    scripted = os.path.join(build, "tests", "support", "engines", "libkrel_scripted_engine.so")
    face = os.path.join(build, "engines", "face_detect", "libkrel_face_detect.so")

    with tempfile.TemporaryDirectory() as tmp:
        socket = os.path.join(tmp, "engine.sock")
        host = subprocess.Popen([host_binary, "--socket", socket], stderr=subprocess.DEVNULL,
                                env=dict(os.environ, KREL_LOG_LEVEL="none"))
        try:
            while not os.path.exists(socket):
                time.sleep(0.02)
            time.sleep(0.1)
            from PIL import Image
            big = krel.ImageRegion(2048, 1024, "BGR888")
            big.pixels[...] = np.random.default_rng(1).integers(0, 255, big.pixels.shape, dtype=np.uint8)
            big_path = os.path.join(tmp, "big.png")
            Image.fromarray(np.ascontiguousarray(big.pixels[:, :, ::-1])).save(big_path)

            print("== call overhead, one client, scripted engine quiet=1, %.0f s each (%d cores)"
                  % (args.seconds, os.cpu_count()))
            for label, image, path in (("no tensor", None, None), ("6 MiB tensor", big, big_path)):
                py_rate, py_p50 = python_calls(socket, scripted, args.seconds, image)
                cpp_rate, cpp_p50, cpp_out = cpp_calls(tool, socket, scripted, args.seconds, path)
                print("%-13s Python %8.0f calls/s, p50 %7.1f us | C++ SDK %8.0f calls/s, p50 %7.1f us | "
                      "Python/C++ time per call %.2f (goal <= 1.5)"
                      % (label, py_rate, py_p50, cpp_rate, cpp_p50, cpp_rate / py_rate))

            source = Image.open(os.path.join(ROOT, "samples", "astronaut.png")).convert("RGB")
            paths = []
            for i in range(args.images):
                path = os.path.join(tmp, "img%03d.png" % i)
                (source if i % 2 == 0 else source.transpose(Image.FLIP_LEFT_RIGHT)).save(path)
                paths.append(path)
            print("== Dask on FaceDetect, %d images of 512 x 512" % len(paths))
            one = dask_throughput(1, socket, face, paths)
            four = dask_throughput(4, socket, face, paths)
            print("1 worker  %7.1f images/s" % one)
            print("4 workers %7.1f images/s, %.2fx (goal >= 3)" % (four, four / one))
        finally:
            host.terminate()
            host.wait()


if __name__ == "__main__":
    main()
