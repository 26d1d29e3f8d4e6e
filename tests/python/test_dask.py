"""map_images over a real Dask LocalCluster of worker processes, each calling
a real krel-host: the same results as a sequential run, a worker killed
mid-run, a failing image reported, and a worker that starts its own host."""

import json
import os
import signal
import subprocess
import time

import numpy as np
import pytest
from PIL import Image

distributed = pytest.importorskip("distributed")

import krel  # noqa: E402
import krel.dask  # noqa: E402
from krel.images import read_image_array  # noqa: E402

from conftest import FACE_DETECT, HOST_BINARY, ROOT, SAMPLES  # noqa: E402


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """60 images: the portrait and the cup at a few sizes, some mirrored, and
    one file that is no image."""
    folder = tmp_path_factory.mktemp("images")
    sources = [Image.open(os.path.join(SAMPLES, n)).convert("RGB") for n in ("astronaut.png", "coffee.png")]
    paths = []
    for i in range(59):
        picture = sources[i % 2]
        scale = (1.0, 0.75, 0.6)[i % 3]
        picture = picture.resize((int(picture.width * scale), int(picture.height * scale)))
        if i % 4 == 3:
            picture = picture.transpose(Image.FLIP_LEFT_RIGHT)
        path = folder / ("img%02d.png" % i)
        picture.save(path)
        paths.append(str(path))
    broken = folder / "img59.png"
    broken.write_bytes(b"no image")
    paths.append(str(broken))
    return paths


def sequential(socket, paths):
    """The outputs of one service over `paths`, typed as map_images types
    them (None for an image that fails)."""
    out = []
    with krel.connect(socket) as client, client.init("FaceDetect", FACE_DETECT) as service:
        for path in paths:
            try:
                out.append(krel.dask.typed_output(service.process(image=read_image_array(path))))
            except krel.KrelError:
                out.append(None)
    return out


@pytest.fixture
def cluster():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as c, distributed.Client(c) as client:
        yield client


def test_three_workers_match_a_sequential_run_and_survive_a_killed_worker(host, images, cluster):
    expected = sequential(host.socket, images)
    assert sum(1 for r in expected if r and r["faces"] != 0) > 10  # faces found in many of them

    first = list(krel.dask.map_images(cluster, images, lib=FACE_DETECT, type="FaceDetect", socket=host.socket))
    assert [r["image"] for r in first] == [os.path.basename(p) for p in images]
    assert [r["output"] if r["ok"] else None for r in first] == expected
    assert len({r["worker"] for r in first if r["ok"]}) >= 2
    assert not first[-1]["ok"] and "img59.png" in first[-1]["error"]

    # Again, killing a worker once results have started to come in.
    pids = cluster.run(os.getpid)
    results = []
    for result in krel.dask.map_images(cluster, images, lib=FACE_DETECT, type="FaceDetect", socket=host.socket):
        results.append(result)
        if len(results) == 2:
            victim = next(address for address in pids if address != result["worker"])
            os.kill(pids[victim], signal.SIGKILL)
    assert [r["output"] if r["ok"] else None for r in results] == expected
    assert victim not in cluster.scheduler_info()["workers"]


def test_a_worker_without_a_host_starts_its_own(tmp_path, images):
    nowhere = str(tmp_path / "none" / "engine.sock")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, dashboard_address=None,
                                  silence_logs=50) as c, distributed.Client(c) as client:
        results = list(krel.dask.map_images(client, images[:4], lib=FACE_DETECT, type="FaceDetect", socket=nowhere,
                                            host_binary=HOST_BINARY))
        sockets = client.run(lambda dask_worker: dask_worker.plugins["krel"].socket_path)
    assert all(r["ok"] for r in results), results
    assert [r["output"]["faces"] for r in results] == [1, 0, 1, 0]
    (own,) = sockets.values()
    assert own != nowhere and own.endswith("engine.sock")
    assert not os.path.exists(own)  # the host went with the worker and took its socket


