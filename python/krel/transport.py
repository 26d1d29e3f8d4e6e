"""The host transport: one connection to krel-host over its SOCK_SEQPACKET
Unix socket, one record (and its descriptors in one SCM_RIGHTS message) per
message.

A reader thread takes every message the host sends: answers (REPLY and
LISTENER_REPLY) are matched to their call by call id, in whatever order they
come; EVENT records go to an event thread that runs the listener callbacks
one at a time. Any number of threads may call at once.

Descriptors: a call lends its regions (the kernel passes duplicates). Every
descriptor that arrives is opened close-on-exec and handed out as a
ReceivedRegion; an answer that comes after its call timed out is dropped and
its descriptors closed.

What the host sends is checked before anything is read from it: a record of
at most wire.MAX_RECORD_SIZE bytes that parses, exactly one descriptor per
region it names, and each region a regular (memfd) file, readable, holding
at least the bytes claimed (a reply's at most MAX_REPLY_REGION_SIZE). A record
that fails fails its call at once with BadReply and its descriptors are
closed; one that names no call it can be matched to fails every waiting call.
"""

import array
import errno
import grp
import itertools
import os
import queue
import select
import socket
import stat
import struct
import threading
import time

from . import wire
from .errors import BadReply, HostUnreachable, InvalidArgument, Timeout
from .regions import MAX_REPLY_REGION_SIZE, ReceivedRegion, received_region_problem

DEFAULT_TIMEOUT = 30.0
CONNECT_TIMEOUT = 5  # seconds
MAX_SOCKET_PATH = 108  # sockaddr_un's sun_path, its terminating zero included


# The socket of the system host (the service unit's), as the C++ clients
# have it built in. $KREL_SYSTEM_SOCKET moves it for this package only: the
# tests' system host, or an installation that puts the system host elsewhere.
SYSTEM_SOCKET = "/run/krel/engine.sock"


def system_socket_path():
    """$KREL_SYSTEM_SOCKET when set and not empty, else /run/krel/engine.sock."""
    return os.environ.get("KREL_SYSTEM_SOCKET") or SYSTEM_SOCKET


def default_socket_path(uid=None):
    """The socket a host listens on unless told otherwise, for a process of
    `uid` (this one's effective uid by default): $KREL_SOCKET when set and not
    empty; else the system socket for root; else
    $XDG_RUNTIME_DIR/krel/engine.sock when that is an absolute directory;
    else /tmp/krel-<uid>/engine.sock."""
    explicit = os.environ.get("KREL_SOCKET")
    if explicit:
        return explicit
    if uid is None:
        uid = os.geteuid()
    if uid == 0:
        return system_socket_path()
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return runtime + "/krel/engine.sock"
    return "/tmp/krel-%d/engine.sock" % uid


def _may_exist(path):
    """Whether something is at `path`, or may be: a directory on the way that
    this user may not search hides it, and trying it names the path and
    why."""
    try:
        os.lstat(path)
        return True
    except PermissionError:
        return True
    except OSError:
        return False


def client_socket_path(uid=None):
    """The socket a client connects to unless told otherwise, as the C++
    clients choose it: $KREL_SOCKET; else default_socket_path() when something
    exists there; else the system socket when that exists (a member of the
    group krel reaches the system host without configuring anything) or sits
    in a directory this user may not search (the failure then names the
    system socket: permission denied); else default_socket_path(), so that a
    failure names the path the user's own host would use."""
    own = default_socket_path(uid)
    if os.environ.get("KREL_SOCKET") or _may_exist(own):
        return own
    system = system_socket_path()
    return system if _may_exist(system) else own


def _group_that_would_reach(path):
    """The group whose members the file-system object that denies this user
    `path` would let through (the first directory on the way this user may
    not search, else the socket itself if this user may not write it), or
    None when membership would not help."""
    denier, bit = path, stat.S_IWGRP
    parts = path.split("/")
    for end in range(1, len(parts)):
        directory = "/".join(parts[:end])
        if directory and not os.access(directory, os.X_OK):
            denier, bit = directory, stat.S_IXGRP
            break
    try:
        info = os.stat(denier)
    except OSError:
        return None
    if not info.st_mode & bit:
        return None
    try:
        return grp.getgrgid(info.st_gid).gr_name
    except KeyError:
        return None


