"""The host harness for the Python suite: a real krel-host built from this
tree (build/dev unless KREL_BUILD_DIR names another build), on a socket in a
private temporary folder, with the real engine server and engines; with
KREL_TEST_HOST_ISOLATE=none every host a test gives no --isolate flag runs with
--isolate=none (the host's default is --isolate=client)."""

import os
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))

import krel  # noqa: E402

BUILD = os.environ.get("KREL_BUILD_DIR", os.path.join(ROOT, "build", "dev"))
HOST_BINARY = os.path.join(BUILD, "host", "krel-host")
KREL_TOOL = os.path.join(BUILD, "tools", "krel", "krel")
FACE_DETECT = os.path.join(BUILD, "engines", "face_detect", "libkrel_face_detect.so")
SCRIPTED = os.path.join(BUILD, "tests", "support", "engines", "libkrel_scripted_engine.so")
TEST_HANDLER = os.path.join(BUILD, "tests", "host", "libhost_test_handler.so")
ENGINE_SERVER = os.path.join(BUILD, "cvengine", "libkrel_engine_server.so")
SAMPLES = os.path.join(ROOT, "samples")


def _accepts(path):
    try:
        krel.transport.Connection(path).close()
        return True
    except krel.HostUnreachable:
        return False


class Host:
    """One krel-host process; stopped (SIGTERM, exit 0 expected) at the end."""

    def __init__(self, directory, args=()):
        self.socket = os.path.join(str(directory), "engine.sock")
        self.log_path = os.path.join(str(directory), "host.log")
        self._log = open(self.log_path, "wb")
        named = any(arg == "--isolate" or str(arg).startswith("--isolate=") for arg in args)
        if os.environ.get("KREL_TEST_HOST_ISOLATE") == "none" and not named:
            args = list(args) + ["--isolate=none"]  # the shared run of scripts/test.sh
        self.process = subprocess.Popen([HOST_BINARY, "--socket", self.socket] + list(args),
                                        stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        deadline = time.monotonic() + 20
        while not _accepts(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("krel-host did not start: " + self.log())
            time.sleep(0.02)

    @property
    def pid(self):
        return self.process.pid

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                code = self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise
            assert code == 0, "krel-host exited with %d: %s" % (code, self.log())
        self._log.close()


@pytest.fixture
def start_host(tmp_path):
    hosts = []

    def start(*args, name="host"):
        directory = tmp_path / name
        directory.mkdir(mode=0o700)
        host = Host(directory, args)
        hosts.append(host)
        return host

    yield start
    for host in hosts:
        host.stop()


@pytest.fixture
def host(start_host):
    return start_host()


@pytest.fixture
def client(host):
    with krel.connect(host.socket) as c:
        yield c


def pytest_sessionstart(session):
    missing = [p for p in (HOST_BINARY, KREL_TOOL, FACE_DETECT, SCRIPTED) if not os.path.exists(p)]
    if missing:
        raise pytest.UsageError("build the dev preset first (missing: %s)" % ", ".join(missing))


def own_fd_count():
    return len(os.listdir("/proc/self/fd"))
