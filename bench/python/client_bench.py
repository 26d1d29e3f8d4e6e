"""Python client benchmarks (not tests):

1. call overhead at one client, Python against the C++ SDK (`krel bench`,
   concurrency 1), on the scripted engine with "quiet=1": a no-tensor call
   and a call with one reused 6 MiB input tensor (2048 x 1024 BGR888);
2. Dask throughput on FaceDetect, 4 local worker processes against 1, in
   rounds that alternate which goes first, with the CPU each image costs the
   host, the workers and the driver + scheduler, and the host's busy cores;
3. the same over the scripted engine sleeping --sleep-ms a call: the Dask
   side's own scaling, with image reading and tasks but no engine CPU.

Usage: /usr/bin/python3 bench/python/client_bench.py [--build build/dev] [--seconds 3] [--images 200]
           [--workers 4] [--rounds 3] [--face-lib PATH] [--sleep-ms 40] [--only calls|dask] [--chunk N]
           [--host-arg ARG ...]
Starts its own krel-host; prints the figures and the ratios against the goals
(Python <= 1.5x the C++ SDK per call, 4 workers >= 3x one worker). Under
`taskset -c LIST` the host, the workers and the driver all stay on LIST.
"""

import argparse
import os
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


def _cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def _host_cpu_seconds(pid):
    """The host's CPU and that of its worker processes running now (under
    --isolate=client the engines run in them)."""
    total = _cpu_seconds(pid)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:  # ppid
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def dask_run(workers, socket, host_pid, lib, service_type, params, paths, chunk=None):
    """One timed map_images over a fresh LocalCluster of `workers` one-thread
    worker processes, every worker's session opened and its task path run
    before the clock starts. CPU per image of the host, of the workers and of
    this process (the driver and, in a LocalCluster, the scheduler), from
    /proc and time.process_time over the timed run."""
    import distributed
    import krel.dask
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(workers)
        krel.dask.open_sessions(client, lib, service_type, socket=socket)
        list(krel.dask.map_images(client, paths[:workers * 2], lib=lib, type=service_type, params=params,
                                  socket=socket, chunk=1))
        pids = list(client.run(os.getpid).values())
        host0, workers0, driver0 = _host_cpu_seconds(host_pid), sum(map(_cpu_seconds, pids)), time.process_time()
        start = time.perf_counter()
        results = list(krel.dask.map_images(client, paths, lib=lib, type=service_type, params=params,
                                            socket=socket, chunk=chunk))
        elapsed = time.perf_counter() - start
        count = len(paths)
        figures = {
            "rate": count / elapsed,
            "host_ms": (_host_cpu_seconds(host_pid) - host0) / count * 1e3,
            "workers_ms": (sum(map(_cpu_seconds, pids)) - workers0) / count * 1e3,
            "driver_ms": (time.process_time() - driver0) / count * 1e3,
            "task_ms": sum(r["ms"] for r in results) / count,
            # worker-thread time per image outside the task: Dask's own work, waits, the tail
            "outside_ms": (workers * elapsed * 1e3 - sum(r["ms"] for r in results)) / count,
            "host_cores": (_host_cpu_seconds(host_pid) - host0) / elapsed,
            "chunk": chunk or krel.dask.default_chunk(count, workers),
        }
    failed = [r for r in results if not r["ok"]]
    assert not failed, failed[0]
    return figures


