"""map_images over a real Dask LocalCluster of worker processes, each calling
a real krel-host: the same results as a sequential run, a worker killed
mid-run, a failing image reported, and a worker that starts its own host."""

import json
import os
import signal

import numpy as np
import pytest
from PIL import Image

distributed = pytest.importorskip("distributed")

import krel  # noqa: E402
import krel.dask  # noqa: E402
from krel.images import read_image_array  # noqa: E402

from conftest import FACE_DETECT, HOST_BINARY, SAMPLES  # noqa: E402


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
    import subprocess
    from conftest import ROOT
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
    # its chunks run again elsewhere, every image once, in order.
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
    assert victim not in {r["worker"] for r in again[7:]}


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
