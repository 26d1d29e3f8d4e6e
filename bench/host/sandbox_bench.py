#!/usr/bin/env python3
"""sandbox_bench: what the workers' sandbox of krel-host --isolate=client costs.

    bench/host/sandbox_bench.py BUILD_DIR [--results DIR] [--quick]

BUILD_DIR is a release build with host_bench (scripts/bench.sh makes
build/release-bench). The script starts one krel-host --isolate=client with the
engine server per variant, all at once, each on a socket in a private directory
(KREL_LOG_LEVEL=error):

  none          --worker-seccomp=off, the host's own user: no sandbox
  filter        the system call filter (the default)
  user          --worker-seccomp=off --worker-user nobody
  filter+user   --worker-user nobody (what the service unit runs)

The two with --worker-user need root (the host switches its workers to
nobody, who must be able to read the build tree); run as another user, the
script measures the first two only and says so. It measures, the variants
taking turns (the order rotating each round, so that a change in the
machine's load falls on all of them alike):

  per call      one client process (host_bench --client-worker host, BenchEcho,
                0 B tensors) calling for 2 s: its p50 and p99, and the CPU its
                worker spent per call (utime + stime from /proc/PID/stat between
                "go" and the report); 7 rounds, medians, and each variant's
                ratio to `none` taken within a round (median)
  worker start  30 fresh client processes per variant (the Python client), each
                timing its first call, which starts its worker (posix_spawn,
                the user switch, the filter, the engine server's load) and its
                second; medians, and the ratio of the medians to `none`

It writes DIR/sandbox.md (default bench/results) with the machine, its load
average at the start and at the end and the cores other work kept busy
meanwhile (the machine's CPU time less this run's own). About two minutes;
--quick (shorter and fewer rounds) is a smoke run, not for publishing.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, HERE)

import isolation_bench as iso  # noqa: E402  (the client worker, /proc probes, first calls, other work)

VARIANTS = [
    ("none", ["--worker-seccomp=off"]),
    ("filter", []),
    ("user", ["--worker-seccomp=off", "--worker-user", "nobody"]),
    ("filter+user", ["--worker-user", "nobody"]),
]
ROUNDS = 7
STARTS = 30


def start_host(build, socket, extra, log):
    env = dict(os.environ, KREL_LOG_LEVEL="error")
    args = [os.path.join(build, "host", "krel-host"), "--socket", socket, "--load", iso.engine_server(build),
            "--isolate=client"] + extra
    host = subprocess.Popen(args, stdout=log, stderr=log, env=env)
    deadline = time.time() + 60
    while time.time() < deadline:
        if host.poll() is not None:
            raise SystemExit("krel-host %s exited with %d (see its log)" % (" ".join(extra), host.returncode))
        try:
            iso.Client(socket).close()
            return host
        except Exception:
            time.sleep(0.05)
    host.kill()
    raise SystemExit("krel-host did not come up")


def call_round(build, host_pid, socket, ms):
    """One client's p50 and p99 (ns) and its worker's CPU µs per call."""
    client = iso.client_worker(build, "host", socket, 0, ms)
    line = client.stdout.readline().strip()
    if line != "ready":
        raise SystemExit("client worker: " + line)
    workers = iso.children(host_pid)
    if len(workers) != 1:
        raise SystemExit("expected one worker, found %d" % len(workers))
    before = iso.cpu_ticks(workers[0])
    client.stdin.write("go\n")
    client.stdin.flush()
    fields = client.stdout.readline().split()
    after = iso.cpu_ticks(workers[0])
    client.wait()
    if not fields or fields[0] != "done":
        raise SystemExit("client worker: " + " ".join(fields))
    calls, _, p50, p99 = (int(value) for value in fields[1:5])
    iso.settle_workers(host_pid)
    tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
    return p50, p99, (after - before) * tick_us / calls


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    results = os.path.join(HERE, "..", "results")
    if "--results" in sys.argv:
        results = sys.argv[sys.argv.index("--results") + 1]
    quick = "--quick" in sys.argv
    rounds, starts, ms = (3, 6, 300) if quick else (ROUNDS, STARTS, 2000)
    variants = VARIANTS if os.geteuid() == 0 else VARIANTS[:2]
    run = {"began": time.time(), "load_start": iso.load_average(), "quick": quick, "build": build,
           "rounds": rounds, "starts": starts, "ms": ms, "root": os.geteuid() == 0}
    directory = tempfile.mkdtemp(prefix="krel-sandbox-bench-")
    os.chmod(directory, 0o755)
    hosts, logs = {}, []
    try:
        for name, extra in variants:
            log = open(os.path.join(directory, name + ".log"), "w")
            logs.append(log)
            socket = os.path.join(directory, name + ".sock")
            hosts[name] = (start_host(build, socket, extra, log), socket, build, True)
        whole_run = iso.OtherWork(hosts)
        names = [name for name, _ in variants]
        calls = {name: [] for name in names}
        for turn in range(rounds):
            for name in names[turn % len(names):] + names[:turn % len(names)]:
                host, socket, _, _ = hosts[name]
                calls[name].append(call_round(build, host.pid, socket, ms))
        first = {name: [] for name in names}
        for turn in range(starts):
            for name in names if turn % 2 == 0 else list(reversed(names)):
                host, socket, _, _ = hosts[name]
                iso.settle_workers(host.pid)
                first[name] += iso.first_calls(socket, 1)
        run["ended"] = time.time()
        run["load_end"] = iso.load_average()
        run["other_cores"] = whole_run.cores()
        write_report(results, run, names, calls, first)
    finally:
        for host, _, _, _ in hosts.values():
            host.terminate()
            host.wait(timeout=60)
        for log in logs:
            log.close()
        shutil.rmtree(directory, ignore_errors=True)


def write_report(results, run, names, calls, first):
    cpu = ""
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    lines = ["# The workers' sandbox of krel-host --isolate=client: what it costs", "",
             "Made by `/usr/bin/python3 bench/host/sandbox_bench.py %s%s` on %s, %d cores (`os.cpu_count()`), "
             "Linux %s, %s, %.1f minutes, as %s. Load average (1, 5, 15 min) at the start %s, at the end %s; other "
             "work on the machine kept %.2f cores busy on average (the machine's CPU time, `/proc/stat`, less this "
             "run's own processes). All hosts run throughout and the variants take turns, the order rotating; every "
             "ratio is taken within this run." % (
                 os.path.relpath(run["build"], ROOT), " --quick" if run["quick"] else "", cpu, os.cpu_count(),
                 os.uname().release, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(run["began"])),
                 (run["ended"] - run["began"]) / 60, "root" if run["root"] else "uid %d (no --worker-user rows)" %
                 os.geteuid(), " ".join(run["load_start"]), " ".join(run["load_end"]), run["other_cores"]),
             "",
             "Variants: `none` is `--worker-seccomp=off` with the host's own user (no sandbox), `filter` the "
             "system call filter (the default), `user` `--worker-user nobody` without the filter, `filter+user` "
             "both (what the service unit runs).", "",
             "## Per call (one client process, BenchEcho, 0 B tensors)", "",
             "%d rounds of %.1f s per variant; p50 and p99 of the client's calls and its worker's CPU µs per call "
             "(utime + stime), medians of the rounds; the ratio to `none` is taken within each round (median)." % (
                 run["rounds"], run["ms"] / 1e3), "",
             "| Variant | p50 µs | p99 µs | worker CPU µs/call | p50 / none | CPU / none |",
             "|---|---|---|---|---|---|"]
    for name in names:
        rows = calls[name]
        p50 = statistics.median(r[0] for r in rows) / 1e3
        p99 = statistics.median(r[1] for r in rows) / 1e3
        cpu_us = statistics.median(r[2] for r in rows)
        p50_ratio = statistics.median(r[0] / n[0] for r, n in zip(rows, calls["none"]))
        cpu_ratio = statistics.median(r[2] / n[2] for r, n in zip(rows, calls["none"]) if n[2] > 0)
        lines.append("| %s | %.1f | %.1f | %.1f | %.3f× | %.2f× |" % (name, p50, p99, cpu_us, p50_ratio, cpu_ratio))
    lines += ["", "## Worker start (the first call of a fresh client process)", "",
              "%d fresh Python client processes per variant, the variants in turns (the order turning around each "
              "time, no worker of an earlier client still running); the first call starts the client's worker "
              "(`posix_spawn`, the sandbox, the engine server's load), the second is a plain call." % run["starts"],
              "",
              "| Variant | first call, median ms | first call, max ms | second call, median ms | first call / none |",
              "|---|---|---|---|---|"]
    base = statistics.median(s[0] for s in first["none"])
    for name in names:
        samples = first[name]
        median = statistics.median(s[0] for s in samples)
        lines.append("| %s | %.2f | %.2f | %.3f | %.3f× |" % (
            name, median / 1e3, max(s[0] for s in samples) / 1e3, statistics.median(s[1] for s in samples) / 1e3,
            median / base))
    os.makedirs(results, exist_ok=True)
    with open(os.path.join(results, "sandbox.md"), "w") as out:
        out.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
