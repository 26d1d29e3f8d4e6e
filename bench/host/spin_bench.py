#!/usr/bin/env python3
"""spin_bench: what the bounded spinning of a call's waits gives, in one run.

    bench/host/spin_bench.py BUILD_DIR [--results DIR] [--quick] [--only PART[,PART...]]
                             [--compare OTHER_BUILD_DIR]

BUILD_DIR is a release build with host_bench, krel and the engines
(scripts/bench-spin.sh makes build/release-bench). The script starts, each on
a socket in a private directory, four krel-hosts of this build with the engine
server (KREL_LOG_LEVEL=error): --isolate=none and --isolate=client (the
default), each spinning as its defaults say and with --spin-us 0; and the two
floors of host_bench (a thread per connection, regions written and read with
pwrite and pread): one blocking in recvmsg on both sides, one looking for 50
µs without blocking first on both sides. A client of a spinning host spins
as KREL_SPIN_US's default says, a client of a host with --spin-us 0 runs with
KREL_SPIN_US=0: the "blocking" rows are this build with spinning off, which
is the design before it. Everything runs at once and the rounds of the cases
take turns (the order rotating), so a change in the machine's load falls on
every case alike; each figure is also given as a ratio to the floors, or to
its blocking twin, of the same run. Parts (--only):

  calls    one client process (host_bench --client-worker), BenchEcho with
           0 B and with 6 MiB input and output tensors, calling back to back
           for a round; the sizes and paths take turns. Per path and size the
           median over the rounds of the mean call (wall time / calls) and
           of p50, and the CPU per call of the serving side (the host and its
           workers, or the floor server) and of the client
  clients  8 client processes at once, the same two sizes, on the four
           hosts: calls/s all together, serving and client CPU per call
  python   one client, the Python client (krel, this tree) against the C++
           SDK (host_bench's client worker) on the same engine and tensors,
           against the spinning and the blocking isolated host
  engines  FaceDetect and NeuralFaceDetect (samples/astronaut.png) and
           TextDetect (samples/cafe-sign.png): `krel bench --concurrency 1`
           and `--concurrency 8` (8 connections and services in one client
           process) through the spinning and the blocking isolated host and
           the spinning shared host, against `krel bench --in-process` (no
           host): images/s, the ratio to in process within each turn (the
           median reported)
  idle     100 connections from 20 Python processes, each connection with a
           service that has answered one call, then nothing: the host's CPU
           (with its workers) and the clients' over a quiet stretch, for the
           spinning isolated and shared hosts

--compare OTHER_BUILD_DIR adds that build's krel-host (both modes, with its
own engine server and host_bench as the clients) to the calls and clients
parts, and its isolated host to the engines: another design measured in the
same run (the engines are this build's).

The load average, how the machine's idle CPUs wait (its halt polling) and the
cores that other work kept busy (the machine's CPU time from /proc/stat less
this run's own) are recorded for the run and each part. It writes
DIR/spin.md (default bench/results). Python's standard library and this
tree's krel package only. About six minutes on a quiet machine; --quick
(short rounds, one turn) about one, a smoke run that is not for publishing.
"""

import argparse
import datetime
import os
import platform
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, HERE)

from isolation_bench import cpu_ticks, engine_server, machine_busy_seconds  # noqa: E402  (/proc probes, the server library)

SIZES = [("0 B", 0), ("6 MiB", 6 * 1024 * 1024)]
PARTS = ["calls", "clients", "python", "engines", "idle"]
POLL_US = 50  # the polling floor's look before it blocks (host_bench's kFloorPollUs)
# Engine, its library under BUILD/engines, its input in samples/, seconds a
# round at concurrency 1 (TextDetect's calls take some 100 ms: a longer round
# keeps the last call's share small).
ENGINES = [("FaceDetect", "face_detect/libkrel_face_detect.so", "astronaut.png", 3.0),
           ("NeuralFaceDetect", "neural_face/libkrel_neural_face.so", "astronaut.png", 3.0),
           ("TextDetect", "text_detect/libkrel_text_detect.so", "cafe-sign.png", 5.0)]