def dask_series(label, workers, rounds, socket, host_pid, lib, service_type, params, paths, chunk=None):
    """1 worker against `workers`, `rounds` times, the order alternating."""
    print("== Dask, %s, %d images; %d rounds, 1 and %d workers alternating" % (label, len(paths), rounds, workers))
    print("   (per image: CPU ms of the host (its worker processes included), the workers, the driver + scheduler; ms in the task; worker-thread ms "
          "outside it)")
    ratios = []
    for round_ in range(rounds):
        order = (1, workers) if round_ % 2 == 0 else (workers, 1)
        rates = {}
        for count in order:
            f = dask_run(count, socket, host_pid, lib, service_type, params, paths, chunk)
            rates[count] = f["rate"]
            print("round %d, %d worker%s: %6.1f images/s | CPU host %6.1f, workers %5.1f, driver %4.1f | "
                  "task %6.1f, outside %5.1f | host cores busy %4.2f | chunk %d | load %s"
                  % (round_ + 1, count, "s" if count > 1 else " ", f["rate"], f["host_ms"], f["workers_ms"],
                     f["driver_ms"], f["task_ms"], f["outside_ms"], f["host_cores"], f["chunk"],
                     " ".join("%.1f" % x for x in os.getloadavg())))
        ratios.append(rates[workers] / rates[1])
    ratios.sort()
    print("%d workers / 1 worker, %s: %s; median %.2fx (goal >= 3)"
          % (workers, label, " ".join("%.2fx" % r for r in ratios), ratios[len(ratios) // 2]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--images", type=int, default=200)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--face-lib", help="the FaceDetect engine to run (default: the build's)")
    parser.add_argument("--sleep-ms", type=int, default=40,
                        help="the call of the Dask control series (the scripted engine's sleepMs; 0: no control)")
    parser.add_argument("--only", choices=("calls", "dask"), help="run one part only")
    parser.add_argument("--chunk", type=int, help="images per Dask task (default: map_images' own choice)")
    parser.add_argument("--host-arg", action="append", default=[],
                        help="one more argument for the krel-host the benchmark starts (e.g. --isolate=client)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    host_binary = os.path.join(build, "host", "krel-host")
    tool = os.path.join(build, "tools", "krel", "krel")
    scripted = os.path.join(build, "tests", "support", "engines", "libkrel_scripted_engine.so")
    face = os.path.abspath(args.face_lib) if args.face_lib else \
        os.path.join(build, "engines", "face_detect", "libkrel_face_detect.so")
    print("%d cores (nproc %d), affinity %s; uptime: %s" % (
        os.cpu_count(), len(os.sched_getaffinity(0)), _cpu_list(os.sched_getaffinity(0)),
        subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()))
    if args.host_arg:
        print("krel-host started with %s" % " ".join(args.host_arg))

    with tempfile.TemporaryDirectory() as tmp:
        socket = os.path.join(tmp, "engine.sock")
        host = subprocess.Popen([host_binary, "--socket", socket] + args.host_arg, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, KREL_LOG_LEVEL="none"))
        try:
            while not os.path.exists(socket):
                time.sleep(0.02)
            time.sleep(0.1)
            from PIL import Image
            if args.only != "dask":
                big = krel.ImageRegion(2048, 1024, "BGR888")
                big.pixels[...] = np.random.default_rng(1).integers(0, 255, big.pixels.shape, dtype=np.uint8)
                big_path = os.path.join(tmp, "big.png")
                Image.fromarray(np.ascontiguousarray(big.pixels[:, :, ::-1])).save(big_path)

                print("== call overhead, one client, scripted engine quiet=1, %.0f s each" % args.seconds)
                for label, image, path in (("no tensor", None, None), ("6 MiB tensor", big, big_path)):
                    py_rate, py_p50 = python_calls(socket, scripted, args.seconds, image)
                    cpp_rate, cpp_p50, cpp_out = cpp_calls(tool, socket, scripted, args.seconds, path)
                    print("%-13s Python %8.0f calls/s, p50 %7.1f us | C++ SDK %8.0f calls/s, p50 %7.1f us | "
                          "Python/C++ time per call %.2f (goal <= 1.5)"
                          % (label, py_rate, py_p50, cpp_rate, cpp_p50, cpp_rate / py_rate))
            if args.only == "calls":
                return

            source = Image.open(os.path.join(ROOT, "samples", "astronaut.png")).convert("RGB")
            paths = []
            for i in range(args.images):
                path = os.path.join(tmp, "img%03d.png" % i)
                (source if i % 2 == 0 else source.transpose(Image.FLIP_LEFT_RIGHT)).save(path)
                paths.append(path)
            dask_series("FaceDetect on 512 x 512 (%s)" % os.path.relpath(face, ROOT), args.workers, args.rounds,
                        socket, host.pid, face, "FaceDetect", {}, paths, args.chunk)
            if args.sleep_ms > 0:
                dask_series("control: scripted engine, sleepMs=%d, the same images" % args.sleep_ms, args.workers,
                            args.rounds, socket, host.pid, scripted, "Echo",
                            {"sleepMs": str(args.sleep_ms), "quiet": "1"}, paths, args.chunk)
        finally:
            host.terminate()
            host.wait()


def _cpu_list(cpus):
    cpus, spans = sorted(cpus), []
    for cpu in cpus:
        if spans and cpu == spans[-1][1] + 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in spans)


if __name__ == "__main__":
    main()