def test_batch_scheduler_local(images, host, tmp_path):
    folder = tmp_path / "some"
    folder.mkdir()
    for path in images[:3] + images[-1:]:
        os.symlink(path, folder / os.path.basename(path))
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    run = subprocess.run(["/usr/bin/python3", "-m", "krel", "batch", "--scheduler", "local:2", "--socket",
                          host.socket, "--lib", FACE_DETECT, "--type", "FaceDetect", "--input-dir", str(folder),
                          "--json"], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 1, run.stderr  # the broken image
    # stdout: one JSON object per image and nothing else, typed values.
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    assert [line["image"] for line in lines] == ["img00.png", "img01.png", "img02.png", "img59.png"]
    assert lines[0]["ok"] and lines[0]["output"] == {"boxes": [[177, 67, 93, 93]], "faces": 1}
    assert lines[1]["output"] == {"boxes": [], "faces": 0}
    assert not lines[3]["ok"] and "img59.png" in lines[3]["error"]
    assert all(isinstance(line["ms"], float) for line in lines)
    assert "summary: 4 images, 1 failure, per image p50 " in run.stderr


def test_chunks_keep_the_order_fail_per_image_and_survive_a_killed_worker(host, images, cluster, tmp_path):
    # A missing file in the middle of a chunk and the broken file at the end.
    paths = images[:29] + [str(tmp_path / "missing.png")] + images[29:]
    expected = sequential(host.socket, paths)

    results = list(krel.dask.map_images(cluster, paths, lib=FACE_DETECT, type="FaceDetect", socket=host.socket,
                                        chunk=4))
    assert [r["image"] for r in results] == [os.path.basename(p) for p in paths]
    assert [r["output"] if r["ok"] else None for r in results] == expected
    failed = [r["image"] for r in results if not r["ok"]]
    assert failed == ["missing.png", "img59.png"]
    assert "No such file" in results[29]["error"]
    assert all(r["worker"] for r in results)

    # Chunks of 7 (the last one shorter), a worker killed once results come in:
    # what it had not delivered runs again elsewhere, every image once, in
    # order, every chunk whole on one worker. (A chunk it finished before it
    # died may have been fetched already: results are taken as tasks end.)
    pids = cluster.run(os.getpid)
    again = []
    for result in krel.dask.map_images(cluster, paths, lib=FACE_DETECT, type="FaceDetect", socket=host.socket,
                                       chunk=7):
        again.append(result)
        if len(again) == 1:
            victim = next(address for address in pids if address != result["worker"])
            os.kill(pids[victim], signal.SIGKILL)
    assert [r["image"] for r in again] == [os.path.basename(p) for p in paths]
    assert [r["output"] if r["ok"] else None for r in again] == expected
    assert victim not in cluster.scheduler_info()["workers"]
    assert all(len({r["worker"] for r in again[first:first + 7]}) == 1 for first in range(0, len(again), 7))


def test_a_chunk_size_below_one_is_refused(host, images, cluster):
    with pytest.raises(ValueError):
        next(krel.dask.map_images(cluster, images[:2], lib=FACE_DETECT, type="FaceDetect", socket=host.socket,
                                  chunk=0))


def test_open_sessions_readies_every_worker_and_reports_a_bad_engine(host, images, cluster):
    opened = krel.dask.open_sessions(cluster, FACE_DETECT, "FaceDetect", socket=host.socket)
    assert sorted(opened) == sorted(cluster.scheduler_info()["workers"])
    assert set(opened.values()) == {host.socket}
    results = list(krel.dask.map_images(cluster, images[:6], lib=FACE_DETECT, type="FaceDetect", socket=host.socket))
    assert [r["output"]["faces"] for r in results] == [1, 0, 1, 0, 1, 0]
    with pytest.raises(krel.CommandFailed) as refused:  # the worker's error, as the worker raised it
        krel.dask.open_sessions(cluster, FACE_DETECT + ".missing", "FaceDetect", socket=host.socket)
    assert refused.value.result == 1 and "init" in str(refused.value)
    assert FACE_DETECT + ".missing: No such file or directory" in str(refused.value)  # the worker says why


def test_progress_counts_images_not_tasks(host, images, cluster, capfd):
    # Chunks of 4, 4 and 2 images, done in any order: a line for the first
    # chunk, the last, and any between (at most one every 5 s), in images.
    results = list(krel.dask.map_images(cluster, images[:10], lib=FACE_DETECT, type="FaceDetect",
                                        socket=host.socket, chunk=4, progress=True))
    assert len(results) == 10
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("[") and "/10]" in line]
    counts = [int(line[1:].split("/")[0]) for line in lines]
    assert 2 <= len(counts) <= 3 and counts[0] in (2, 4) and counts == sorted(counts) and counts[-1] == 10, lines
    assert set(counts) <= {2, 4, 6, 8, 10}, lines
    assert "images/s, ETA " in lines[0] and "images/s, took " in lines[-1], lines


