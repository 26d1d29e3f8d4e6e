#!/usr/bin/env python3
"""isolation_bench: what krel-host --isolate=client costs against --isolate=none.

    bench/host/isolation_bench.py BUILD_DIR [--results DIR] [--quick] [--compare OTHER_BUILD_DIR]

BUILD_DIR is a release build with host_bench, krel and the engines
(scripts/bench.sh makes build/release-bench). The script starts two krel-hosts
with the engine server (KREL_LOG_LEVEL=error, one worker thread per core), one
--isolate=none and one --isolate=client, each on a socket in a private
directory; they run at once and the rounds of the modes take turns, so a
change in the machine's load falls on every mode alike. It measures:

  latency     1, 8 and 16 client processes (host_bench --client-worker host),
              BenchEcho, 0 B and 6 MiB tensors: the per-call p50 and p99 the
              clients measured and their summed call rate; three rounds per
              case, alternating between the two hosts, medians reported; and
              the CPU the serving side spent per call (utime + stime from
              /proc/PID/stat between "go" and the last client's report): the
              host, and under isolation the host and its worker processes
              apart
  engines     FaceDetect and NeuralFaceDetect (samples/astronaut.png) and
              TextDetect (samples/cafe-sign.png) with 4 and 8 client
              processes, each a `krel bench --concurrency 1` with a service of
              its own: against the isolated host, against the shared host, and
              as many `krel bench --in-process` processes (the engine server
              and the engine inside each client: no host at all, what the
              machine gives this work). Three rounds, the three modes in turns
              (the order rotating); images/s is the sum of the processes'
              throughput, and each ratio is taken within a round (the median
              of the three reported). The machine is shared: a turn (one round
              of each mode) during which other work kept more than a core busy
              (the machine's CPU time from /proc/stat less this run's own) is
              measured again, up to three times a case
  first call  20 fresh client processes per host, the hosts in turns (the
              order turning around each time, no worker of an earlier client
              still ending), each timing its first call and its second one (a
              Process of a service id that does not exist, which the engine
              server refuses at once): under isolation the first one starts
              the client's worker and loads the engine server in it
  memory      Pss and Private (Private_Clean + Private_Dirty) from
              /proc/PID/smaps_rollup of the process the engine server runs in
              (the host, or the client's worker): with the engine server alone
              (after that first call; the median of 5 clients, the hosts in
              turns) and with FaceDetect loaded (a host_bench --client-worker
              host-face that has made its warm-up calls)

--compare OTHER_BUILD_DIR also starts that build's krel-host --isolate=client
(with its own engine server and host_bench) and measures its first calls and
its worker's memory in turns with this build's: the before and after of a
change of the worker, in one run.

It writes DIR/isolation.md (default bench/results), with the machine's load
average at the start and at the end of the run and the cores that other work
kept busy meanwhile (the load average counts this run's own threads too: an
engine round of 8 processes keeps some 120 runnable). Python's standard library
only; the host and client processes are the real ones. About five minutes on a
quiet machine, up to eight when engine turns are measured again; --quick
(shorter rounds, one turn of each engine case) about one, a smoke run that is
not for publishing.
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "python"))

from krel.client import Client  # noqa: E402

SIZES = [("0 B", 0), ("6 MiB", 6 * 1024 * 1024)]
CLIENTS = [1, 8, 16]
ROUNDS = 3  # per mode and case, in turns; the medians are reported
# Engine, its library under BUILD/engines, its input in samples/, seconds a
# round (TextDetect's calls take some 100 ms alone and several times that with
# 8 processes at once: a longer round keeps the last call's share small).
ENGINES = [("FaceDetect", "face_detect/libkrel_face_detect.so", "astronaut.png", 3.0),
           ("NeuralFaceDetect", "neural_face/libkrel_neural_face.so", "astronaut.png", 3.0),
           ("TextDetect", "text_detect/libkrel_text_detect.so", "cafe-sign.png", 5.0)]
ENGINE_CLIENTS = [4, 8]
ENGINE_MODES = ["client", "none", "inproc"]  # the isolated host, the shared host, no host
# The machine is shared: an engine turn (one round of each mode) during which
# other work kept more than this many cores busy is measured again, at most
# MAX_DROPPED times a case (the rows say how often).
OTHER_WORK_LIMIT = 1.0
MAX_DROPPED = 3
# The figures of the design before this one (the host relaying every call to
# the worker), bench/results/isolation.md of 2026-12-24: the goals for the
# first call and the worker's memory are "as before or better". With
# --compare, the other build's figures of the same run are the yardstick.
BEFORE_FIRST_CALL_MS = 5.90
BEFORE_WORKER_PRIVATE_KIB = 524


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


def cpu_ticks(pid, with_children=False):
    """utime + stime of `pid` in clock ticks (and of its children that it has reaped)."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if with_children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks


def serving_ticks(host_pid):
    """The host's ticks and its children's (the workers under isolation), each by pid."""
    ticks = {"host": cpu_ticks(host_pid)}
    for child in children(host_pid):
        try:
            ticks[child] = cpu_ticks(child)
        except OSError:
            pass  # ended meanwhile
    return ticks


def latency_round(build, host_pid, socket, clients, size, ms):
    """Median p50, worst p99, summed calls/s; the host's and its workers' CPU µs per call."""
    workers = [client_worker(build, "host", socket, size, ms) for _ in range(clients)]
    for worker in workers:
        line = worker.stdout.readline().strip()
        if line != "ready":
            raise SystemExit("client worker: " + line)
    before = serving_ticks(host_pid)
    for worker in workers:
        worker.stdin.write("go\n")
        worker.stdin.flush()
    p50s, p99s, rate, calls_made = [], [], 0.0, 0
    reports = []
    for worker in workers:
        reports.append(worker.stdout.readline().split())
    # Every client has reported, so every timed call has been answered; the
    # workers of an isolated host are still there (their clients have not
    # closed their connections yet).
    after = serving_ticks(host_pid)
    for worker, fields in zip(workers, reports):
        worker.wait()
        if not fields or fields[0] != "done":
            raise SystemExit("client worker: " + " ".join(fields))
        calls, elapsed, p50, p99 = (int(value) for value in fields[1:5])
        p50s.append(p50)
        p99s.append(p99)
        rate += calls / (elapsed / 1e9)
        calls_made += calls
    tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
    host_us = (after["host"] - before["host"]) * tick_us / calls_made
    worker_us = sum(after[pid] - before[pid] for pid in after if pid != "host" and pid in before) * tick_us / calls_made
    return statistics.median(p50s), max(p99s), rate, host_us, worker_us


def engine_round(build, mode, hosts, engine, clients, seconds):
    """`clients` krel bench processes at once: summed images/s, the serving side's CPU ms per image,
    the median of their p50s, and how far apart their timed windows ended (s)."""
    name, library, image, _ = engine
    args = [os.path.join(build, "tools", "krel", "krel"), "bench", "--lib", os.path.join(build, "engines", library),
            "--type", name, "--input", os.path.join(ROOT, "samples", image), "--concurrency", "1",
            "--duration", "%g" % seconds]
    args += ["--in-process"] if mode == "inproc" else ["--socket", hosts[mode][1]]
    host_pid = hosts[mode][0].pid if mode != "inproc" else None
    # The isolated host's workers are its children, reaped once their clients
    # have gone: their CPU reaches the host's cutime and cstime.
    host_before = cpu_ticks(host_pid, with_children=True) if host_pid else 0
    env = dict(os.environ, KREL_LOG_LEVEL="error")
    procs = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
             for _ in range(clients)]
    results = [None] * clients
    others = [[] for _ in range(clients)]

    def read(index):
        for line in procs[index].stdout:
            fields = line.split()
            if len(fields) == 8 and fields[0] == "1":
                results[index] = (time.monotonic(), fields)
            elif line.strip():
                others[index].append(line.strip())

    readers = [threading.Thread(target=read, args=(index,)) for index in range(clients)]
    for reader in readers:
        reader.start()
    client_ticks = 0.0
    for proc in procs:
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        client_ticks += usage.ru_utime + usage.ru_stime
    for reader in readers:
        reader.join()
    for index, proc in enumerate(procs):
        proc.stdout.close()
        if proc.returncode != 0 or results[index] is None or results[index][1][2] != "0":
            raise SystemExit("krel bench (%s, %s): exit %d: %s" % (name, mode, proc.returncode,
                                                                   " / ".join(others[index][-3:])))
    if host_pid:
        settle_workers(host_pid)
        cpu_s = (cpu_ticks(host_pid, with_children=True) - host_before) / os.sysconf("SC_CLK_TCK")
    else:
        cpu_s = client_ticks
    images = sum(int(r[1][1]) for r in results)
    rate = sum(float(r[1][3]) for r in results)
    ends = [r[0] for r in results]
    return rate, cpu_s * 1e3 / images, statistics.median(float(r[1][4]) for r in results), max(ends) - min(ends)


