#!/usr/bin/python3
"""A bystander's latency while another client holds stuck calls in a shared host.

Starts krel-host --isolate=none (plus the flags given after --) on a private
socket, measures a bystander's process calls with `krel bench` (one
connection, the scripted engine's Echo, nothing else running), then lets a
hog client (this script's own process) open HOG_CONNECTIONS connections, each
with a service of the scripted engine and one process call that blocks
("waitFor" a file that does not exist yet; the hog is this script again, in
a process of its own), and measures the bystander again
while those calls are stuck, plus the time of a new client's init. The hog's
calls are released at the end (the file is made) and the host is stopped
with SIGTERM.

    bench/host/stuck_calls_bench.py BUILD_DIR [-- HOST_FLAGS...]

BUILD_DIR is a build tree (build/dev, build/release). Prints the two
`krel bench` tables, the init time and the ratio of the p99s.
"""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HOG_CONNECTIONS = 16
SECONDS = 5


def bench(krel, engine, socket):
    out = subprocess.run([krel, "bench", "--lib", engine, "--type", "Echo", "--param", "quiet=1",
                          "--concurrency", "1", "--duration", str(SECONDS), "--socket", socket],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    lines = out.strip().splitlines()
    row = lines[-1].split()  # concurrency requests failures throughput p50 p90 p99 max
    return out, float(row[6])


def run_hog(socket, engine, go):
    """HOG_CONNECTIONS connections of this process, each with one call stuck
    until `go` exists; prints "ok" or the failure of each once they end."""
    import krel
    clients = [krel.Client(socket, timeout=120) for _ in range(HOG_CONNECTIONS)]
    services = [c.init("Echo", engine) for c in clients]
    answers = []

    def stuck(service):
        try:
            service.process({"waitFor": go, "quiet": "1"}, timeout=120)
            answers.append("ok")
        except krel.KrelError as e:
            answers.append(type(e).__name__)

    threads = [threading.Thread(target=stuck, args=(s,)) for s in services]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(" ".join(answers))


def main():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
    if len(sys.argv) == 5 and sys.argv[1] == "--hog":
        return run_hog(*sys.argv[2:])
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    extra = sys.argv[3:] if len(sys.argv) > 2 and sys.argv[2] == "--" else []
    import krel

    host_exe = os.path.join(build, "host", "krel-host")
    krel_exe = os.path.join(build, "tools", "krel", "krel")
    engine = os.path.join(build, "tests", "support", "engines", "libkrel_scripted_engine.so")
    work = tempfile.mkdtemp(prefix="krel-stuck-")
    socket = os.path.join(work, "host.sock")
    go = os.path.join(work, "go")
    log = open(os.path.join(work, "host.log"), "w")
    env = dict(os.environ, KREL_LOG_LEVEL="info,ENGINE=error")
    host = subprocess.Popen([host_exe, "--isolate=none", "--socket", socket] + extra, stdout=log, stderr=log,
                            env=env)
    try:
        for _ in range(200):
            if os.path.exists(socket):
                break
            time.sleep(0.05)
        idle_table, idle_p99 = bench(krel_exe, engine, socket)

        hog = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--hog", socket, engine, go],
                               stdout=subprocess.PIPE, text=True)
        # Every stuck call accepted by the host (its status counts them).
        with krel.Client(socket) as observer:
            for _ in range(1000):
                reply = observer.call(1, handler="krel_host_admin")
                text = reply.bytes().decode()
                reply.close()
                if '"calls_in_flight": %d,' % (HOG_CONNECTIONS + 1) in text:
                    break
                time.sleep(0.01)
            else:
                sys.exit("the hog's calls were not all accepted")
            began = time.monotonic()
            service = observer.init("Echo", engine)
            init_ms = (time.monotonic() - began) * 1000
            service.destroy()
        attack_table, attack_p99 = bench(krel_exe, engine, socket)
        open(go, "w").close()
        answers = hog.communicate(timeout=120)[0].split()
        print("bystander alone:\n" + idle_table)
        print("bystander while %d calls of another client are stuck:\n%s" % (HOG_CONNECTIONS, attack_table))
        print("a new client's init meanwhile: %.2f ms" % init_ms)
        print("p99 ratio: %.2f (%.3f ms / %.3f ms)" % (attack_p99 / idle_p99, attack_p99, idle_p99))
        print("the hog's calls: %d answered, %d ok" % (len(answers), answers.count("ok")))
    finally:
        host.send_signal(signal.SIGTERM)
        host.wait(timeout=60)
        log.close()
    print("host exited %d; log in %s" % (host.returncode, log.name))


if __name__ == "__main__":
    main()
