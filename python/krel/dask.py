"""Engine calls over a Dask cluster (Debian's python3-distributed).

    from distributed import Client
    import krel.dask
    client = Client("tcp://scheduler:8786")
    for result in krel.dask.map_images(client, paths, lib=LIB, type="FaceDetect"):
        print(result["image"], result["ok"], result.get("output") or result["error"])

Every worker calls the krel-host of its own machine: the `socket` given, else
the worker's $KREL_SOCKET, else the socket the C++ clients would choose (the
per-user default, else the system socket when only that exists). A worker
where no host listens starts one for itself (KrelWorkerPlugin), from
`host_binary`, $KREL_HOST_BINARY or `krel-host` on PATH, on a socket in its
own directory; that host ends with the worker. The plugin stays registered
across runs with the same settings, and so do the hosts it started and the
services the workers hold (one per socket, library, type and configuration).

A run first creates its service on every worker present: a configuration
the engine refuses (an unknown type, a bad value, a library the host cannot
load) or a host nobody can reach raises that KrelError at once, before any
image is sent, as does an init refused on a worker that joins later.

Results come back in input order as dicts: image (the file name), path, ok,
output (typed: typed_output) or error (text), ms (read, process and write on
the worker), worker (its address). A failing image is reported and the run goes
on; a call whose worker was lost is run again (Dask reschedules it, and a
task given up as KilledWorker is submitted again up to `retries` times).
A task runs `chunk` consecutive images (by default one, or up to CHUNK_MAX
for long runs); a chunk's results come together. to_dataframe() makes a
pandas DataFrame of them.

Threading: map_images and the other driver functions belong to the caller's
thread. On a worker, the sessions (one krel Client and Service each) are
shared by its task threads under _sessions_lock; the plugin's host process is
the plugin's own, stopped at teardown.
"""

import asyncio
import errno
import functools
import os
import re
import shutil
import subprocess
import threading
import time
import uuid

import distributed

from .batch import Progress, library_problem, process_image_file, text_output, typed_output  # noqa: F401 (typed_output: krel.dask's too)
from .client import connect
from .errors import CommandFailed, HostUnreachable, KrelError, SchedulerUnreachable, Timeout
from .transport import client_socket_path

PLUGIN_NAME = "krel"

# How long client_for waits for a scheduler to answer, in seconds.
SCHEDULER_TIMEOUT = 10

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


def _connect_errno(path):
    """None when a host accepts a connection on `path`, else the errno."""
    import socket
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
    try:
        probe.connect(path)
        return None
    except OSError as e:
        return e.errno or errno.EIO
    finally:
        probe.close()


