#!/usr/bin/env python3
"""isolation_bench: what krel-host --isolate=client costs against --isolate=none.

    bench/host/isolation_bench.py BUILD_DIR [--results DIR] [--quick]

BUILD_DIR is a release build with host_bench (scripts/bench.sh makes
build/release-bench). For each mode the script starts krel-host with the
engine server (KREL_LOG_LEVEL=error, one worker thread per core) on a socket
in a private directory and measures:

  latency     1 and 8 client processes (host_bench --client-worker host),
              BenchEcho, 0 B and 6 MiB tensors: the per-call p50 and p99 the
              clients measured and their summed call rate; three rounds per
              case, alternating between the two hosts (which run at once),
              medians reported
  first call  20 fresh client processes, each timing its first call and its
              second one (a Process of a service id that does not exist, which
              the engine server refuses at once): under isolation the first
              one starts the client's worker and loads the engine server in it
  memory      Pss and Private (Private_Clean + Private_Dirty) from
              /proc/PID/smaps_rollup of the process the engine server runs in
              (the host, or the client's worker): with the engine server alone
              (after that first call) and with FaceDetect loaded (a
              host_bench --client-worker host-face that has made its warm-up
              calls)

It writes DIR/isolation.md (default bench/results). Python's standard library
only; the host and client processes are the real ones.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

from krel.client import Client  # noqa: E402

SIZES = [("0 B", 0), ("6 MiB", 6 * 1024 * 1024)]
CLIENTS = [1, 8]
ROUNDS = 3  # per mode and case, alternating; the medians are reported


def start_host(build, socket, mode, log):
    env = dict(os.environ, KREL_LOG_LEVEL="error")
    args = [os.path.join(build, "host", "krel-host"), "--socket", socket,
            "--load", engine_server(build), "--isolate=" + mode]
    host = subprocess.Popen(args, stdout=log, stderr=log, env=env)
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            Client(socket).close()
            return host
        except Exception:
            time.sleep(0.05)
    host.kill()
    raise SystemExit("krel-host did not come up")


def engine_server(build):
    folder = os.path.join(build, "cvengine")
    for name in sorted(os.listdir(folder)):
        if name.startswith("libkrel_engine_server.so"):
            return os.path.join(folder, name)
    raise SystemExit("no engine server in " + folder)


def client_worker(build, kind, socket, size, ms):
    return subprocess.Popen([os.path.join(build, "bench", "host", "host_bench"), "--client-worker", kind, socket,
                             str(size), str(ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def latency_round(build, socket, clients, size, ms):
    workers = [client_worker(build, "host", socket, size, ms) for _ in range(clients)]
    for worker in workers:
        line = worker.stdout.readline().strip()
        if line != "ready":
            raise SystemExit("client worker: " + line)
    for worker in workers:
        worker.stdin.write("go\n")
        worker.stdin.flush()
    p50s, p99s, rate = [], [], 0.0
    for worker in workers:
        fields = worker.stdout.readline().split()
        worker.wait()
        if not fields or fields[0] != "done":
            raise SystemExit("client worker: " + " ".join(fields))
        calls, elapsed, p50, p99 = (int(value) for value in fields[1:5])
        p50s.append(p50)
        p99s.append(p99)
        rate += calls / (elapsed / 1e9)
    return statistics.median(p50s), max(p99s), rate


def first_calls(socket, count):
    """Each sample in a fresh process: microseconds of its first and second call."""
    samples = []
    for _ in range(count):
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(read_end)
            client = Client(socket)
            times = []
            for _ in range(2):
                begin = time.perf_counter()
                client.call(3, [])  # Process without a request region: refused by the engine server
                times.append((time.perf_counter() - begin) * 1e6)
            os.write(write_end, ("%f %f\n" % tuple(times)).encode())
            client.close()
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as answer:
            first, second = (float(value) for value in answer.read().split())
        os.waitpid(child, 0)
        samples.append((first, second))
    return samples


def rollup(pid):
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as rollup_file:
        for line in rollup_file:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                values[parts[0][:-1]] = int(parts[1])
    return values.get("Pss", 0), values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)


def children(pid):
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as listed:
            found += [int(value) for value in listed.read().split()]
    return found


def worker_of(host_pid, client_pid):
    for child in children(host_pid):
        with open("/proc/%d/cmdline" % child, "rb") as cmdline:
            args = cmdline.read().split(b"\0")
        if b"--client-pid" in args and args[args.index(b"--client-pid") + 1] == str(client_pid).encode():
            return child
    return None


def memory(build, socket, host, mode, kind):
    """Pss and Private KiB of the process the engine runs in, while a client holds it."""
    if kind == "alone":
        read_end, write_end = os.pipe()
        hold_read, hold_write = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(read_end)
            os.close(hold_write)
            client = Client(socket)
            client.call(3, [])
            os.write(write_end, b"x")
            os.read(hold_read, 1)
            client.close()
            os._exit(0)
        os.close(write_end)
        os.close(hold_read)
        os.read(read_end, 1)
        time.sleep(0.2)
        target = host.pid if mode == "none" else worker_of(host.pid, child)
        figures = rollup(target)
        os.write(hold_write, b"x")
        os.waitpid(child, 0)
        os.close(read_end)
        os.close(hold_write)
        return figures
    worker = client_worker(build, "host-face", socket, 0, 100)
    line = worker.stdout.readline().strip()
    if line != "ready":
        raise SystemExit("client worker: " + line)
    target = host.pid if mode == "none" else worker_of(host.pid, worker.pid)
    figures = rollup(target)
    worker.stdin.write("go\n")
    worker.stdin.flush()
    worker.stdout.readline()
    worker.wait()
    return figures


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    results = os.path.join(HERE, "..", "results")
    quick = "--quick" in sys.argv
    if "--results" in sys.argv:
        results = sys.argv[sys.argv.index("--results") + 1]
    ms = 300 if quick else 3000
    starts = 5 if quick else 20
    directory = tempfile.mkdtemp(prefix="krel-isolation-bench-")
    rows, first, mem = {}, {}, {}
    hosts, logs = {}, []
    try:
        # Both hosts run at once and the rounds alternate between them, so a
        # change in the machine's load falls on both modes alike.
        for mode in ("none", "client"):
            log = open(os.path.join(directory, mode + ".log"), "w")
            logs.append(log)
            hosts[mode] = (start_host(build, os.path.join(directory, mode + ".sock"), mode, log),
                           os.path.join(directory, mode + ".sock"))
        for label, size in SIZES:
            for clients in CLIENTS:
                samples = {"none": [], "client": []}
                for _ in range(ROUNDS):
                    for mode in ("none", "client"):
                        samples[mode].append(latency_round(build, hosts[mode][1], clients, size, ms))
                for mode in ("none", "client"):
                    rows[(mode, label, clients)] = tuple(statistics.median(r[i] for r in samples[mode])
                                                         for i in range(3))
        for mode in ("none", "client"):
            host, socket = hosts[mode]
            first[mode] = first_calls(socket, starts)
            mem[(mode, "alone")] = memory(build, socket, host, mode, "alone")
            if os.path.exists(os.path.join(build, "engines", "face_detect", "libkrel_face_detect.so")):
                mem[(mode, "face")] = memory(build, socket, host, mode, "face")
        write_report(results, rows, first, mem, quick)
    finally:
        for host, _ in hosts.values():
            host.terminate()
            host.wait(timeout=60)
        for log in logs:
            log.close()
        shutil.rmtree(directory, ignore_errors=True)


def write_report(results, rows, first, mem, quick):
    cpu = ""
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    load = open("/proc/loadavg").read().split()[0]
    lines = ["# krel-host --isolate=client against --isolate=none", "",
             "Made by `bench/host/isolation_bench.py build/release-bench`%s on %s, %d cores, %s; load average %s "
             "at the end of the run." % (" --quick" if quick else "", cpu, os.cpu_count(), time.strftime("%Y-%m-%d"),
                                        load), "",
             "## Per call (BenchEcho, host_bench client processes)", "",
             "| Tensors | Clients | none p50 µs | client p50 µs | extra p50 µs | none p99 µs | client p99 µs |"
             " none calls/s | client calls/s |",
             "|---|---|---|---|---|---|---|---|---|"]
    for label, _ in SIZES:
        for clients in CLIENTS:
            none, iso = rows[("none", label, clients)], rows[("client", label, clients)]
            lines.append("| %s | %d | %.1f | %.1f | %+.1f | %.1f | %.1f | %.0f | %.0f |" % (
                label, clients, none[0] / 1e3, iso[0] / 1e3, (iso[0] - none[0]) / 1e3, none[1] / 1e3,
                iso[1] / 1e3, none[2], iso[2]))
    lines += ["", "## First call of a client process (Python client, %d fresh processes)" % len(first["none"]), "",
              "| Mode | first call, median ms | first call, max ms | second call, median ms |", "|---|---|---|---|"]
    for mode in ("none", "client"):
        samples = first[mode]
        lines.append("| %s | %.2f | %.2f | %.3f |" % (
            mode, statistics.median(s[0] for s in samples) / 1e3, max(s[0] for s in samples) / 1e3,
            statistics.median(s[1] for s in samples) / 1e3))
    lines += ["", "## Memory of the process the engines run in (smaps_rollup, KiB)", "",
              "| Mode | Process | engine server alone: Pss | Private | with FaceDetect: Pss | Private |",
              "|---|---|---|---|---|---|"]
    for mode, process in (("none", "the host (shared by all clients)"), ("client", "one client's worker")):
        alone = mem.get((mode, "alone"), (0, 0))
        face = mem.get((mode, "face"))
        face_text = "%d | %d" % face if face else "n/a | n/a"
        lines.append("| %s | %s | %d | %d | %s |" % (mode, process, alone[0], alone[1], face_text))
    os.makedirs(results, exist_ok=True)
    with open(os.path.join(results, "isolation.md"), "w") as out:
        out.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