def settle_workers(host_pid):
    """Waits (up to 10 s) until the host has no child process: its clients' workers have ended."""
    deadline = time.time() + 10
    while children(host_pid) and time.time() < deadline:
        time.sleep(0.01)


def machine_busy_seconds():
    """CPU time the whole machine has spent (user, nice, system, irq, softirq; not idle, iowait or steal)."""
    with open("/proc/stat") as stat:
        fields = [int(value) for value in stat.readline().split()[1:]]
    return (fields[0] + fields[1] + fields[2] + fields[5] + fields[6]) / os.sysconf("SC_CLK_TCK")


def own_seconds(hosts):
    """CPU time of this run's processes: the script, the clients it has waited for, the hosts and their workers."""
    ticks = 0
    for host, _, _, _ in hosts.values():
        try:
            ticks += cpu_ticks(host.pid, with_children=True)
            ticks += sum(cpu_ticks(worker) for worker in children(host.pid))
        except OSError:
            pass  # a worker ended meanwhile
    used = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        used += usage.ru_utime + usage.ru_stime
    return used + ticks / os.sysconf("SC_CLK_TCK")


class OtherWork:
    """How many cores the rest of the machine kept busy over a stretch of the run: the machine's CPU time less
    this run's own, over the wall time. The load average counts this run's own threads too (an engine round of 8
    processes keeps some 120 runnable); this does not."""

    def __init__(self, hosts):
        self.hosts = hosts
        self.begin = (time.monotonic(), machine_busy_seconds(), own_seconds(hosts))

    def cores(self):
        wall, busy, own = time.monotonic(), machine_busy_seconds(), own_seconds(self.hosts)
        return max(0.0, ((busy - self.begin[1]) - (own - self.begin[2])) / (wall - self.begin[0]))


def load_average():
    with open("/proc/loadavg") as loadavg:
        return loadavg.read().split()[:3]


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