ENGINE_CONCURRENCY = [1, 8]
ENGINE_MODES = ["spin-client", "block-client", "spin-none", "inproc"]
IDLE_PROCESSES = 20
IDLE_CONNECTIONS = 5  # per process
# The goals this run is read against (not assertions).
GOAL_BLOCKING_FLOOR = 0.8
GOAL_POLLING_FLOOR = 2.0
GOAL_CLIENTS = 1.4
GOAL_PYTHON = 1.3
GOAL_ENGINE = 1.05
GOAL_IDLE_PERCENT = 1.0


# --------------------------------------------------------------------------
# The machine

def read_first_line(path):
    try:
        with open(path) as f:
            return f.readline().strip()
    except OSError:
        return ""


def halt_polling():
    """How idle CPUs wait here: the guest's halt polling (in use only as the cpuidle driver) and KVM's
    halt_poll_ns where this kernel has the module."""
    driver = read_first_line("/sys/devices/system/cpu/cpuidle/current_driver") or "unreadable"
    guest = read_first_line("/sys/module/haltpoll/parameters/guest_halt_poll_ns")
    kvm = read_first_line("/sys/module/kvm/parameters/halt_poll_ns")
    text = "cpuidle driver %s, guest_halt_poll_ns %s" % (driver, guest or "unreadable")
    if guest:
        text += " (in use)" if driver == "haltpoll" else " (not in use: another cpuidle driver)"
    return text + ", kvm halt_poll_ns " + (kvm or "unreadable")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as listed:
                found += [int(value) for value in listed.read().split()]
    except OSError:
        pass
    return found


def serving_seconds(pid):
    """CPU seconds of a serving process: itself, the children it has reaped and those still running (the
    workers of an isolated host)."""
    ticks = cpu_ticks(pid, with_children=True)
    for child in children(pid):
        try:
            ticks += cpu_ticks(child)
        except OSError:
            pass  # ended meanwhile (and reaped into the above, or about to be)
    return ticks / os.sysconf("SC_CLK_TCK")


class OtherWork:
    """The cores the rest of the machine kept busy over a stretch: the machine's CPU time less this run's own
    (this script, the children it has waited for, the servers and their workers), over the wall time."""

    def __init__(self, servers):
        self.servers = servers
        self.begin = (time.monotonic(), machine_busy_seconds(), self._own())

    def _own(self):
        used = 0.0
        for server in self.servers:
            try:
                used += serving_seconds(server.pid)
            except OSError:
                pass
        for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
            usage = resource.getrusage(who)
            used += usage.ru_utime + usage.ru_stime
        return used

    def cores(self):
        wall, busy, own = time.monotonic(), machine_busy_seconds(), self._own()
        return max(0.0, ((busy - self.begin[1]) - (own - self.begin[2])) / max(1e-9, wall - self.begin[0]))


# --------------------------------------------------------------------------
# Servers

class Server:
    def __init__(self, name, label, process, socket, build, spinning, pid=None):
        self.name, self.label, self.process, self.socket = name, label, process, socket
        self.build, self.spinning = build, spinning
        self.pid = pid or process.pid

    def client_env(self):
        env = dict(os.environ, KREL_LOG_LEVEL="error")
        env.pop("KREL_SPIN_US", None)
        if not self.spinning:
            env["KREL_SPIN_US"] = "0"
        return env


def wait_for_socket(process, socket, what):
    from krel.transport import Connection
    deadline = time.time() + 60
    while time.time() < deadline:
        if process.poll() is not None:
            raise SystemExit("%s ended at start (exit %d)" % (what, process.returncode))
        try:
            Connection(socket).close()
            return
        except Exception:
            time.sleep(0.05)
    process.kill()
    raise SystemExit(what + " did not come up")