def init_attempts(host):
    """How many services the host was asked to create, as its log says."""
    return host.log().count("PullEngineService start info.id=0")


def test_a_refused_init_stops_the_run_before_any_image(host, images, cluster):
    workers = len(cluster.scheduler_info()["workers"])
    for config, service_type, reason in (
            ({"minNeighbors": "abc"}, "FaceDetect", "invalid minNeighbors [abc], expected an integer from 0 to 100"),
            ({}, "NoSuchType", "engine library [%s] has no Create_NoSuchType: the service type [NoSuchType] is not "
             "one of its engines" % FACE_DETECT)):
        before = init_attempts(host)
        run = krel.dask.map_images(cluster, images, lib=FACE_DETECT, type=service_type, config=config,
                                   socket=host.socket)
        with pytest.raises(krel.CommandFailed) as refused:
            next(run)
        # The engine server's reason, across the worker's process boundary.
        assert (refused.value.result, refused.value.reason) == (1, reason)
        assert str(refused.value).startswith("init refused by the engine server: %s (result 1)" % reason)
        # One try per worker, not one per image.
        assert init_attempts(host) - before <= workers
    # A good configuration afterwards runs as ever.
    assert [r["ok"] for r in krel.dask.map_images(cluster, images[:2], lib=FACE_DETECT, type="FaceDetect",
                                                  socket=host.socket)] == [True, True]


def test_a_refused_init_on_a_worker_that_joins_later_stops_the_run(host, images):
    from concurrent.futures import ThreadPoolExecutor
    with distributed.LocalCluster(n_workers=0, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as c, distributed.Client(c) as client:
        run = krel.dask.map_images(client, images[:8], lib=FACE_DETECT, type="FaceDetect",
                                   config={"minNeighbors": "abc"}, socket=host.socket, chunk=1)
        with ThreadPoolExecutor(1) as pool:
            first = pool.submit(next, run)
            # No worker yet: the tasks wait for one; the one that comes
            # refuses the init in a task.
            while len(c.scheduler.tasks) < 8 and not first.done():
                time.sleep(0.01)
            c.scale(1)
            with pytest.raises(krel.CommandFailed) as refused:
                first.result(timeout=120)
        assert "init refused by the engine server" in str(refused.value)


def batch_env(tmp_path, **extra):
    """A worker's environment with no host it could reach: it starts its own
    (krel-host of this build)."""
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), KREL_HOST_BINARY=HOST_BINARY,
               KREL_SYSTEM_SOCKET=str(tmp_path / "no-system.sock"), XDG_RUNTIME_DIR=str(tmp_path / "no-runtime"))
    env.pop("KREL_SOCKET", None)
    env.update(extra)
    return env