class KrelWorkerPlugin(distributed.WorkerPlugin):
    """Finds (or starts) the krel-host a worker calls. `socket_path` is the
    socket the worker's tasks use; `log_path` the log of the host the plugin
    started (None when it started none)."""

    name = PLUGIN_NAME

    def __init__(self, socket=None, host_binary=None, start_host=True):
        self.socket = socket
        self.host_binary = host_binary
        self.start_host = start_host
        self.socket_path = None
        self.log_path = None
        self._host = None

    @property
    def settings(self):
        return (self.socket, self.host_binary, self.start_host)

    def setup(self, worker):
        path = self.socket or client_socket_path()
        refused = _connect_errno(path)
        # A socket this user may not open is the system's answer, not a
        # missing host: the tasks report it rather than hide it behind a host
        # of their own.
        if refused is None or not self.start_host or refused in (errno.EACCES, errno.EPERM):
            self.socket_path = path
            return
        binary = self.host_binary or os.environ.get("KREL_HOST_BINARY") or shutil.which("krel-host")
        if not binary:
            self.socket_path = path  # nothing to start: the tasks report the unreachable host
            return
        directory = os.path.join(worker.local_directory, "krel-host-%s" % uuid.uuid4().hex[:8])
        os.makedirs(directory, mode=0o700, exist_ok=True)
        own = os.path.join(directory, "engine.sock")
        self.log_path = os.path.join(directory, "host.log")
        with open(self.log_path, "wb") as log:
            self._host = subprocess.Popen([binary, "--socket", own], stdin=subprocess.DEVNULL, stdout=log,
                                          stderr=log, preexec_fn=_set_pdeathsig, close_fds=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self._host.poll() is None and _connect_errno(own) is not None:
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


def _worker_target(explicit, worker=None):
    """(socket, log of the plugin's own host or None) for this worker's tasks:
    the plugin's choice first (it may have started a host of its own), then
    `explicit`, then the client rule."""
    try:
        worker = worker or distributed.get_worker()
    except ValueError:
        worker = None
    plugin = worker.plugins.get(PLUGIN_NAME) if worker is not None else None
    if plugin is not None and getattr(plugin, "socket_path", None):
        return plugin.socket_path, getattr(plugin, "log_path", None)
    return explicit or client_socket_path(), None


# Log lines: time, pid, thread, level, tag, ... "message".
_LOG_MESSAGE = re.compile(r'"((?:[^"\\]|\\.)*)"\s*$')
_SERVER_TAG = "ENGINE"  # the engine server's own lines; an engine logs under its own tag


def _log_errors(log_path, offset, limit=3):
    """The messages of the error lines the host wrote to `log_path` past
    `offset`: an engine's own when there are any (they say what was wrong
    with the configuration), else the engine server's; at most `limit`,
    oldest first."""
    try:
        with open(log_path, "rb") as f:
            f.seek(offset)
            text = f.read(64 << 10).decode("utf-8", "replace")
    except OSError:
        return []
    engine, server = [], []
    for line in text.splitlines():
        fields = line.split(None, 5)
        if len(fields) == 6 and fields[3] == "E":
            found = _LOG_MESSAGE.search(fields[5])
            if found:
                # A worker's tag carries its client: "ENGINE@<pid>".
                messages = server if fields[4].split("@")[0] == _SERVER_TAG else engine
                if found.group(1) not in messages:
                    messages.append(found.group(1))
    return (engine or server)[:limit]


def _library_problem(lib):
    """Why this machine cannot read `lib` (None when it can). The host opens
    it itself, maybe in a file system of its own, so this only explains a
    refused init."""
    problem = library_problem(lib)
    return None if problem is None else "%s: %s" % (lib, problem[1])


def _session(socket, lib, service_type, config, fresh=False, log_path=None):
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
        log_offset = None
        if log_path is not None:
            try:
                log_offset = os.path.getsize(log_path)
            except OSError:
                log_offset = None
        try:
            service = client.init(service_type, lib, config)
        except CommandFailed as e:
            client.close()
            # Without a reason in the answer, the host's log holds it; a host
            # this worker started logs where the worker can read it.
            reasons = _log_errors(log_path, log_offset) if log_offset is not None and not e.reason else []
            text = str(e)
            if reasons:
                text += "; the host's log says: " + "; ".join(reasons)
            problem = _library_problem(lib)
            if problem:
                text += "; on worker %s, %s" % (_address() or "here", problem)
            raise CommandFailed(e.result, text, e.reason) from None
        except BaseException:
            client.close()
            raise
        _sessions[key] = (client, service)
        return service


def process_path(path, lib, service_type, config, params, output_path, socket, typed=True):
    """The task: one image on this worker's host. An image or engine failure
    is the image's result; a host that went away is reconnected to once. An
    init the host refuses raises its KrelError: every image would fail alike."""
    result = None
    for attempt in range(2):
        target, log_path = _worker_target(socket)
        try:
            service = _session(target, lib, service_type, config, fresh=attempt > 0, log_path=log_path)
        except (HostUnreachable, Timeout) as e:
            result = {"image": os.path.basename(path), "path": path, "ok": False,
                      "error": "init: %s" % e if "init" not in str(e) else str(e), "ms": 0.0}
            if attempt == 0:
                continue
            break
        result = process_image_file(service, path, params, output_path)
        if result["ok"] or attempt > 0 or service.client.connected:
            break
    if result.get("ok"):
        result["output"] = typed_output(result["output"]) if typed else text_output(result["output"])
    result["worker"] = _address()
    return result


def process_paths(items, lib, service_type, config, params, socket, typed=True):
    """The task of a chunk: every (path, output_path) of `items` in turn on
    this worker's host, a result dict each. An image that raises is that
    image's failure and the others of the chunk go on; a refused init
    (KrelError) ends the task."""
    results = []
    for path, output_path in items:
        try:
            results.append(process_path(path, lib, service_type, config, params, output_path, socket, typed))
        except KrelError:
            raise
        except Exception as e:
            results.append({"image": os.path.basename(path), "path": path, "ok": False,
                            "error": "%s: %s" % (e.__class__.__name__, e), "ms": 0.0, "worker": _address()})
    return results


def _address():
    try:
        return distributed.get_worker().address
    except ValueError:
        return None


async def _open_session(lib, service_type, config, socket, dask_worker=None):
    # Off the worker's event loop: an init may take a while.
    target, log_path = _worker_target(socket, dask_worker)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, functools.partial(_session, target, lib, service_type, config,
                                                       log_path=log_path))
    return target