def start_host(build, directory, name, label, isolate, spinning, log, spin_flag=True):
    """A krel-host of `build`; `spinning` False gives it --spin-us 0 (when `spin_flag`: a build that has the
    flag) and its clients KREL_SPIN_US=0."""
    socket = os.path.join(directory, name + ".sock")
    args = [os.path.join(build, "host", "krel-host"), "--socket", socket, "--load", engine_server(build),
            "--isolate=" + isolate]
    if not spinning and spin_flag:
        args += ["--spin-us", "0"]
    env = dict(os.environ, KREL_LOG_LEVEL="error")
    env.pop("KREL_SPIN_US", None)
    process = subprocess.Popen(args, stdout=log, stderr=log, env=env)
    wait_for_socket(process, socket, "krel-host (%s)" % label)
    return Server(name, label, process, socket, build, spinning)


def start_floor(build, directory, name, label, poll_us, log):
    socket = os.path.join(directory, name + ".sock")
    args = [os.path.join(build, "bench", "host", "host_bench"), "--floor-server", socket, "--threads", "--file-io"]
    if poll_us:
        args += ["--poll-us", str(poll_us)]
    process = subprocess.Popen(args, stdout=log, stderr=log)
    deadline = time.time() + 30
    while not os.path.exists(socket) and time.time() < deadline:
        if process.poll() is not None:
            raise SystemExit("%s ended at start" % label)
        time.sleep(0.02)
    return Server(name, label, process, socket, build, True)


# --------------------------------------------------------------------------
# Clients

def spawn(args, env):
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)


def cpp_worker(server, kind, size, ms):
    return spawn([os.path.join(server.build, "bench", "host", "host_bench"), "--client-worker", kind, server.socket,
                  str(size), str(ms)], server.client_env())


def python_worker(server, size, ms):
    lib = os.path.join(server.build, "bench", "host", "libkrel_bench_echo_engine.so")
    return spawn([sys.executable, os.path.abspath(__file__), "--python-worker", server.socket, str(size), str(ms), lib],
                 server.client_env())


def run_clients(server, workers):
    """Readies the workers, lets them go, and returns their reports with the server's CPU seconds meanwhile:
    ([(calls, elapsed_ns, p50_ns, p99_ns, cpu_ns)], server_seconds)."""
    try:
        for worker in workers:
            line = worker.stdout.readline().strip()
            if line != "ready":
                raise SystemExit("client of %s: %s" % (server.label, line or "ended"))
        before = serving_seconds(server.pid)
        for worker in workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        reports = [worker.stdout.readline().split() for worker in workers]
        # Every client has reported, so every timed call has been answered; an
        # isolated host's workers are still there (their clients are too).
        served = serving_seconds(server.pid) - before
    finally:
        for worker in workers:
            try:
                worker.stdin.close()
            except OSError:
                pass
            worker.wait()
    out = []
    for fields in reports:
        if len(fields) < 5 or fields[0] != "done":
            raise SystemExit("client of %s: %s" % (server.label, " ".join(fields) or "no report"))
        # A --compare build's worker may not report its CPU (None then).
        out.append(tuple(int(value) for value in fields[1:5]) + ((int(fields[5]) if len(fields) > 5 else None),))
    return out, served


def rotated(items, by):
    by %= len(items)
    return items[by:] + items[:by]


# --------------------------------------------------------------------------
# Parts

def part_calls(paths, rounds, ms):
    """{(path name, size): [round dicts]}; `paths`: [(server, worker kind)]."""
    results = {}
    for index in range(rounds):
        for size_label, size in SIZES:
            for server, kind in rotated(paths, index):
                maker = (lambda: python_worker(server, size, ms)) if kind == "python" else \
                    (lambda: cpp_worker(server, kind, size, ms))
                reports, served = run_clients(server, [maker()])
                calls, elapsed, p50, p99, cpu = reports[0]
                results.setdefault((server.name + ("/python" if kind == "python" else ""), size_label), []).append({
                    "mean_us": elapsed / calls / 1e3, "p50_us": p50 / 1e3, "p99_us": p99 / 1e3,
                    "server_us": served * 1e6 / calls, "client_us": None if cpu is None else cpu / calls / 1e3})
    return results