def test_batch_stops_at_a_refused_init_with_the_engines_reason(images, tmp_path):
    folder = tmp_path / "some"
    folder.mkdir()
    for path in images[:6]:
        os.symlink(path, folder / os.path.basename(path))
    run = subprocess.run(["/usr/bin/python3", "-m", "krel", "batch", "--scheduler", "local:2", "--lib", FACE_DETECT,
                          "--type", "FaceDetect", "--config", "minNeighbors=abc", "--input-dir", str(folder),
                          "--json"], capture_output=True, text=True, env=batch_env(tmp_path), timeout=120)
    assert (run.returncode, run.stdout) == (1, "")
    # One line, with what the engine said in the worker's own host.
    assert run.stderr.startswith("krel batch: command failed: init refused by the engine server: invalid "
                                 "minNeighbors [abc], expected an integer from 0 to 100 (result 1)"), run.stderr
    assert run.stderr.count("\n") == 1, run.stderr


def test_an_unreachable_scheduler_is_one_line_after_the_timeout(tmp_path):
    import socket as socketlib
    # Bound and not listening: every connect is refused, whatever else runs.
    closed = socketlib.socket()
    closed.bind(("127.0.0.1", 0))
    address = "tcp://127.0.0.1:%d" % closed.getsockname()[1]
    try:
        with pytest.raises(krel.SchedulerUnreachable) as unreachable:
            krel.dask.client_for(address, timeout=0.5)
        assert str(unreachable.value) == "no Dask scheduler answered at %s within 0.5 s" % address
        run = subprocess.run(["/usr/bin/python3", "-m", "krel", "batch", "--scheduler", address,
                              "--scheduler-timeout", "1", "--lib", FACE_DETECT, "--type", "FaceDetect",
                              "--input-dir", SAMPLES], capture_output=True, text=True, env=batch_env(tmp_path),
                             timeout=120)
    finally:
        closed.close()
    assert (run.returncode, run.stdout, run.stderr) == (
        1, "", "krel batch: scheduler unreachable: no Dask scheduler answered at %s within 1 s\n" % address)


def host_state(client):
    """Per worker: the plugin object's id, its host's pid, and how many
    services that host was asked to create."""
    def state(dask_worker):
        plugin = dask_worker.plugins["krel"]
        with open(plugin.log_path) as f:
            return id(plugin), plugin._host.pid, f.read().count("PullEngineService start info.id=0")
    return client.run(state)


def test_runs_keep_the_plugin_its_hosts_and_their_services(images, tmp_path, monkeypatch):
    folder = tmp_path / "some"
    folder.mkdir()
    for path in images[:4]:
        os.symlink(path, folder / os.path.basename(path))
    for name, value in batch_env(tmp_path).items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("KREL_SOCKET", raising=False)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as c, distributed.Client(c) as client:
        states = []
        for config in ([], [], ["--config", "minNeighbors=4"]):
            # Each run is a process of its own with a client of its own.
            run = subprocess.run(["/usr/bin/python3", "-m", "krel", "batch", "--scheduler", c.scheduler_address,
                                  "--lib", FACE_DETECT, "--type", "FaceDetect", "--input-dir", str(folder)] + config,
                                 capture_output=True, text=True, timeout=120)
            assert run.returncode == 0, run.stderr
            assert run.stdout.splitlines()[0] == "img00.png: boxes=177,67,93,93; faces=1"
            states.append(host_state(client))
        assert len(states[0]) == 2
        for address, (plugin, pid, inits) in states[0].items():
            # The same plugin and host; the second run reused the service,
            # another configuration made another.
            assert [s[address] for s in states] == [(plugin, pid, 1), (plugin, pid, 1), (plugin, pid, 2)]


