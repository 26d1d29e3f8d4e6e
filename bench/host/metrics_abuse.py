#!/usr/bin/env python3
"""/metrics under abuse, and how long a stop takes: a benchmark, never part
of ctest.

Starts a krel-host with --metrics-address 127.0.0.1:0 (its default load, the
engine server) and measures, each for --seconds:

  quiet      scrapes with nothing else going on
  idle N     scrapes while N connections (2,000 by default) are open and send
             nothing; one the server closes is opened again at once
  slow N     scrapes while N connections (50 by default) trickle a request
             head, a byte every --trickle seconds; reopened when closed
  stop       SIGTERM to exit, with and without --metrics-address (five each)

A scrape is one GET on a connection of its own, as Prometheus makes it after an
idle connection was closed; it counts as failed when it is not answered 200
within 30 s. Each line prints the scrapes made, the failures and the median
and largest time to the whole answer.

  python3 bench/host/metrics_abuse.py --host build/release/host/krel-host
"""

import argparse
import http.client
import os
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def start_host(binary, directory, metrics=True):
    log_path = os.path.join(directory, "host.log")
    log = open(log_path, "wb")
    args = [binary, "--socket", os.path.join(directory, "host.sock")]
    if metrics:
        args += ["--metrics-address", "127.0.0.1:0"]
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + 30
    port = None
    while time.monotonic() < deadline:
        text = open(log_path, "rb").read().decode("utf-8", "replace")
        if "listening on " in text:
            if not metrics:
                return process, None
            for line in text.splitlines():
                if "metrics at http://127.0.0.1:" in line:
                    port = int(line.split("metrics at http://127.0.0.1:")[1].split("/")[0])
            if port is not None:
                return process, port
        if process.poll() is not None:
            break
        time.sleep(0.02)
    process.kill()
    sys.exit("krel-host did not start:\n" + open(log_path, "rb").read().decode("utf-8", "replace"))


def scrape(port):
    """Seconds to a whole 200 answer on a new connection, or None."""
    began = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("GET", "/metrics")
        response = connection.getresponse()
        body = response.read()
        connection.close()
        if response.status != 200 or b"krel_host_info" not in body:
            return None
    except OSError:
        return None
    return time.monotonic() - began


class Attack(threading.Thread):
    """Keeps `count` connections open to `port`; with `trickle` (seconds),
    each sends one byte of a request head that never ends every `trickle`
    seconds, else nothing. A connection the server closes is opened again."""

    HEAD = b"GET /metrics HTTP/1.1\r\nX-Slow: "

    def __init__(self, port, count, trickle=None):
        super().__init__(daemon=True)
        self.port, self.count, self.trickle = port, count, trickle
        self.stopping = threading.Event()
        self.reopened = 0
        self.selector = selectors.DefaultSelector()
        self.sockets = {}

    def open_one(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.sockets[sock] = 0
        self.selector.register(sock, selectors.EVENT_READ)

    def close_one(self, sock):
        self.selector.unregister(sock)
        del self.sockets[sock]
        sock.close()

    def run(self):
        for _ in range(self.count):
            self.open_one()
        next_byte = time.monotonic() + (self.trickle or 0)
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=0.05):
                sock = key.fileobj
                try:
                    data = sock.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:  # closed by the server: again
                    self.close_one(sock)
                    self.open_one()
                    self.reopened += 1
            if self.trickle is not None and time.monotonic() >= next_byte:
                next_byte += self.trickle
                for sock in list(self.sockets):
                    sent = self.sockets[sock]
                    byte = self.HEAD[sent:sent + 1] if sent < len(self.HEAD) else b"a"
                    try:
                        sock.send(byte)
                        self.sockets[sock] = sent + 1
                    except OSError:
                        pass
        for sock in list(self.sockets):
            self.close_one(sock)


def measure(port, seconds, interval=0.5):
    times, failed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        took = scrape(port)
        if took is None:
            failed += 1
        else:
            times.append(took)
        time.sleep(interval)
    return times, failed


def report(name, times, failed, extra=""):
    if times:
        line = "%-22s %3d scrapes, %d failed, median %7.1f ms, max %7.1f ms" % (
            name, len(times) + failed, failed, statistics.median(times) * 1000, max(times) * 1000)
    else:
        line = "%-22s %3d scrapes, all failed" % (name, failed)
    print(line + extra, flush=True)


def stop_times(binary, directory, metrics):
    took = []
    for _ in range(5):
        process, _ = start_host(binary, directory, metrics)
        time.sleep(0.3)
        began = time.monotonic()
        process.send_signal(signal.SIGTERM)
        process.wait()
        took.append(time.monotonic() - began)
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True, help="the krel-host binary")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--slow", type=int, default=50)
    parser.add_argument("--trickle", type=float, default=2.0)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with tempfile.TemporaryDirectory() as directory:
        process, port = start_host(args.host, directory)
        try:
            report("quiet", *measure(port, args.seconds))
            for name, attack in (("idle %d" % args.idle, Attack(port, args.idle)),
                                 ("slow %d" % args.slow, Attack(port, args.slow, args.trickle))):
                attack.start()
                time.sleep(1)  # all of them open
                times, failed = measure(port, args.seconds)
                attack.stopping.set()
                attack.join()
                report(name, times, failed, ", %d attack connections closed by the host" % attack.reopened)
            # The stop with an attack going on.
            attack = Attack(port, args.idle)
            attack.start()
            time.sleep(1)
            began = time.monotonic()
            process.send_signal(signal.SIGTERM)
            process.wait()
            print("%-22s %7.1f ms" % ("stop under idle %d" % args.idle, (time.monotonic() - began) * 1000))
            attack.stopping.set()
            attack.join()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        for metrics in (True, False):
            took = stop_times(args.host, directory, metrics)
            print("%-22s median %7.1f ms, max %7.1f ms" % ("stop, metrics " + ("on" if metrics else "off"),
                                                           statistics.median(took) * 1000, max(took) * 1000))


if __name__ == "__main__":
    main()