def part_clients(servers, count, rounds, ms):
    results = {}
    for index in range(rounds):
        for size_label, size in SIZES:
            for server in rotated(servers, index):
                reports, served = run_clients(server, [cpp_worker(server, "host", size, ms) for _ in range(count)])
                calls = sum(r[0] for r in reports)
                rate = sum(r[0] / (r[1] / 1e9) for r in reports)
                results.setdefault((server.name, size_label), []).append({
                    "rate": rate, "server_us": served * 1e6 / calls,
                    "client_us": None if None in (r[4] for r in reports) else sum(r[4] for r in reports) / calls / 1e3,
                    "p50_us": statistics.median(r[2] for r in reports) / 1e3})
    return results


def engine_run(build, mode, servers, engine, concurrency, seconds):
    """One `krel bench`: images/s, and the CPU ms per image of where the engine ran."""
    name, library, image, _ = engine
    args = [os.path.join(build, "tools", "krel", "krel"), "bench", "--lib", os.path.join(build, "engines", library),
            "--type", name, "--input", os.path.join(ROOT, "samples", image), "--concurrency", str(concurrency),
            "--duration", "%g" % seconds]
    server = servers.get(mode)
    env = server.client_env() if server else dict(os.environ, KREL_LOG_LEVEL="error")
    args += ["--socket", server.socket] if server else ["--in-process"]
    before = serving_seconds(server.pid) if server else 0.0
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    lines = [line.split() for line in output.splitlines() if line.split()[:1] == [str(concurrency)]]
    if process.returncode != 0 or not lines or lines[-1][2] != "0":
        raise SystemExit("krel bench (%s, %s): exit %d: %s" % (name, mode, process.returncode, output[-400:]))
    fields = lines[-1]
    if server:
        settle_workers(server.pid)
        cpu = serving_seconds(server.pid) - before
    else:
        cpu = usage.ru_utime + usage.ru_stime
    images = int(fields[1])
    return float(fields[3]), cpu * 1e3 / max(1, images)


def settle_workers(pid):
    """Waits (up to 10 s) until an isolated host's workers of the last client have ended."""
    deadline = time.time() + 10
    while children(pid) and time.time() < deadline:
        time.sleep(0.01)


def part_engines(build, servers, turns, quick):
    modes = ENGINE_MODES + (["before-client"] if "before-client" in servers else [])
    results = {}
    for engine in ENGINES:
        if not os.path.exists(os.path.join(build, "engines", engine[1])):
            continue
        for concurrency in ENGINE_CONCURRENCY:
            seconds = engine[3] * (0.4 if quick else 1.0)
            for turn in range(turns):
                rates = {}
                for mode in rotated(modes, turn):
                    rates[mode] = engine_run(build, mode, servers, engine, concurrency, seconds)
                results.setdefault((engine[0], concurrency), []).append(rates)
    return results


IDLE_WORKER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import krel
socket, lib, count = sys.argv[2], sys.argv[3], int(sys.argv[4])
clients = [krel.connect(socket) for _ in range(count)]
services = [client.init("BenchEcho", lib) for client in clients]
for service in services:
    service.process({}, raw=True)
