"""Requests the Python package writes, read by the C++ `krel inspect`; the
Python inspect, run and batch against the C++ tool's output; installing the
package with pip."""

import grp
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import krel
import krel.batch
from krel import wire

from conftest import FACE_DETECT, KREL_TOOL, ROOT, SAMPLES, SCRIPTED, Host

PYTHON = "/usr/bin/python3"
ENV = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))

IMAGE = wire.image_record(640, 480, "BGR888")
TENSOR = wire.tensor_record("FLOAT32", (1, 3, 224, 224))

# (name, bytes, layout that reads them, lines the C++ tool must print)
REQUESTS = [
    ("init", wire.init_request(0, "FaceDetect", "/lib/x.so", {"minSize": "40", "scaleFactor": "1.2"}),
     "init-request", ["serviceId: 0", 'serviceType: "FaceDetect"', 'dllPath: "/lib/x.so"', '  "minSize" = "40"',
                      '  "scaleFactor" = "1.2"']),
    ("reinit", wire.init_request(101, "", "", {}), "init-request", ["serviceId: 101", "Context, 0 entries"]),
    ("process", wire.process_request(105, 2, 1, {"inputDescription": wire.description([IMAGE, IMAGE]), "k": "v"}),
     "process-request", ["fixedSizeInfo: serviceId 105, inputCount 2, outputCount 1",
                         "image tensor description, 2 records", "[1] 640x480 BGR888 (3), stride 1920, offset 0",
                         '"k" = "v"']),
    ("listener", wire.register_listener_request(7, "Echo", "/e.so"), "listener-request",
     ["serviceId: 7", 'serviceType: "Echo"']),
    ("destroy", wire.service_id_request(2 ** 64 - 1), "id-request", ["serviceId: 18446744073709551615"]),
    ("description", wire.description([TENSOR]), "description",
     ["tensorNum: 1", "[0] FLOAT32 (1) shape [1,3,224,224]"]),
    ("binary-context", wire.process_request(1, 0, 0, {b"\x00k": b"\xff\"\\", "b": ""}), "process-request",
     ['"\\x00k" = "\\xFF\\"\\\\"', '"b" = ""']),
]


def cpp_inspect(path, layout):
    return subprocess.run([KREL_TOOL, "inspect", str(path), "--as", layout], capture_output=True, text=True)


def py_inspect(path, layout):
    return subprocess.run([PYTHON, "-m", "krel", "inspect", str(path), "--as", layout], capture_output=True,
                          text=True, env=ENV)