def _absolute_library(lib):
    if lib and not os.path.isabs(lib) and os.path.exists(lib):
        return os.path.realpath(lib)
    return lib


def open_sessions(client, lib, type, config=None, socket=None, host_binary=None, start_host=True):
    """Connects every worker present to its host and creates the service
    map_images(..., lib, type, config) will use; {worker address: socket}.
    map_images does this itself before its first image; call it ahead of a
    run to have it out of the way (a benchmark's warm-up). Raises the
    KrelError of a worker that fails."""
    ensure_plugin(client, socket, host_binary, start_host)
    return client.run(_open_session, _absolute_library(lib), type, dict(config or {}), socket)


def _plugin_settings(dask_worker):
    plugin = dask_worker.plugins.get(PLUGIN_NAME)
    return getattr(plugin, "settings", None)


def ensure_plugin(client, socket=None, host_binary=None, start_host=True):
    """Registers KrelWorkerPlugin on every worker, present and future, unless
    every worker present runs it with these settings already (from this
    client or an earlier one): a registration replaces the plugin everywhere,
    with the hosts it started and the services the workers hold."""
    settings = (socket, host_binary, start_host)
    if getattr(client, "_krel_plugin_settings", None) == settings:
        return
    present = client.run(_plugin_settings)
    if not present or any(tuple(value or ()) != settings for value in present.values()):
        client.register_worker_plugin(KrelWorkerPlugin(socket=socket, host_binary=host_binary,
                                                       start_host=start_host), name=PLUGIN_NAME)
    client._krel_plugin_settings = settings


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
               progress=False, host_binary=None, start_host=True, chunk=None, typed=True):
    """Processes every image of `paths` on the cluster of `client` and yields
    one result dict per image, in input order, as they become available.

    Before the first image, every worker present creates its service: an
    init the engine or the host refuses raises its KrelError (CommandFailed,
    HostRefused, HostUnreachable, ...) there and then, and so does one on a
    worker that joins later, at once; the run's other tasks are cancelled.

    typed: the output as typed_output() gives it (numbers, lists of boxes);
    False, the engine's own strings.
    chunk: images per Dask task (consecutive ones); when None,
    default_chunk(): 1 for short runs, up to CHUNK_MAX when every worker
    thread still gets CHUNK_TASKS_PER_THREAD tasks. A failing image fails
    alone; a chunk whose worker was lost runs again as a whole.
    progress: True shows Dask's progress bar in a notebook (distributed's
    widget), the text progress of krel.batch.Progress on stderr elsewhere."""
    import sys
    paths = [os.fspath(p) for p in paths]
    config = dict(config or {})
    params = dict(params or {})
    lib = _absolute_library(lib)
    if chunk is None:
        chunk = default_chunk(len(paths), sum(client.nthreads().values()))
    chunk = int(chunk)
    if chunk < 1:
        raise ValueError("chunk must be at least 1, not %d" % chunk)
    ensure_plugin(client, socket, host_binary, start_host)
    client.run(_open_session, lib, type, config, socket)
    starts = list(range(0, len(paths), chunk))

    def submit(first, attempt):
        items = [(path, os.path.join(output_dir, os.path.basename(path)) if output_dir else None)
                 for path in paths[first:first + chunk]]
        key = "krel-%s-%d-%d-%s" % (os.path.basename(items[0][0]).replace("-", "_"), first, attempt,
                                    uuid.uuid4().hex[:8])
        return client.submit(process_paths, items, lib, type, config, params, socket, typed, key=key, pure=False)

    def failed(first, error):
        return [{"image": os.path.basename(path), "path": path, "ok": False, "error": error, "ms": 0.0,
                 "worker": None} for path in paths[first:first + chunk]]

    running = {}  # future -> (number of its chunk, attempt)
    completions = distributed.as_completed()
    for number, first in enumerate(starts):
        future = submit(first, 0)
        running[future] = (number, 0)
        completions.add(future)
    bar = None
    if progress:
        from distributed.utils import is_kernel
        if is_kernel():
            try:
                from IPython.display import display
                display(distributed.progress(list(running), notebook=True))
            except Exception:
                pass
        else:
            bar = Progress(len(paths), sys.stderr)
    ready = {}  # number of a chunk -> its results, until the chunks before it are out
    next_out = 0
    done = failures = 0
    try:
        for future in completions:
            number, attempt = running.pop(future)
            first = starts[number]
            if future.status == "finished":
                results = future.result()
            else:
                try:
                    error = future.exception()
                except Exception as e:  # cancelled: no exception to show
                    error = e
                if isinstance(error, KrelError):
                    raise error
                if attempt < retries:
                    again = submit(first, attempt + 1)
                    running[again] = (number, attempt + 1)
                    completions.add(again)
                    continue
                if isinstance(error, distributed.KilledWorker):
                    results = failed(first, "lost with its worker %d times: %s" % (attempt + 1, error))
                else:
                    results = failed(first, "%s: %s" % (error.__class__.__name__, error))
            ready[number] = results
            done += len(results)
            failures += sum(1 for r in results if not r["ok"])
            if bar is not None:
                bar.step(done, failures=failures)
            while next_out in ready:
                out = ready.pop(next_out)
                next_out += 1
                yield from out
    finally:
        if running:
            client.cancel(list(running))
        if bar is not None:
            bar.finish()