def test_a_worker_finds_the_system_socket_when_it_has_no_own(host, images, tmp_path, monkeypatch):
    monkeypatch.delenv("KREL_SOCKET", raising=False)
    monkeypatch.setenv("KREL_SYSTEM_SOCKET", host.socket)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path / "no-runtime"))
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as c, distributed.Client(c) as client:
        results = list(krel.dask.map_images(client, images[:2], lib=FACE_DETECT, type="FaceDetect",
                                            host_binary=HOST_BINARY))
        chosen = client.run(lambda dask_worker: (dask_worker.plugins["krel"].socket_path,
                                                 dask_worker.plugins["krel"].log_path))
    assert [r["output"]["faces"] for r in results] == [1, 0]
    assert list(chosen.values()) == [(host.socket, None)]  # the host found, none started


def test_to_dataframe(host, images, cluster):
    pandas = pytest.importorskip("pandas")
    results = list(krel.dask.map_images(cluster, images[:2] + images[-1:], lib=FACE_DETECT, type="FaceDetect",
                                        socket=host.socket))
    frame = krel.dask.to_dataframe(results)
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == ["image", "path", "ok", "error", "ms", "worker", "boxes", "faces"]
    assert list(frame["image"]) == ["img00.png", "img01.png", "img59.png"]
    assert list(frame["ok"]) == [True, True, False]
    assert frame.loc[0, "faces"] == 1 and frame.loc[0, "boxes"] == [[177, 67, 93, 93]]
    assert frame.loc[1, "boxes"] == [] and frame.loc[0, "error"] is None
    assert "img59.png" in frame.loc[2, "error"] and pandas.isna(frame.loc[2, "faces"])


def test_to_dataframe_without_pandas_says_what_to_install():
    code = ("import sys; sys.modules['pandas'] = None\n"
            "import krel.dask\n"
            "try:\n"
            "    krel.dask.to_dataframe([])\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    run = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")))
    assert run.stdout == ("krel.dask.to_dataframe needs pandas: install python3-pandas (Debian) or pip install "
                          "pandas\n"), run.stderr


def test_the_readmes_venv_install_serves_dask_workers(host, images, tmp_path):
    """python/README.md's install as it is written: a venv that sees Debian's
    packages, the package installed in it with pip, and workers that find it,
    run by the venv's Python or by Debian's dask-worker with PYTHONPATH."""
    import glob
    import shutil
    venv = tmp_path / "krel-venv"
    source = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "python"), source, ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                                                         "__pycache__"))
    made = subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    install = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index", "--quiet",
                              str(source)], capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    version = subprocess.run([str(venv / "bin" / "krel-py"), "--version"], capture_output=True, text=True, env=env,
                             cwd=str(tmp_path))
    assert version.stdout == "krel %s\n" % krel.__version__, version.stderr
    (site,) = glob.glob(str(venv / "lib" / "python3*" / "site-packages"))

    with distributed.LocalCluster(n_workers=0, dashboard_address=None, silence_logs=50) as c, \
            distributed.Client(c) as client:
        worker_args = [c.scheduler_address, "--nworkers", "1", "--nthreads", "1", "--no-dashboard"]
        log = open(tmp_path / "workers.log", "wb")
        workers = [
            subprocess.Popen([str(venv / "bin" / "python"), "-m", "distributed.cli.dask_worker"] + worker_args,
                             env=env, cwd=str(tmp_path), stdout=log, stderr=log),
            subprocess.Popen(["/usr/bin/dask-worker"] + worker_args, env=dict(env, PYTHONPATH=site),
                             cwd=str(tmp_path), stdout=log, stderr=log),
        ]
        try:
            client.wait_for_workers(2, timeout=60)
            found = client.run(lambda: __import__("krel").__file__)
            assert len(found) == 2 and all(path.startswith(site) for path in found.values()), found
            results = list(krel.dask.map_images(client, images[:4], lib=FACE_DETECT, type="FaceDetect",
                                                socket=host.socket, chunk=1))
            assert [r["output"]["faces"] for r in results] == [1, 0, 1, 0]
        finally:
            for worker in workers:
                worker.terminate()
            for worker in workers:
                try:
                    worker.wait(30)
                except subprocess.TimeoutExpired:
                    worker.kill()
                    worker.wait()
            log.close()