@pytest.mark.parametrize("name, data, layout, expected", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_cpp_inspect_decodes_what_python_builds(tmp_path, name, data, layout, expected):
    path = tmp_path / (name + ".bin")
    path.write_bytes(data)
    for as_layout in (layout, "auto"):
        result = cpp_inspect(path, as_layout)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "error" not in result.stdout
    text = cpp_inspect(path, layout).stdout
    for line in expected:
        assert line in text, "%r not in:\n%s" % (line, text)


BROKEN = [
    ("empty", b""),
    ("short", b"\x01\x00"),
    ("no-tail", wire.encode_items([b"abc"])[:-4]),
    ("bad-tail", wire.encode_items([b"abc"])[:-1] + b"\x02"),
    ("length-past-end", b"\xff\x00\x00\x00abc" + wire.TAIL),
    ("wrong-id-size", wire.encode_items([b"\x01\x02\x03"])),
    ("bare-context", wire.encode_context({"a": "b"})),
    ("bad-context-item", wire.encode_items([bytes(16), b"\x09\x00\x00\x00"])),
    ("trailing", wire.encode_items([b"x" * 9]) + b"junk"),
    ("repeated-keys", wire.encode_items([bytes(16), b"\x02\x00\x00\x00" + b"\x01\x00\x00\x00k\x01\x00\x00\x00v" * 2])),
    ("records-mismatch", wire.encode_items([b"\x02\x00\x00\x00", b"x" * 30])),
]
def test_python_inspect_prints_what_the_cpp_tool_prints(tmp_path):
    from krel.inspect import inspect
    # Each request as itself, walked and as a bare Context; each broken buffer
    # under the layouts whose readers fail differently.
    cases = [(n, d, ["auto", layout, "context"]) for n, d, layout, _ in REQUESTS]
    cases += [(n, d, ["auto", "process-request", "id-reply", "description", "context"]) for n, d in BROKEN]
    for name, data, layouts in cases:
        path = tmp_path / (name + ".bin")
        path.write_bytes(data)
        for layout in layouts:
            cpp = cpp_inspect(path, layout)
            lines, error = inspect(data, layout)
            text = "".join(line + "\n" for line in lines) + ("error: %s\n" % error if error else "")
            assert (1 if error else 0, text) == (cpp.returncode, cpp.stdout), "%s as %s" % (name, layout)
    # The command itself, for a good and a broken file.
    for name, layout in (("process", "process-request"), ("bad-tail", "auto")):
        cpp, py = cpp_inspect(tmp_path / (name + ".bin"), layout), py_inspect(tmp_path / (name + ".bin"), layout)
        assert (py.returncode, py.stdout) == (cpp.returncode, cpp.stdout)


def test_inspect_usage_errors_match(tmp_path):
    for args in (["inspect"], ["inspect", "a", "b"], ["inspect", "x", "--as", "nope"], ["inspect", "--bogus"]):
        cpp = subprocess.run([KREL_TOOL] + args, capture_output=True, text=True)
        py = subprocess.run([PYTHON, "-m", "krel"] + args, capture_output=True, text=True, env=ENV)
        assert py.returncode == cpp.returncode == 2
        assert py.stderr.splitlines()[0] == cpp.stderr.splitlines()[0]


def test_run_prints_what_the_cpp_tool_prints(host, tmp_path):
    for extra in ([], ["--json"]):
        for name in ("astronaut.png", "coffee.png"):
            args = ["run", "--socket", host.socket, "--lib", FACE_DETECT, "--type", "FaceDetect", "--input",
                    os.path.join(SAMPLES, name)] + extra
            cpp = subprocess.run([KREL_TOOL] + args, capture_output=True, text=True)
            py = subprocess.run([PYTHON, "-m", "krel"] + args, capture_output=True, text=True, env=ENV)
            assert (py.returncode, py.stdout) == (cpp.returncode, cpp.stdout) == (0, cpp.stdout)
    args = ["run", "--socket", host.socket, "--lib", SCRIPTED, "--type", "Echo", "--param", "quiet=1", "--param",
            "fail=yes"]
    cpp = subprocess.run([KREL_TOOL] + args, capture_output=True, text=True)
    py = subprocess.run([PYTHON, "-m", "krel"] + args, capture_output=True, text=True, env=ENV)
    assert py.returncode == cpp.returncode == 1
    out = tmp_path / "faces.png"
    py = subprocess.run([PYTHON, "-m", "krel", "run", "--socket", host.socket, "--lib", FACE_DETECT, "--type",
                         "FaceDetect", "--input", os.path.join(SAMPLES, "astronaut.png"), "--output", str(out)],
                        capture_output=True, text=True, env=ENV)
    assert py.returncode == 0 and out.stat().st_size > 0


def test_batch_prints_what_the_cpp_tool_prints(host, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for name in ("astronaut.png", "coffee.png"):
        shutil.copy(os.path.join(SAMPLES, name), folder / name)
    (folder / "broken.png").write_bytes(b"not a png")
    args = ["batch", "--socket", host.socket, "--lib", FACE_DETECT, "--type", "FaceDetect", "--input-dir",
            str(folder)]
    cpp = subprocess.run([KREL_TOOL] + args, capture_output=True, text=True)
    py = subprocess.run([PYTHON, "-m", "krel"] + args, capture_output=True, text=True, env=ENV)
    assert py.returncode == cpp.returncode == 1  # the broken image
    cpp_lines, py_lines = cpp.stdout.splitlines(), py.stdout.splitlines()
    assert len(py_lines) == len(cpp_lines) == 4
    for c, p in zip(cpp_lines[:3], py_lines[:3]):
        if "broken" in c:
            assert "broken.png" in p and "FAILED" in p
        else:
            assert p == c
    summary = "summary: 3 images, 1 failure"
    assert py_lines[3].startswith(summary) and cpp_lines[3].startswith(summary)

    # --json: the C++ tool's objects with typed values and the time of each
    # image, and nothing but them on stdout; the summary goes to stderr.
    cpp = subprocess.run([KREL_TOOL] + args + ["--json"], capture_output=True, text=True)
    py = subprocess.run([PYTHON, "-m", "krel"] + args + ["--json"], capture_output=True, text=True, env=ENV)
    assert py.returncode == cpp.returncode == 1
    cpp_objects = [json.loads(line) for line in cpp.stdout.splitlines()[:3]]
    py_objects = [json.loads(line) for line in py.stdout.splitlines()]
    assert len(py_objects) == 3
    for c, p in zip(cpp_objects, py_objects):
        assert isinstance(p.pop("ms"), float)
        assert p["image"] == c["image"] and p["ok"] == c["ok"]
        if c["ok"]:
            assert p["output"] == krel.batch.typed_output(c["output"])
    assert py_objects[0]["output"] == {"boxes": [[177, 67, 93, 93]], "faces": 1}
    assert not py_objects[1]["ok"] and "broken.png" in py_objects[1]["error"]
    assert py.stderr.splitlines()[-1].startswith(summary)


def test_pip_installs_the_package_without_an_index(tmp_path):
    target = tmp_path / "site"
    source = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "python"), source, ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                                                         "__pycache__"))
    install = subprocess.run([PYTHON, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet",
                              "--target", str(target), str(source)], capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    env = dict(os.environ, PYTHONPATH=str(target))
    check = subprocess.run([PYTHON, "-c", "import krel, krel.dask, sys; print(krel.__file__, krel.__version__)"],
                           capture_output=True, text=True, env=env, cwd=str(tmp_path))
    assert check.returncode == 0, check.stderr
    assert check.stdout.startswith(str(target))
    assert check.stdout.split()[1] == krel.__version__  # the project's, from VERSION
    assert (target / ("krel-%s.dist-info" % krel.__version__)).is_dir()
    assert (target / "bin" / "krel-py").exists()


def test_version_is_the_cpp_tools():
    cpp = subprocess.run([KREL_TOOL, "--version"], capture_output=True, text=True)
    py = subprocess.run([PYTHON, "-m", "krel", "--version"], capture_output=True, text=True, env=ENV)
    assert (py.returncode, py.stdout, py.stderr) == (cpp.returncode, cpp.stdout, cpp.stderr) == (0, cpp.stdout, "")
    with open(os.path.join(ROOT, "VERSION")) as f:
        assert cpp.stdout == "krel %s\n" % f.read().strip() == "krel %s\n" % krel.__version__


def test_user_errors_are_one_line_in_the_cpp_tools_words(host, tmp_path):
    """Both tools on the same mistakes: the same line on stderr, the same exit
    code, no traceback. --lib and --output are checked before the host is."""
    plain = tmp_path / "plain"
    plain.write_text("x")
    missing_socket = str(tmp_path / "missing.sock")
    astronaut = os.path.join(SAMPLES, "astronaut.png")
    run = ["run", "--type", "FaceDetect"]
    cases = [
        run + ["--lib", "/nope.so", "--socket", missing_socket],
        run + ["--lib", str(tmp_path), "--socket", host.socket],
        run + ["--lib", FACE_DETECT, "--socket", missing_socket],
        run + ["--lib", FACE_DETECT, "--socket", str(plain)],
        run + ["--lib", FACE_DETECT, "--socket", host.socket, "--input", str(tmp_path / "none.png")],
        run + ["--lib", FACE_DETECT, "--socket", missing_socket, "--input", astronaut, "--output", "/nope/x.png"],
        run + ["--lib", FACE_DETECT, "--socket", host.socket, "--input", astronaut, "--output",
               str(tmp_path / "x.unknown")],
        ["run", "--type", "NoSuchType", "--lib", FACE_DETECT, "--socket", host.socket],
        ["run", "--type", "FaceDetect", "--lib", FACE_DETECT, "--socket", host.socket, "--config", "minNeighbors=x"],
        ["batch", "--type", "FaceDetect", "--lib", "/nope.so", "--socket", missing_socket, "--input-dir", SAMPLES],
        ["batch", "--type", "FaceDetect", "--lib", FACE_DETECT, "--socket", missing_socket, "--input-dir",
         str(tmp_path / "none")],
    ]
    for args in cases:
        cpp = subprocess.run([KREL_TOOL] + args, capture_output=True, text=True)
        py = subprocess.run([PYTHON, "-m", "krel"] + args, capture_output=True, text=True, env=ENV)
        assert cpp.returncode == 1 and cpp.stderr.count("\n") == 1, (args, cpp.stderr)
        assert (py.returncode, py.stderr, py.stdout) == (cpp.returncode, cpp.stderr, ""), args
    # A bad flag: the usage line and the pointer to --help, exit 2.
    for args in (["run", "--lib", FACE_DETECT, "--type", "FaceDetect", "--bogus"], ["batch", "--repeat", "2"]):
        cpp = subprocess.run([KREL_TOOL] + args, capture_output=True, text=True)
        py = subprocess.run([PYTHON, "-m", "krel"] + args, capture_output=True, text=True, env=ENV)
        assert py.returncode == cpp.returncode == 2
        assert py.stderr.splitlines()[0] == cpp.stderr.splitlines()[0] and "Traceback" not in py.stderr



def other_user():
    """How to run a program as a user the host's socket modes apply to:
    nobody when the tests run as root (whom no file mode stops), else the
    tests' own user."""
    if os.geteuid() == 0:
        return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    return []


@pytest.fixture
def public_dir():
    """A folder every user may enter (pytest's own are the test user's)."""
    path = tempfile.mkdtemp(prefix="krel-public-")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path)


