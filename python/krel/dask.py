"""Engine calls over a Dask cluster (Debian's python3-distributed).

    from distributed import Client
    import krel.dask
    client = Client("tcp://scheduler:8786")
    for result in krel.dask.map_images(client, paths, lib=LIB, type="FaceDetect"):
        print(result["image"], result["ok"], result.get("output") or result["error"])

Every worker calls the krel-host of its own machine: the `socket` given, else
the worker's $KREL_SOCKET, else the host's default socket. A worker where no
host answers starts one for itself (KrelWorkerPlugin), from `host_binary`,
$KREL_HOST_BINARY or `krel-host` on PATH, on a socket in its own directory;
that host ends with the worker.

Results come back in input order as dicts: image (the file name), path, ok,
output (a dict of str) or error (text), ms (read, process and write on the
worker), worker (its address). A failing image is reported and the run goes
on; a call whose worker was lost is run again (Dask reschedules it, and a
task given up as KilledWorker is submitted again up to `retries` times).
A task runs `chunk` consecutive images (by default one, or up to CHUNK_MAX
for long runs); a chunk's results come together.
"""

import os
import shutil
import subprocess
import threading
import time
import uuid

import distributed

from .batch import Progress, process_image_file
from .client import connect
from .errors import HostUnreachable, KrelError, Timeout

PLUGIN_NAME = "krel"

# Per worker process: one connection and service per (socket, lib, type, config).
_sessions = {}
_sessions_lock = threading.Lock()


def _set_pdeathsig():
    # The host this worker starts goes when the worker's process does.
    try:
        import ctypes
        import signal
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def _answers(path):
    try:
        from .transport import Connection
        Connection(path).close()
        return True
    except HostUnreachable:
        return False


class KrelWorkerPlugin(distributed.WorkerPlugin):
    """Finds (or starts) the krel-host a worker calls. `socket_path` is the
    socket the worker's tasks use."""

    name = PLUGIN_NAME

    def __init__(self, socket=None, host_binary=None, start_host=True):
        self.socket = socket
        self.host_binary = host_binary
        self.start_host = start_host
        self.socket_path = None
        self._host = None

    def setup(self, worker):
        from .transport import default_socket_path
        path = self.socket or default_socket_path()
        if _answers(path) or not self.start_host:
            self.socket_path = path
            return
        binary = self.host_binary or os.environ.get("KREL_HOST_BINARY") or shutil.which("krel-host")
        if not binary:
            self.socket_path = path  # nothing to start: the tasks report the unreachable host
            return
        directory = os.path.join(worker.local_directory, "krel-host-%s" % uuid.uuid4().hex[:8])
        os.makedirs(directory, mode=0o700, exist_ok=True)
        own = os.path.join(directory, "engine.sock")
        log = open(os.path.join(directory, "host.log"), "wb")
        self._host = subprocess.Popen([binary, "--socket", own], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                      preexec_fn=_set_pdeathsig, close_fds=True)
        log.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self._host.poll() is None and not _answers(own):
            time.sleep(0.02)
        self.socket_path = own

    def teardown(self, worker):
        with _sessions_lock:
            sessions = list(_sessions.items())
            _sessions.clear()
        for _, (client, _service) in sessions:
            try:
                client.close()
            except Exception:
                pass
        if self._host is not None and self._host.poll() is None:
            self._host.terminate()
            try:
                self._host.wait(10)
            except subprocess.TimeoutExpired:
                self._host.kill()
                self._host.wait()


def _worker_socket(explicit):
    # The plugin's choice first: it may have started a host of its own.
    try:
        worker = distributed.get_worker()
        plugin = worker.plugins.get(PLUGIN_NAME)
        if plugin is not None and plugin.socket_path:
            return plugin.socket_path
    except ValueError:
        pass
    if explicit:
        return explicit
    from .transport import default_socket_path
    return default_socket_path()