def memory(build, socket, host, isolated, kind):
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
        target = worker_of(host.pid, child) if isolated else host.pid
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
    target = worker_of(host.pid, worker.pid) if isolated else host.pid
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
    other = None
    if "--compare" in sys.argv:
        other = os.path.abspath(sys.argv[sys.argv.index("--compare") + 1])
    ms = 300 if quick else 2000
    starts = 5 if quick else 20
    engine_rounds = 1 if quick else ROUNDS
    run = {"began": time.time(), "load_start": load_average(), "loads": [], "quick": quick, "compare": other,
           "build": build}
    directory = tempfile.mkdtemp(prefix="krel-isolation-bench-")
    rows, engines, others, first, mem = {}, {}, {}, {}, {}
    hosts, logs = {}, []
    try:
        # name: (the host's process, its socket, its build, isolated)
        started = [("none", build, "none"), ("client", build, "client")]
        if other:
            started.append(("before", other, "client"))
        for name, tree, mode in started:
            log = open(os.path.join(directory, name + ".log"), "w")
            logs.append(log)
            socket = os.path.join(directory, name + ".sock")
            hosts[name] = (start_host(tree, socket, mode, log), socket, tree, mode == "client")
        whole_run = OtherWork(hosts)
        for label, size in SIZES:
            for clients in CLIENTS:
                run["loads"].append(float(load_average()[0]))
                other_work = OtherWork(hosts)
                samples = {"none": [], "client": []}
                for _ in range(ROUNDS):
                    for mode in ("none", "client"):
                        samples[mode].append(latency_round(build, hosts[mode][0].pid, hosts[mode][1], clients, size,
                                                           ms))
                for mode in ("none", "client"):
                    rows[(mode, label, clients)] = tuple(statistics.median(r[i] for r in samples[mode])
                                                         for i in range(5))
                ratios = [(c[0] / n[0], c[2] / n[2]) for n, c in zip(samples["none"], samples["client"])]
                rows[("ratio", label, clients)] = tuple(statistics.median(r[i] for r in ratios) for i in range(2))
                rows[("other", label, clients)] = other_work.cores()
        # Before the engine rounds, which leave their engines loaded in the
        # shared host: its memory is that of the engine server (and BenchEcho).
        run["loads"].append(float(load_average()[0]))
        first = {name: [] for name in hosts}
        for turn in range(starts):
            # The order turns around every time; each first call waits until
            # the workers of earlier ones have ended.
            for name in list(hosts) if turn % 2 == 0 else reversed(list(hosts)):
                host, socket, _, _ = hosts[name]
                settle_workers(host.pid)
                first[name] += first_calls(socket, 1)
        alone = {name: [] for name in hosts}
        for _ in range(5):
            for name, (host, socket, tree, isolated) in hosts.items():
                alone[name].append(memory(tree, socket, host, isolated, "alone"))
        for name, (host, socket, tree, isolated) in hosts.items():
            mem[(name, "alone")] = tuple(statistics.median(sample[i] for sample in alone[name]) for i in range(2))
            if os.path.exists(os.path.join(tree, "engines", "face_detect", "libkrel_face_detect.so")):
                mem[(name, "face")] = memory(tree, socket, host, isolated, "face")
        for engine in ENGINES:
            if not os.path.exists(os.path.join(build, "engines", engine[1])) or not os.path.exists(
                    os.path.join(build, "tools", "krel", "krel")):
                continue
            seconds = engine[3] / 3 if quick else engine[3]
            for clients in ENGINE_CLIENTS:
                run["loads"].append(float(load_average()[0]))
                samples = {mode: [] for mode in ENGINE_MODES}
                kept, dropped = [], 0
                while len(kept) < engine_rounds:
                    turn = len(kept)
                    other_work = OtherWork(hosts)
                    measured = {mode: engine_round(build, mode, hosts, engine, clients, seconds)
                                for mode in ENGINE_MODES[turn % 3:] + ENGINE_MODES[:turn % 3]}
                    cores = other_work.cores()
                    if cores > OTHER_WORK_LIMIT and dropped < MAX_DROPPED:
                        dropped += 1
                        continue
                    kept.append(cores)
                    for mode in ENGINE_MODES:
                        samples[mode].append(measured[mode])
                engines[(engine[0], clients)] = samples
                others[(engine[0], clients)] = (max(kept), dropped)
        run["ended"] = time.time()
        run["load_end"] = load_average()
        run["other_cores"] = whole_run.cores()
        write_report(results, run, rows, engines, others, first, mem)
    finally:
        for host, _, _, _ in hosts.values():
            host.terminate()
            host.wait(timeout=60)
        for log in logs:
            log.close()
        shutil.rmtree(directory, ignore_errors=True)


def engine_figures(samples):
    """Medians of the rounds per mode, and the medians of the ratios taken within each round."""
    figures = {mode: tuple(statistics.median(r[i] for r in samples[mode]) for i in range(4)) for mode in ENGINE_MODES}
    rounds = list(zip(samples["client"], samples["none"], samples["inproc"]))
    ratios = {
        "rounds": [c[0] / p[0] for c, _, p in rounds],
        "client/inproc": statistics.median(c[0] / p[0] for c, _, p in rounds),
        "none/inproc": statistics.median(n[0] / p[0] for _, n, p in rounds),
        "client/none": statistics.median(c[0] / n[0] for c, n, _ in rounds),
    }
    skew = max(r[3] for mode in ENGINE_MODES for r in samples[mode])
    return figures, ratios, skew


def verdict(met, text):
    return "| %s | %s |" % (text, "met" if met else "**missed**")