def without_own_host(public_dir, system_socket):
    """The environment of a user with no host of their own: their default
    socket does not exist, and the system socket is `system_socket`."""
    env = dict(ENV, KREL_SYSTEM_SOCKET=system_socket, XDG_RUNTIME_DIR=os.path.join(public_dir, "runtime"))
    env.pop("KREL_SOCKET", None)
    return env


def test_the_tool_falls_back_to_the_system_socket(public_dir):
    host = Host(public_dir, ["--socket-mode", "0666"])
    try:
        env = without_own_host(public_dir, host.socket)
        args = other_user() + [PYTHON, "-m", "krel", "run", "--lib", FACE_DETECT, "--type", "FaceDetect", "--input",
                               os.path.join(SAMPLES, "astronaut.png")]
        run = subprocess.run(args, capture_output=True, text=True, env=env)
        assert (run.returncode, run.stdout, run.stderr) == (0, "boxes: 177,67,93,93\nfaces: 1\n", "")
        # Something at the user's own default: that is what is tried, and
        # what the failure names.
        own = os.path.join(public_dir, "runtime", "krel", "engine.sock")
        os.makedirs(os.path.dirname(own))
        open(own, "w").close()
        os.chmod(own, 0o666)
        run = subprocess.run(args, capture_output=True, text=True, env=env)
        assert (run.returncode, run.stderr) == (
            1, "krel run: host unreachable: connect: could not connect to the host: Connection refused: %s is not "
               "a socket\n" % own)
    finally:
        host.stop()