def _session(socket, lib, service_type, config, fresh=False):
    key = (socket, lib, service_type, tuple(sorted(config.items())))
    with _sessions_lock:
        found = _sessions.get(key)
        if found is not None and not fresh and found[0].connected:
            return found[1]
        if found is not None:
            _sessions.pop(key, None)
            try:
                found[0].close()
            except Exception:
                pass
        client = connect(socket)
        try:
            service = client.init(service_type, lib, config)
        except BaseException:
            client.close()
            raise
        _sessions[key] = (client, service)
        return service


def process_path(path, lib, service_type, config, params, output_path, socket):
    """The task: one image on this worker's host. Never raises for the image
    or the engine; a host that went away is reconnected to once."""
    result = None
    for attempt in range(2):
        try:
            service = _session(_worker_socket(socket), lib, service_type, config, fresh=attempt > 0)
        except KrelError as e:
            result = {"image": os.path.basename(path), "path": path, "ok": False,
                      "error": "init: %s" % e if "init" not in str(e) else str(e), "ms": 0.0}
            if isinstance(e, (HostUnreachable, Timeout)) and attempt == 0:
                continue
            break
        result = process_image_file(service, path, params, output_path)
        if result["ok"] or attempt > 0 or service.client.connected:
            break
    if result.get("ok"):
        result["output"] = {k.decode("utf-8", "surrogateescape"): v.decode("utf-8", "surrogateescape")
                            for k, v in result["output"].items()}
    result["worker"] = _address()
    return result


def process_paths(items, lib, service_type, config, params, socket):
    """The task of a chunk: every (path, output_path) of `items` in turn on
    this worker's host, a result dict each. An image that raises is that
    image's failure; the others of the chunk go on."""
    results = []
    for path, output_path in items:
        try:
            results.append(process_path(path, lib, service_type, config, params, output_path, socket))
        except Exception as e:
            results.append({"image": os.path.basename(path), "path": path, "ok": False,
                            "error": "%s: %s" % (e.__class__.__name__, e), "ms": 0.0, "worker": _address()})
    return results


def _address():
    try:
        return distributed.get_worker().address
    except ValueError:
        return None


def _open_session(lib, service_type, config, socket, dask_worker=None):
    plugin = dask_worker.plugins.get(PLUGIN_NAME) if dask_worker is not None else None
    path = plugin.socket_path if plugin is not None and plugin.socket_path else socket
    if not path:
        from .transport import default_socket_path
        path = default_socket_path()
    _session(path, lib, service_type, config)
    return path


def open_sessions(client, lib, type, config=None, socket=None, host_binary=None, start_host=True):
    """Connects every worker present to its host and creates the service
    map_images(..., lib, type, config) will use, so that the first images of
    a run do not wait for them (a benchmark's warm-up; a run does this by
    itself otherwise). Raises the KrelError of a worker that fails."""
    if lib and not os.path.isabs(lib) and os.path.exists(lib):
        lib = os.path.realpath(lib)
    ensure_plugin(client, socket, host_binary, start_host)
    return client.run(_open_session, lib, type, dict(config or {}), socket)


def ensure_plugin(client, socket=None, host_binary=None, start_host=True):
    """Registers KrelWorkerPlugin on every worker, present and future; again
    only when the settings change (a new registration replaces the old one,
    and the hosts it started)."""
    settings = (socket, host_binary, start_host)
    if getattr(client, "_krel_plugin_settings", None) == settings:
        return
    plugin = KrelWorkerPlugin(socket=socket, host_binary=host_binary, start_host=start_host)
    client.register_worker_plugin(plugin, name=PLUGIN_NAME)
    client._krel_plugin_settings = settings


def _progress_thread(futures, sizes, total, stream):
    bar = Progress(total, stream)
    size_of = dict(zip(futures, sizes))

    def run():
        done = 0
        for future in distributed.as_completed(futures):
            done += size_of[future]
            bar.step(done, future.key.split("-")[0] if isinstance(future.key, str) else "", "done", 0.0)
        bar.finish()

    thread = threading.Thread(target=run, name="krel-progress", daemon=True)
    thread.start()
    return thread