def connect_failure_text(path, error):
    """What a failed connect to `path` says, errno `error`, in the C++
    clients' words: "could not connect to the host: ...; is krel-host
    running? (socket PATH)", "...: PATH is not a socket", "permission denied
    on PATH: is this user in group G?" (the group that the directory or
    socket denying this user would let through, when there is one), else
    "... (socket PATH)"."""
    text = "could not connect to the host: "
    try:
        is_other_file = not stat.S_ISSOCK(os.lstat(path).st_mode)
    except OSError:
        is_other_file = False
    if is_other_file:
        return text + os.strerror(error) + ": %s is not a socket" % path
    if error in (errno.ENOENT, errno.ECONNREFUSED):
        return text + os.strerror(error) + "; is krel-host running? (socket %s)" % path
    if error in (errno.EACCES, errno.EPERM):
        text += "permission denied on %s" % path
        group = _group_that_would_reach(path)
        return text + (": is this user in group %s?" % group if group else "")
    return text + os.strerror(error) + " (socket %s)" % path


class _Pending:
    __slots__ = ("done", "code", "regions", "error")

    def __init__(self):
        self.done = threading.Event()
        self.code = 0
        self.regions = []
        self.error = None


def _close_fds(fds):
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


class Connection:
    """One connection. `call` sends a CALL and waits for its REPLY;
    `set_listener` sends SET_LISTENER and routes that handler's events to a
    callback."""

    def __init__(self, path=None):
        self.path = path or client_socket_path()
        if len(os.fsencode(self.path)) >= MAX_SOCKET_PATH:
            raise InvalidArgument("connect: the socket path is longer than %d bytes: %s"
                                  % (MAX_SOCKET_PATH - 1, self.path))
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
        # A Unix connect waits for room in the host's accept queue; the send
        # timeout bounds that wait (EAGAIN after it), as in the C++ client.
        # Sends never block on it: they go with MSG_DONTWAIT.
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", CONNECT_TIMEOUT, 0))
        try:
            self._sock.connect(self.path)
        except OSError as e:
            self._sock.close()
            raise HostUnreachable("connect: " + connect_failure_text(self.path, e.errno or errno.EIO)) from None
        self._lock = threading.Lock()
        self._pending = {}
        self._ids = itertools.count(1)
        self._listeners = {}
        self._gone = None  # the reason once the connection is over
        self._closing = False
        self._events = queue.Queue(maxsize=1024)
        self._reader = threading.Thread(target=self._read_loop, name="krel-reader", daemon=True)
        self._event_thread = threading.Thread(target=self._event_loop, name="krel-events", daemon=True)
        self._reader.start()
        self._event_thread.start()

    # Calls -----------------------------------------------------------------

    def call(self, name, code, handles=(), timeout=DEFAULT_TIMEOUT, kind=wire.CALL):
        """Sends one record with `handles` ((fd, size) pairs) and waits for its
        answer: (answer code, [ReceivedRegion]). Raises HostUnreachable,
        Timeout, BadReply or InvalidArgument."""
        handles = list(handles)
        fds = [fd for fd, _ in handles]
        if any(fd < 0 for fd in fds):
            raise InvalidArgument("a region without a descriptor was passed")
        pending = _Pending()
        with self._lock:
            if self._gone is not None:
                raise HostUnreachable(self._gone)
            call_id = next(self._ids)
            record = wire.encode_record(kind, call_id, code, name, [size for _, size in handles])
            self._pending[call_id] = pending
        deadline = time.monotonic() + timeout
        try:
            self._send(record, fds, deadline)
        except BaseException:
            with self._lock:
                self._pending.pop(call_id, None)
            raise
        if not pending.done.wait(max(0.0, deadline - time.monotonic())):
            with self._lock:
                still = self._pending.pop(call_id, None)
            if still is not None:
                raise Timeout("no answer within %.0f ms (%s, code %d)" % (timeout * 1000, self.path, code))
        if pending.error is not None:
            raise pending.error
        return pending.code, pending.regions

    def set_listener(self, name, callback, timeout=DEFAULT_TIMEOUT, handles=()):
        """Routes EVENT records of handler `name` to callback(code, regions) and
        sends SET_LISTENER; returns the host's answer code (0 when the handler
        took it). The callback is in place before the record goes, since the
        handler may send an event before its answer arrives."""
        with self._lock:
            previous = self._listeners.get(name)
            self._listeners[name] = callback
        try:
            code, regions = self.call(name, 0, handles, timeout, kind=wire.SET_LISTENER)
        except BaseException:
            with self._lock:
                self._restore_listener(name, callback, previous)
            raise
        for region in regions:
            region.close()
        if code != 0:
            with self._lock:
                self._restore_listener(name, callback, previous)
        return code

    def _restore_listener(self, name, callback, previous):
        if self._listeners.get(name) is callback:
            if previous is None:
                del self._listeners[name]
            else:
                self._listeners[name] = previous

    def _send(self, record, fds, deadline):
        ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
        while True:
            try:
                self._sock.sendmsg([record], ancillary, socket.MSG_NOSIGNAL | socket.MSG_DONTWAIT)
                return
            except BlockingIOError:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise Timeout("the host's socket took no record within the call's limit (%s)" % self.path)
                poller = select.poll()
                poller.register(self._sock.fileno(), select.POLLOUT)
                poller.poll(remaining * 1000)
            except InterruptedError:
                continue
            except OSError as e:
                with self._lock:
                    gone = self._gone
                if e.errno in (errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN, errno.EBADF):
                    raise HostUnreachable(gone or "the host went away (%s)" % self.path) from None
                if e.errno == errno.ETOOMANYREFS:
                    raise InvalidArgument("too many descriptors in flight: %s" % e.strerror) from None
                raise HostUnreachable("send to %s: %s" % (self.path, e.strerror)) from None

    # Receiving -------------------------------------------------------------

    def _read_loop(self):
        control = socket.CMSG_SPACE(wire.MAX_HANDLES * 4)
        reason = "the host closed the connection (%s)" % self.path
        while True:
            try:
                data, ancillary, flags, _ = self._sock.recvmsg(wire.MAX_RECORD_SIZE, control,
                                                               socket.MSG_CMSG_CLOEXEC)
            except InterruptedError:
                continue
            except OSError as e:
                reason = "connection to %s lost: %s" % (self.path, e.strerror)
                break
            fds = []
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    usable = len(payload) - len(payload) % 4
                    fds.extend(array.array("i", payload[:usable]))
            if not data and not fds:
                break
            self._deliver(data, fds, flags)
        with self._lock:
            self._gone = reason if not self._closing else "the connection is closed"
            pending, self._pending = self._pending, {}
        for entry in pending.values():
            entry.error = HostUnreachable(reason)
            entry.done.set()
        try:
            self._events.put_nowait(None)
        except queue.Full:
            pass

    def _deliver(self, data, fds, flags):
        try:
            record, problem = wire.parse_record(data), None
        except BadReply as e:
            record, problem = None, str(e)
        if flags & socket.MSG_TRUNC:
            problem = "a record from the host is longer than %d bytes" % wire.MAX_RECORD_SIZE
        elif flags & socket.MSG_CTRUNC:
            problem = "a record from the host lost descriptors on the way"
        elif record is not None and len(record.sizes) != len(fds):
            problem = "a record from the host names %d regions and carries %d" % (len(record.sizes), len(fds))
        elif record is not None:
            limit = MAX_REPLY_REGION_SIZE if record.kind in (wire.REPLY, wire.LISTENER_REPLY) else None
            for index, (fd, size) in enumerate(zip(fds, record.sizes)):
                why = received_region_problem(fd, size, limit)
                if why is not None:
                    problem = "region %d of a record from the host: %s" % (index, why)
                    break
        if problem is not None:
            _close_fds(fds)
            self._refuse(data, problem)
            return
        regions = [ReceivedRegion(fd, size) for fd, size in zip(fds, record.sizes)]
        if record.kind in (wire.REPLY, wire.LISTENER_REPLY):
            self._complete(record.call_id, record.code, regions, None)
        elif record.kind == wire.EVENT:
            try:
                self._events.put_nowait((record.name, record.code, regions))
            except queue.Full:
                for region in regions:
                    region.close()
        else:
            for region in regions:
                region.close()

    def _refuse(self, data, problem):
        """A record that cannot be taken (its descriptors are closed already).
        An answer whose header names its call fails that call; an event, or
        an answer for a call that gave up waiting, is dropped; anything else
        cannot be matched to a call, and fails every waiting call, since
        one of them may be what it answered."""
        header = wire.peek_header(data)
        if header is not None:
            kind, call_id = header
            if kind in (wire.REPLY, wire.LISTENER_REPLY):
                self._complete(call_id, 0, [], BadReply(problem))
                return
            if kind == wire.EVENT:
                return
        with self._lock:
            pending, self._pending = self._pending, {}
        for entry in pending.values():
            entry.error = BadReply(problem)
            entry.done.set()

    def _complete(self, call_id, code, regions, error):
        with self._lock:
            pending = self._pending.pop(call_id, None)
        if pending is None:
            for region in regions:  # its call gave up waiting
                region.close()
            return
        pending.code, pending.regions, pending.error = code, regions, error
        pending.done.set()

    def _event_loop(self):
        while True:
            item = self._events.get()
            if item is None:
                return
            name, code, regions = item
            with self._lock:
                callback = self._listeners.get(name.decode("utf-8", "replace"))
            if callback is None:
                for region in regions:
                    region.close()
                continue
            try:
                callback(code, regions)
            except Exception:  # a callback's failure must not end event delivery
                import traceback
                traceback.print_exc()

    # Life ------------------------------------------------------------------

    @property
    def connected(self):
        with self._lock:
            return self._gone is None

    def close(self):
        with self._lock:
            if self._closing:
                return
            self._closing = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if threading.current_thread() is not self._reader:
            self._reader.join()
        if threading.current_thread() is not self._event_thread:
            self._event_thread.join()
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