def test_a_socket_the_user_may_not_open_says_permission_denied_and_which_group_would(public_dir):
    host = Host(public_dir)
    hidden = os.path.join(public_dir, "hidden")  # the system socket's folder: only root and its group may search it
    os.mkdir(hidden, 0o750)
    root_group = grp.getgrgid(0).gr_name
    denied = "krel run: host unreachable: connect: could not connect to the host: permission denied on %s"
    run = ["run", "--lib", FACE_DETECT, "--type", "FaceDetect"]
    try:
        cases = [
            # (socket mode, the system socket, --socket given, what the failure says)
            (0o000, host.socket, True, denied % host.socket),
            (0o660, host.socket, True, denied % host.socket + ": is this user in group %s?" % root_group),
            # No socket of the user's own, and the system one out of sight:
            # that is the one tried and named.
            (0o660, os.path.join(hidden, "engine.sock"), False,
             denied % os.path.join(hidden, "engine.sock") + ": is this user in group %s?" % root_group),
        ]
        for mode, system, named, expected in cases:
            os.chmod(host.socket, mode)
            args = run + (["--socket", host.socket] if named else [])
            env = without_own_host(public_dir, system)
            py = subprocess.run(other_user() + [PYTHON, "-m", "krel"] + args, capture_output=True, text=True, env=env)
            assert (py.returncode, py.stderr) == (1, expected + "\n")
            if named:  # the C++ tool's words are the same
                cpp = subprocess.run(other_user() + [KREL_TOOL] + args, capture_output=True, text=True)
                assert (cpp.returncode, cpp.stderr) == (1, expected + "\n")
    finally:
        host.stop()