# A task costs the scheduler and the worker a few milliseconds of CPU of
# their own (bench/README.md, "python/"); several images a task
# spread that over them. A chunk is run by one worker, so the last ones of a
# run leave the others idle for up to a chunk's time: the default groups
# images only when every worker thread still gets CHUNK_TASKS_PER_THREAD tasks
# or more, which keeps that tail under a few per cent of the run, and never
# puts more than CHUNK_MAX images in a task.
CHUNK_MAX = 8
CHUNK_TASKS_PER_THREAD = 16


def default_chunk(count, threads):
    """Images per task for `count` images over `threads` worker threads."""
    return max(1, min(CHUNK_MAX, count // (max(1, threads) * CHUNK_TASKS_PER_THREAD)))


def map_images(client, paths, lib, type, config=None, params=None, socket=None, output_dir=None, retries=3,
               progress=False, host_binary=None, start_host=True, chunk=None):
    """Processes every image of `paths` on the cluster of `client` and yields
    one result dict per image, in input order, as they become available.

    chunk: images per Dask task (consecutive ones); when None,
    default_chunk(): 1 for short runs, up to CHUNK_MAX when every worker
    thread still gets CHUNK_TASKS_PER_THREAD tasks. A failing image fails
    alone; a chunk whose worker was lost runs again as a whole.
    progress: True shows Dask's progress bar in a notebook (distributed's
    widget), a text bar on stderr elsewhere."""
    import sys
    paths = [os.fspath(p) for p in paths]
    config = dict(config or {})
    params = dict(params or {})
    if lib and not os.path.isabs(lib) and os.path.exists(lib):
        lib = os.path.realpath(lib)
    ensure_plugin(client, socket, host_binary, start_host)
    if chunk is None:
        chunk = default_chunk(len(paths), sum(client.nthreads().values()))
    chunk = int(chunk)
    if chunk < 1:
        raise ValueError("chunk must be at least 1, not %d" % chunk)
    starts = list(range(0, len(paths), chunk))

    def submit(first, attempt):
        items = [(path, os.path.join(output_dir, os.path.basename(path)) if output_dir else None)
                 for path in paths[first:first + chunk]]
        key = "krel-%s-%d-%d-%s" % (os.path.basename(items[0][0]).replace("-", "_"), first, attempt,
                                    uuid.uuid4().hex[:8])
        return client.submit(process_paths, items, lib, type, config, params, socket, key=key, pure=False)

    def failed(first, error):
        return [{"image": os.path.basename(path), "path": path, "ok": False, "error": error, "ms": 0.0,
                 "worker": None} for path in paths[first:first + chunk]]

    futures = [submit(first, 0) for first in starts]
    bar = None
    if progress:
        from distributed.utils import is_kernel
        if is_kernel():
            try:
                from IPython.display import display
                display(distributed.progress(futures, notebook=True))
            except Exception:
                pass
        else:
            bar = _progress_thread(list(futures), [len(paths[first:first + chunk]) for first in starts],
                                   len(paths), sys.stderr)
    for number, first in enumerate(starts):
        attempt = 0
        while True:
            future = futures[number]
            try:
                results = future.result()
                break
            except distributed.KilledWorker as e:
                if attempt >= retries:
                    results = failed(first, "lost with its worker %d times: %s" % (attempt + 1, e))
                    break
            except Exception as e:  # the task itself failed: report, go on
                if attempt >= retries:
                    results = failed(first, "%s: %s" % (e.__class__.__name__, e))
                    break
            attempt += 1
            futures[number] = submit(first, attempt)
        futures[number] = None  # let the scheduler forget it
        yield from results
    if bar is not None:
        bar.join(10)  # the bar ends before the caller's next line


def client_for(scheduler):
    """A Dask client for `local:N` (a local cluster of N worker processes, one
    thread each) or a scheduler address."""
    if scheduler.startswith("local:"):
        count = int(scheduler[len("local:"):])
        cluster = distributed.LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                           dashboard_address=None, silence_logs=40)
        client = distributed.Client(cluster)
        original = client.close

        def close():
            original()
            cluster.close()

        client.close = close
        return client
    return distributed.Client(scheduler)