print("ready", flush=True)
sys.stdin.read()
"""


def part_idle(servers, seconds):
    results = {}
    for server in servers:
        lib = os.path.join(server.build, "bench", "host", "libkrel_bench_echo_engine.so")
        idlers = [subprocess.Popen([sys.executable, "-c", IDLE_WORKER, os.path.join(ROOT, "python"), server.socket,
                                    lib, str(IDLE_CONNECTIONS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True, env=server.client_env()) for _ in range(IDLE_PROCESSES)]
        try:
            for idler in idlers:
                if idler.stdout.readline().strip() != "ready":
                    raise SystemExit("an idle client of %s did not get ready" % server.label)
            time.sleep(1.0)  # the last answers' spins and the reader threads' hand-overs are over
            host0 = serving_seconds(server.pid)
            clients0 = sum(cpu_ticks(idler.pid) for idler in idlers)
            start = time.monotonic()
            time.sleep(seconds)
            wall = time.monotonic() - start
            host = serving_seconds(server.pid) - host0
            clients = (sum(cpu_ticks(idler.pid) for idler in idlers) - clients0) / os.sysconf("SC_CLK_TCK")
            results[server.name] = {"host_percent": host / wall * 100, "clients_percent": clients / wall * 100,
                                    "connections": IDLE_PROCESSES * IDLE_CONNECTIONS, "seconds": wall}
        finally:
            for idler in idlers:
                idler.stdin.close()
            for idler in idlers:
                idler.wait()
    return results


def python_worker_main(socket, size, ms, lib):
    """A client worker in Python with host_bench's protocol: ready, go, done CALLS ELAPSED P50 P99 CPU."""
    import krel
    with krel.connect(socket) as client:
        service = client.init("BenchEcho", lib)
        regions = []
        if size:
            regions = [krel.Region(size, "bench-input"), krel.Region(size, "bench-output")]
            regions[0].write(b"\x5a" * size)
        inputs, outputs = regions[:1], regions[1:]

        def call():
            out = service.process({}, inputs, outputs, raw=True)
            if b"stamped" not in out:
                raise SystemExit("error the reply has no output parameter")

        for _ in range(200):
            call()
        print("ready", flush=True)
        if not sys.stdin.readline():
            return 1
        samples = []
        cpu0 = time.process_time_ns()
        start = time.perf_counter_ns()
        end = start + ms * 1000000
        now = start
        while now < end:
            before = now
            call()
            now = time.perf_counter_ns()
            samples.append(now - before)
        cpu = time.process_time_ns() - cpu0
        samples.sort()

        def rank(q):
            return samples[max(0, -(-int(q * len(samples) * 1000) // 1000) - 1)]

        print("done %d %d %d %d %d" % (len(samples), now - start, rank(0.5), rank(0.99), cpu), flush=True)
        for region in regions:
            region.close()
        service.destroy()
    return 0


# --------------------------------------------------------------------------
# The report

def med(rows, key):
    values = [row[key] for row in rows if row[key] is not None]
    return statistics.median(values) if values else None


def fixed(value, digits=1):
    if value is None:
        return "–"
    if abs(value) >= 1000:
        return "{:,.0f}".format(value)
    return "%.*f" % (digits if abs(value) >= 10 else max(digits, 2), value)


def ratio(a, b):
    return None if a is None or not b else a / b


def times(value):
    return "–" if value is None else "%.2f×" % value


def verdict(met):
    return "not measured" if met is None else "**met**" if met else "**missed**"


def write_report(path, run, calls, clients, python, engines, idle, labels):
    md = ["# Spinning waits: results of one run", ""]
    md.append("Generated by `bench/host/spin_bench.py` (method: bench/README.md, \"Spinning waits\"). Run %s with `%s` "
              "on %d cores (`nproc`), %s, Linux %s; %.0f s in all. Load average at the start %s, at the end %s; "
              "other work kept %.1f cores busy on average (the machine's CPU time less this run's own). Idle CPUs: "
              "%s. The client SDK's and the host's spin cap: the defaults (100 µs); \"blocking\": the same build "
              "with `--spin-us 0` and `KREL_SPIN_US=0`." % (
                  run["date"], run["command"], os.cpu_count(), run["cpu"], platform.release(), run["seconds"],
                  run["load_start"], run["load_end"], run["other_total"], run["halt"]))
    md.append("")
    for part, cores in run["other"]:
        md.append("- %s: other work %.1f cores, load average at its end %s" % (part, cores[0], cores[1]))
    md.append("")
    goals = []

    if calls:
        md += ["## One client", "",
               "One client process calling back to back, %d rounds of %.1f s per path and size, the sizes and paths "
               "in turns. Median over the rounds of each round's mean call (wall time / calls) and p50; serving CPU: "
               "the host with its workers (or the floor server) per call; client CPU: the client process's, all its "
               "threads, per call." % (run["rounds"], run["ms"] / 1000), "",
               "| Size | Path | mean µs | p50 µs | mean / blocking floor | mean / polling floor | serving CPU µs/call "
               "| client CPU µs/call |",
               "|---|---|---:|---:|---:|---:|---:|---:|"]
        for size_label, _ in SIZES:
            floor = calls.get(("floor", size_label))
            polling = calls.get(("floor-poll", size_label))
            floor_mean = med(floor, "mean_us") if floor else None
            polling_mean = med(polling, "mean_us") if polling else None
            for name in labels["calls"]:
                rows = calls.get((name, size_label))
                if not rows:
                    continue
                mean = med(rows, "mean_us")
                md.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    size_label, labels["names"][name], fixed(mean), fixed(med(rows, "p50_us")),
                    times(ratio(mean, floor_mean)), times(ratio(mean, polling_mean)), fixed(med(rows, "server_us")),
                    fixed(med(rows, "client_us"))))
        for name in ("spin-none", "spin-client"):
            detail, met = [], True
            for size_label, _ in SIZES:
                rows, floor, polling = (calls.get((n, size_label)) for n in (name, "floor", "floor-poll"))
                if not (rows and floor and polling):
                    met = None
                    break
                b = med(rows, "mean_us") / med(floor, "mean_us")
                p = med(rows, "mean_us") / med(polling, "mean_us")
                met = met and b <= GOAL_BLOCKING_FLOOR and p <= GOAL_POLLING_FLOOR
                detail.append("%s %s and %s" % (size_label, times(b), times(p)))
            goals.append(("one client (%s), 0 B and 6 MiB: mean call ≤ %.1f× the blocking floor's and ≤ %.0f× the "
                          "polling floor's" % (labels["names"][name], GOAL_BLOCKING_FLOOR, GOAL_POLLING_FLOOR),
                          ", ".join(detail), met))
        md.append("")

    if clients:
        md += ["## Eight clients", "",
               "8 client processes at once, %d rounds of %.1f s per host and size, in turns. calls/s all together "
               "(median over the rounds); serving and client CPU per call as above; the clients' median p50." % (
                   run["client_rounds"], run["ms"] / 1000), "",
               "| Size | Host | calls/s | × blocking | serving CPU µs/call | × blocking | client CPU µs/call | p50 µs |",
               "|---|---|---:|---:|---:|---:|---:|---:|"]
        for size_label, _ in SIZES:
            for name in labels["clients"]:
                rows = clients.get((name, size_label))
                if not rows:
                    continue
                twin = clients.get((labels["twin"].get(name, name), size_label))
                rate, cpu = med(rows, "rate"), med(rows, "server_us")
                md.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    size_label, labels["names"][name], fixed(rate), times(ratio(rate, med(twin, "rate")) if twin else None),
                    fixed(cpu), times(ratio(cpu, med(twin, "server_us")) if twin else None),
                    fixed(med(rows, "client_us")), fixed(med(rows, "p50_us"))))
        for name, against in (("spin-none", "block-none"), ("spin-client", "block-client"),
                              ("spin-none", "before-none"), ("spin-client", "before-client")):
            if not any(key[0] == against for key in clients):
                continue
            detail, met = [], True
            for size_label, _ in SIZES:
                rows, twin = clients.get((name, size_label)), clients.get((against, size_label))
                if not (rows and twin):
                    met = None
                    break
                r = med(rows, "rate") / med(twin, "rate")
                c = med(rows, "server_us") / med(twin, "server_us")
                met = met and r >= GOAL_CLIENTS and c <= 1.0
                detail.append("%s %s the calls/s at %s the CPU per call" % (size_label, times(r), times(c)))
            goals.append(("8 clients (%s): ≥ %.1f× the calls/s of %s, serving CPU per call no higher"
                          % (labels["names"][name], GOAL_CLIENTS, labels["names"][against]), ", ".join(detail), met))
        md.append("")

    if python:
        md += ["## The Python client", "",
               "One client, the Python client of this tree against the C++ SDK, the same engine (BenchEcho) and "
               "tensors, %d rounds in turns with the C++ rows above where both ran. Median of the round means." %
               run["rounds"], "",
               "| Size | Host | C++ mean µs | Python mean µs | Python / C++ | Python client CPU µs/call |",
               "|---|---|---:|---:|---:|---:|"]
        detail, met = [], True
        for size_label, _ in SIZES:
            for name in ("spin-client", "block-client"):
                cpp, py = python.get((name, size_label)), python.get((name + "/python", size_label))
                if not (cpp and py):
                    continue
                r = med(py, "mean_us") / med(cpp, "mean_us")
                md.append("| %s | %s | %s | %s | %s | %s |" % (size_label, labels["names"][name], fixed(med(cpp, "mean_us")),
                                                          fixed(med(py, "mean_us")), times(r), fixed(med(py, "client_us"))))
                if name == "spin-client":
                    met = met and r <= GOAL_PYTHON
                    detail.append("%s %s" % (size_label, times(r)))
        goals.append(("Python mean call ≤ %.1f× the C++ SDK's (spinning isolated host)" % GOAL_PYTHON,
                      ", ".join(detail), met if detail else None))
        md.append("")

    if engines:
        md += ["## Engines through the host and in process", "",
               "`krel bench` with one and with eight connections (and services) in one client process, %d turns "
               "of the four modes, the order rotating. ms/image = 1000 / images/s (all connections together); "
               "host / in process is taken within each turn, the median reported (each turn's in brackets); CPU "
               "per image: where the engine ran (the host with its workers, or the krel process)." % run["turns"], "",
               "| Engine | Connections | Mode | ms/image | host / in process | CPU ms/image |",
               "|---|---:|---|---:|---|---:|"]
        mode_names = dict(labels["names"], inproc="in process")
        for (engine, concurrency), turns in engines.items():
            for mode in [m for m in ENGINE_MODES + ["before-client"] if m in turns[0]]:
                rates = [t[mode][0] for t in turns]
                cpus = [t[mode][1] for t in turns]
                per = [t["inproc"][0] / t[mode][0] for t in turns]
                text = "–" if mode == "inproc" else "%s (%s)" % (times(statistics.median(per)),
                                                                 " ".join("%.2f" % v for v in per))
                md.append("| %s | %d | %s | %.3f | %s | %.2f |" % (engine, concurrency, mode_names[mode],
                                                                  1000 / statistics.median(rates), text,
                                                                  statistics.median(cpus)))
            per = statistics.median(t["inproc"][0] / t["spin-client"][0] for t in turns)
            goals.append(("%s, %d connection%s: through the host ≤ %.2f× in process" % (
                engine, concurrency, "" if concurrency == 1 else "s", GOAL_ENGINE), times(per), per <= GOAL_ENGINE))
        md.append("")

    if idle:
        md += ["## Idle clients", "",
               "%d connections from %d Python client processes, each connection with a service that has answered "
               "one call, then nothing for a stretch (after a second of quiet): the CPU the host spent with its "
               "workers, and the clients', as a share of one core." % (
                   IDLE_PROCESSES * IDLE_CONNECTIONS, IDLE_PROCESSES), "",
               "| Host | seconds | host % of a core | clients % of a core |", "|---|---:|---:|---:|"]
        for name, r in idle.items():
            md.append("| %s | %.1f | %.2f | %.2f |" % (labels["names"][name], r["seconds"], r["host_percent"],
                                                      r["clients_percent"]))
            goals.append(("a host (%s) with 100 idle clients < %.0f%% of one core" % (labels["names"][name],
                                                                                    GOAL_IDLE_PERCENT),
                          "%.2f%%" % r["host_percent"], r["host_percent"] < GOAL_IDLE_PERCENT))
        md.append("")

    md += ["## Goals", "", "| Goal | Figure | |", "|---|---|---|"]
    for goal, figure, met in goals:
        md.append("| %s | %s | %s |" % (goal, figure or "–", verdict(met)))
    md.append("")
    with open(path, "w") as out:
        out.write("\n".join(md))


