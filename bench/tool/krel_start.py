#!/usr/bin/env python3
"""How long `krel` takes to start and finish a command that needs no image:
`--version`, `status` against a running krel-host, `inspect` of a saved
Context. Each command runs RUNS times after one warm-up run; the figures are
wall times of the whole process (fork, exec, dynamic loading, the command,
exit), as python's time.perf_counter sees them around subprocess.run.

    bench/tool/krel_start.py [--krel PATH] [--host PATH] [--runs N]

Defaults: build/dev's krel and krel-host, 100 runs. Not part of ctest.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def measure(argv, runs):
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9)], times[0]


def start_host(host, socket):
    process = subprocess.Popen([host, "--socket", socket, "--isolate=none"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, env=dict(os.environ, KREL_LOG_LEVEL="info"))
    for line in process.stderr:  # the host says when it listens
        if "listening on" in line:
            # The rest of its log is read and dropped, so that it never blocks on a full pipe.
            threading.Thread(target=process.stderr.read, daemon=True).start()
            return process
    raise SystemExit("krel-host ended before it listened")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--krel", default=os.path.join(ROOT, "build/dev/tools/krel/krel"))
    parser.add_argument("--host", default=os.path.join(ROOT, "build/dev/host/krel-host"))
    parser.add_argument("--runs", type=int, default=100)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        context = os.path.join(work, "context.bin")
        with open(context, "wb") as out:
            out.write(bytes(4))  # an empty Context: its entry count, 0
        socket = os.path.join(work, "engine.sock")
        host = start_host(args.host, socket)
        try:
            commands = [["--version"], ["status", "--socket", socket], ["inspect", context, "--as", "context"]]
            print(f"{args.krel}, {args.runs} runs each, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
            for words in commands:
                median, p90, best = measure([args.krel] + words, args.runs)
                print(f"  krel {' '.join(words[:1]):<10} median {median:6.1f} ms, p90 {p90:6.1f} ms, min {best:6.1f} ms")
        finally:
            host.terminate()
            host.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