def to_dataframe(results):
    """A pandas DataFrame of map_images results, one row per image in their
    order: image, path, ok, error (None for a processed image), ms, worker,
    then one column per output key, first seen first (typed values; None
    where an image has no such key). Needs pandas (python3-pandas)."""
    try:
        import pandas
    except ImportError:
        raise ImportError("krel.dask.to_dataframe needs pandas: install python3-pandas (Debian) or pip install "
                          "pandas") from None
    fixed = ["image", "path", "ok", "error", "ms", "worker"]
    rows, keys = [], {}
    for result in results:
        row = {name: result.get(name) for name in fixed}
        for key, value in (result.get("output") or {}).items():
            keys.setdefault(key, None)
            row[key] = value
        rows.append(row)
    columns = fixed + [key for key in keys if key not in fixed]
    return pandas.DataFrame.from_records(rows, columns=columns)


def client_for(scheduler, timeout=SCHEDULER_TIMEOUT):
    """A Dask client for `local:N` (a local cluster of N worker processes, one
    thread each) or a scheduler address. SchedulerUnreachable when no
    scheduler answers at the address within `timeout` seconds."""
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
    try:
        return distributed.Client(scheduler, timeout=timeout)
    except (OSError, TimeoutError, ValueError) as e:
        detail = str(e)
        why = "" if detail.startswith("Timed out") or not detail else " (%s)" % detail
        raise SchedulerUnreachable("no Dask scheduler answered at %s within %g s%s" % (scheduler, timeout, why)) \
            from None