# --------------------------------------------------------------------------

def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--python-worker":
        return python_worker_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    parser = argparse.ArgumentParser(description="the bounded spinning of a call's waits, measured")
    parser.add_argument("build")
    parser.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default=",".join(PARTS))
    parser.add_argument("--compare")
    args = parser.parse_args()
    parts = [p for p in args.only.split(",") if p]
    unknown = [p for p in parts if p not in PARTS]
    if unknown:
        parser.error("unknown part %s (parts: %s)" % (", ".join(unknown), ", ".join(PARTS)))
    build = os.path.abspath(args.build)
    rounds, client_rounds, turns, ms = (1, 1, 1, 300) if args.quick else (5, 3, 3, 1000)
    idle_seconds = 3.0 if args.quick else 10.0

    run = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           "command": os.environ.get("KREL_BENCH_COMMAND") or " ".join(shlex.quote(a) for a in sys.argv),
           "cpu": "unknown CPU", "load_start": load_average(), "halt": halt_polling(), "rounds": rounds,
           "client_rounds": client_rounds, "turns": turns, "ms": ms, "other": []}
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                run["cpu"] = line.split(":", 1)[1].strip()
                break
    begin = time.monotonic()
    directory = tempfile.mkdtemp(prefix="krel-spin-bench-")
    log = open(os.path.join(directory, "servers.log"), "w")
    names = {"floor": "floor (blocking)", "floor-poll": "floor, polling %d µs" % POLL_US,
             "spin-none": "shared, spinning", "block-none": "shared, blocking",
             "spin-client": "isolated, spinning", "block-client": "isolated, blocking",
             "before-none": "shared, --compare build", "before-client": "isolated, --compare build"}
    twin = {"spin-none": "block-none", "spin-client": "block-client", "before-none": "block-none",
            "before-client": "block-client"}
    servers = {}
    results = {"calls": {}, "clients": {}, "python": {}, "engines": {}, "idle": {}}
    try:
        servers["floor"] = start_floor(build, directory, "floor", names["floor"], 0, log)
        servers["floor-poll"] = start_floor(build, directory, "floor-poll", names["floor-poll"], POLL_US, log)
        for isolate in ("none", "client"):
            servers["spin-" + isolate] = start_host(build, directory, "spin-" + isolate, names["spin-" + isolate],
                                                    isolate, True, log)
            servers["block-" + isolate] = start_host(build, directory, "block-" + isolate, names["block-" + isolate],
                                                     isolate, False, log)
            if args.compare:
                # Its clients (its own host_bench; this build's krel for the
                # engines) do not spin: the design before spinning.
                other = start_host(os.path.abspath(args.compare), directory, "before-" + isolate,
                                   names["before-" + isolate], isolate, False, log, spin_flag=False)
                servers["before-" + isolate] = other
        hosts = [n for n in ("spin-none", "block-none", "spin-client", "block-client", "before-none", "before-client")
                 if n in servers]
        all_other = OtherWork(list(servers.values()))

        def timed(part, body):
            if part not in parts:
                return
            print("== %s (load %s)" % (part, load_average()), flush=True)
            other = OtherWork(list(servers.values()))
            results[part] = body()
            run["other"].append((part, (other.cores(), load_average())))

        call_paths = [(servers["floor"], "floor"), (servers["floor-poll"], "floor-poll")] + \
            [(servers[n], "host") for n in hosts]
        if "python" in parts:
            call_paths += [(servers[n], "python") for n in ("spin-client", "block-client")]
        if "calls" in parts or "python" in parts:
            def both():
                return part_calls(call_paths, rounds, ms)
            part = "calls" if "calls" in parts else "python"
            timed(part, both)
            if "python" in parts:
                results["python"] = results[part]
        timed("clients", lambda: part_clients([servers[n] for n in hosts], 8, client_rounds, ms))
        timed("engines", lambda: part_engines(build, servers, turns, args.quick))
        timed("idle", lambda: part_idle([servers["spin-client"], servers["spin-none"]], idle_seconds))
        run["other_total"] = all_other.cores()
    finally:
        for server in servers.values():
            server.process.terminate()
        for server in servers.values():
            try:
                server.process.wait(10)
            except subprocess.TimeoutExpired:
                server.process.kill()
                server.process.wait()
        log.close()
        shutil.rmtree(directory, ignore_errors=True)
    run["load_end"] = load_average()
    run["seconds"] = time.monotonic() - begin
    labels = {"names": names, "twin": twin,
              "calls": ["floor", "floor-poll"] + hosts, "clients": hosts}
    os.makedirs(args.results, exist_ok=True)
    path = os.path.join(args.results, "spin.md")
    write_report(path, run, results["calls"] if "calls" in parts else {}, results["clients"],
                 results["python"] if "python" in parts else {}, results["engines"], results["idle"], labels)
    print("wrote " + path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