def write_report(results, run, rows, engines, others, first, mem):
    cpu = ""
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    minutes = (run["ended"] - run["began"]) / 60
    flags = (" --quick" if run["quick"] else "") + (
        " --compare " + os.path.relpath(run["compare"], ROOT) if run["compare"] else "")
    lines = ["# krel-host --isolate=client against --isolate=none", "",
             "Made by `/usr/bin/python3 bench/host/isolation_bench.py %s%s` on %s, %d cores "
             "(`os.cpu_count()`), Linux %s, %s, %.1f minutes. Load average (1, 5, 15 min) at the start %s, at the end "
             "%s; the 1-minute figure between the cases %.1f to %.1f (it counts this run's own threads: an engine "
             "round of 8 processes keeps some 120 runnable). Other work on the machine kept %.2f cores busy on "
             "average (the machine's CPU time, `/proc/stat`, less this run's own processes; \"other cores\" below: "
             "the same for each case). Both hosts run throughout; the rounds of the modes take turns, and every "
             "ratio is taken within this run." % (
                 os.path.relpath(run["build"], ROOT), flags, cpu, os.cpu_count(), os.uname().release,
                 time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(run["began"])), minutes,
                 " ".join(run["load_start"]), " ".join(run["load_end"]), min(run["loads"]), max(run["loads"]),
                 run["other_cores"]),
             "",
             "## Per call (BenchEcho, host_bench client processes)", "",
             "p50: the median of the clients' p50s; p99: the worst client's; calls/s summed over the clients; the "
             "median of %d rounds per mode, and client/none taken per pair of rounds (median). CPU µs per call: "
             "utime + stime of the host and, under isolation, of its worker processes, from \"go\" to the last "
             "client's report, over the calls made." % ROUNDS, "",
             "| Tensors | Clients | none p50 µs | client p50 µs | client/none p50 | none p99 µs | client p99 µs |"
             " none calls/s | client calls/s | client/none calls/s | none: host CPU µs/call |"
             " client: host CPU µs/call | client: workers' CPU µs/call | other cores |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for label, _ in SIZES:
        for clients in CLIENTS:
            none, iso = rows[("none", label, clients)], rows[("client", label, clients)]
            ratio = rows[("ratio", label, clients)]
            lines.append("| %s | %d | %.1f | %.1f | %.2f× | %.1f | %.1f | %.0f | %.0f | %.2f× | %.1f | %.1f | %.1f |"
                         " %.2f |" % (label, clients, none[0] / 1e3, iso[0] / 1e3, ratio[0], none[1] / 1e3,
                                      iso[1] / 1e3, none[2], iso[2], ratio[1], none[3], iso[3], iso[4],
                                      rows[("other", label, clients)]))
    engine_rows = {key: engine_figures(samples) for key, samples in engines.items()}
    if engine_rows:
        rounds = len(next(iter(engines.values()))["client"])
        lines += ["", "## Engines, one `krel bench --concurrency 1` process per client", "",
                  "Each client process has its own connection and service (in process: the engine server and the "
                  "engine inside it) and calls as fast as it can with the same image; \"in process\" is as many "
                  "`krel bench --in-process` processes, no host at all. Images/s: the sum of the processes' "
                  "throughput, the median of %d rounds (the modes in turns, the order rotating); each ratio is "
                  "taken within a round, the median reported (isolated / in process: each round's in brackets). CPU "
                  "ms/image: what the process the engine runs in spent per image (the shared host; the isolated "
                  "host with its workers, which it has reaped; in process, the krel processes, client included), "
                  "loading the engine included. p50: the "
                  "median of the processes' p50s. Rounds of %s s; \"ends\": how far apart the processes' timed "
                  "windows ended, the most in any round of the row (they start together, after their services' "
                  "Init; each ends with its last call). Other cores: the most that other work kept busy in a turn (a "
                  "round of each mode) of the row; a turn with more than %.1f was measured again, at most %d times "
                  "a row (\"turns again\")." % (
                      rounds, ", ".join("%s %.1f" % (e[0], e[3] / 3 if run["quick"] else e[3]) for e in ENGINES),
                      OTHER_WORK_LIMIT, MAX_DROPPED), "",
                  "| Engine | Processes | isolated images/s | shared images/s | in process images/s |"
                  " isolated / in process | shared / in process | isolated / shared | CPU ms/image isolated /"
                  " shared / in process | p50 ms isolated / shared / in process | ends within s | other cores |"
                  " turns again |",
                  "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for (name, clients), (figures, ratios, skew) in engine_rows.items():
            lines.append("| %s | %d | %.1f | %.1f | %.1f | %.3f× (%s) | %.3f× | %.2f× | %.1f / %.1f / %.1f |"
                         " %.1f / %.1f / %.1f | %.2f | %.2f | %d |" % (
                             name, clients, figures["client"][0], figures["none"][0], figures["inproc"][0],
                             ratios["client/inproc"], " ".join("%.2f" % r for r in ratios["rounds"]),
                             ratios["none/inproc"], ratios["client/none"],
                             figures["client"][1], figures["none"][1], figures["inproc"][1],
                             figures["client"][2], figures["none"][2], figures["inproc"][2], skew,
                             others[(name, clients)][0], others[(name, clients)][1]))
    labels = {"none": "none", "client": "client"}
    processes = {"none": "the host (shared by all clients)", "client": "one client's worker"}
    if "before" in first:
        labels["before"] = "client, `%s`" % os.path.relpath(run["compare"], ROOT)
        processes["before"] = "one client's worker, that build"
    lines += ["", "## First call of a client process (Python client, %d fresh processes per host, the hosts in turns)" %
              len(first["none"]), "",
              "| Mode | first call, median ms | first call, max ms | second call, median ms |", "|---|---|---|---|"]
    for name, samples in first.items():
        lines.append("| %s | %.2f | %.2f | %.3f |" % (
            labels[name], statistics.median(s[0] for s in samples) / 1e3, max(s[0] for s in samples) / 1e3,
            statistics.median(s[1] for s in samples) / 1e3))
    lines += ["", "## Memory of the process the engines run in (smaps_rollup, KiB)", "",
              "Engine server alone: the median of 5 clients, the hosts in turns; with FaceDetect: one client.", "",
              "| Mode | Process | engine server alone: Pss | Private | with FaceDetect: Pss | Private |",
              "|---|---|---|---|---|---|"]
    for name in first:
        alone = mem.get((name, "alone"), (0, 0))
        face = mem.get((name, "face"))
        face_text = "%d | %d" % face if face else "n/a | n/a"
        lines.append("| %s | %s | %d | %d | %s |" % (labels[name], processes[name], alone[0], alone[1], face_text))

    lines += ["", "## Goals", "", "| Goal | This run | |", "|---|---|---|"]
    for label, _ in SIZES:
        ratio = rows[("ratio", label, 1)][0]
        lines.append(verdict(ratio <= 1.1, "one client, %s: isolated p50 ≤ 1.1× shared | %.2f×" % (label, ratio)))
    for clients in CLIENTS[1:]:
        ratio = rows[("ratio", "0 B", clients)][1]
        lines.append(verdict(ratio >= 0.9, "%d clients, 0 B: isolated calls/s ≥ 0.9× shared | %.2f×" % (
            clients, ratio)))
    for (name, clients), (_, ratios, _) in engine_rows.items():
        lines.append(verdict(ratios["client/inproc"] >= 0.95,
                             "%s, %d processes: isolated images/s ≥ 0.95× in process | %.3f× (shared: %.3f×)" % (
                                 name, clients, ratios["client/inproc"], ratios["none/inproc"])))
    first_ms = statistics.median(s[0] for s in first["client"]) / 1e3
    before_ms, before_kib, where = BEFORE_FIRST_CALL_MS, BEFORE_WORKER_PRIVATE_KIB, "the relay design's run"
    if "before" in first:
        before_ms = statistics.median(s[0] for s in first["before"]) / 1e3
        before_kib = mem[("before", "alone")][1]
        where = "`%s`, this run" % os.path.relpath(run["compare"], ROOT)
    lines.append(verdict(first_ms <= before_ms, "first call of a client ≤ before (%.2f ms, %s) | %.2f ms" % (
        before_ms, where, first_ms)))
    private = mem.get(("client", "alone"), (0, 0))[1]
    lines.append(verdict(round(private / 1024, 1) <= round(before_kib / 1024, 1),
                         "a worker's Private with the engine server alone as before (%d KiB, %s) | %d KiB" % (
                             before_kib, where, private)))
    os.makedirs(results, exist_ok=True)
    with open(os.path.join(results, "isolation.md"), "w") as out:
        out.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
