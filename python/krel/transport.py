"""The host transport: one connection to krel-host over its SOCK_SEQPACKET
Unix socket, one record (and its descriptors in one SCM_RIGHTS message) per
message.

One thread at a time reads the socket, so records are taken in the order
they came: a caller waiting for its answer while no other thread reads (its
answer then needs no hand-off between threads), else the connection's reader
thread, which takes the socket back once no call has been made for
CALLER_RECEIVES_FOR (events that come while no call waits; without a
listener it looks only every BUSY_LOOK_WITHOUT_LISTENER while calls go
on). Whoever reads matches answers (REPLY and LISTENER_REPLY) to their call
by call id, in whatever order they come, and passes EVENT records to an
event thread that runs the listener callbacks one at a time. Any number of threads may call at
once. A caller that reads first looks at the socket without blocking for a
while, as the C++ client does (SpinBudget: KREL_SPIN_US, 0 turns it off).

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
import fcntl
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
from .regions import MAX_REPLY_REGION_SIZE, ReceivedRegion, memfd_device, received_region_problem

DEFAULT_TIMEOUT = 30.0
CONNECT_TIMEOUT = 5  # seconds
MAX_SOCKET_PATH = 108  # sockaddr_un's sun_path, its terminating zero included
# The socket flags of every send and receive, as plain ints: the socket
# module's are enum members, and each operator on them costs a call.
_SEND_FLAGS = int(socket.MSG_NOSIGNAL | socket.MSG_DONTWAIT)
_RECEIVE_FLAGS = int(socket.MSG_CMSG_CLOEXEC | socket.MSG_DONTWAIT)
_WAITING_RECEIVE_FLAGS = int(socket.MSG_CMSG_CLOEXEC)
_MSG_TRUNC = int(socket.MSG_TRUNC)
_MSG_CTRUNC = int(socket.MSG_CTRUNC)
_TRUNCATED = _MSG_TRUNC | _MSG_CTRUNC
_SOL_SOCKET = int(socket.SOL_SOCKET)
_SCM_RIGHTS = int(socket.SCM_RIGHTS)
# Handler names a connection keeps encoded (a caller may use any number).
MAX_KEPT_NAMES = 64
# How long after the last call the reader thread takes the socket again.
CALLER_RECEIVES_FOR = 0.002  # seconds
# How often the reader looks while calls keep the socket busy: every
# CALLER_RECEIVES_FOR once a listener is set (events may come, and are read
# within that of the last call), else every BUSY_LOOK_WITHOUT_LISTENER: only
# late answers and the end of the connection are left for it to read then,
# and each look takes the interpreter from the calling thread.
BUSY_LOOK_WITHOUT_LISTENER = 0.05  # seconds
# A caller with at least this long left waits for its answer in recvmsg
# itself rather than in poll and then recvmsg: the socket's receive timeout
# (SO_RCVTIMEO, set to this at connect) ends such a wait, and the caller
# looks at its deadline again. A shorter wait, and the reader thread's,
# goes through poll. A signal handled meanwhile starts the slice again, so a
# wait may end up to this much after its deadline then.
RECEIVE_SLICE = 0.25  # seconds

# The spin cap when KREL_SPIN_US says nothing, and the most it may say (µs).
DEFAULT_SPIN_US = 100
MAX_SPIN_US = 1000


def spin_microseconds_from(value):
    """What a KREL_SPIN_US value means, as for the C++ client: unset or empty
    gives DEFAULT_SPIN_US; a decimal 0..MAX_SPIN_US is taken as it is;
    anything else gives the default too."""
    if not value or not value.isdigit() or not value.isascii():
        return DEFAULT_SPIN_US
    number = int(value)
    return number if number <= MAX_SPIN_US else DEFAULT_SPIN_US


def usable_cpus():
    """The CPUs this process may run on (its affinity mask), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


class SpinBudget:
    """How long a caller may look for its answer without blocking, learnt
    from how soon recent answers came (krel/rpc/spin_wait.h has the C++
    twin, with the same constants). While most answers come within the cap,
    a wait spins for about twice the recent answer time (at least MIN_SPIN,
    at most the cap); once they come later it stops, and only every so often
    (less often each time it is wrong) spins the cap once more. A cap of 0,
    or fewer than 2 CPUs, never spins. Times in nanoseconds. Not
    thread-safe: its Connection calls it under its lock."""

    MAX_SCORE = 8
    SPIN_SCORE = 4
    LATE_PENALTY = 2
    FIRST_PROBE_GAP = 8
    MAX_PROBE_GAP = 256
    MIN_SPIN = 5000

    def __init__(self, cap_us, cpus):
        self.cpus = cpus
        self.cap = cap_us * 1000 if cap_us > 0 and cpus >= 2 else 0
        self._score = self.SPIN_SCORE
        self._typical = self.cap // 2
        self._probe_in = 0
        self._probe_gap = self.FIRST_PROBE_GAP
        self._probing = False

    @classmethod
    def for_client(cls):
        """The cap KREL_SPIN_US gives, on the CPUs of this process."""
        return cls(spin_microseconds_from(os.environ.get("KREL_SPIN_US")), usable_cpus())

    @property
    def enabled(self):
        return self.cap > 0

    @property
    def spinning(self):
        return self.cap > 0 and self._score >= self.SPIN_SCORE

    def next(self):
        """How long the next wait may spin before it blocks (0: not at all)."""
        self._probing = False
        if not self.cap:
            return 0
        if self._score >= self.SPIN_SCORE:
            return min(max(2 * self._typical, self.MIN_SPIN), self.cap)
        if self._probe_in > 0:
            self._probe_in -= 1
            return 0
        self._probing = True
        self._probe_in = self._probe_gap
        return self.cap

    def record(self, waited):
        """The wait next() was asked for took `waited` until its answer came."""
        if not self.cap:
            return
        waited = max(0, waited)
        if waited <= self.cap:
            self._typical += int((waited - self._typical) / 4)
            if self._probing:
                self._score = max(self._score, self.SPIN_SCORE)
                self._probe_gap = self.FIRST_PROBE_GAP
            else:
                self._score = min(self.MAX_SCORE, self._score + 1)
        else:
            was_spinning = self._score >= self.SPIN_SCORE
            self._score = max(0, self._score - self.LATE_PENALTY)
            if self._probing:
                self._probe_gap = min(self.MAX_PROBE_GAP, self._probe_gap * 2)
                self._probe_in = self._probe_gap
            elif was_spinning and self._score < self.SPIN_SCORE:
                self._probe_in = self._probe_gap
        self._probing = False


# The threads of this process spinning now, and the machine's runnable threads
# as last looked up (/proc/loadavg, at most every MACHINE_LOOK_INTERVAL): one
# more may spin only while that leaves a CPU to everything else, in the process
# and on the machine (SpinGate in spin_wait.h).
MACHINE_LOOK_INTERVAL = 0.002  # seconds
_spinners_lock = threading.Lock()
_spinners = 0
_machine = [-1, None]  # runnable threads, when looked up (time.monotonic())


def spin_gate_allows(spinners, runnable, cpus):
    """Whether one more thread may spin: `spinners` of this process spin
    already, `runnable` threads of the machine run or are ready to (the
    caller among them; -1 when unknown), on `cpus` CPUs: the others fit in the
    CPUs the caller leaves while it spins when there are no more of them."""
    return spinners + 1 < cpus and runnable <= cpus


def runnable_from_loadavg(text):
    """The runnable threads /proc/loadavg names (its fourth field,
    RUNNING/TOTAL), or -1 when `text` has none."""
    fields = text.split(" ")
    if len(fields) < 4:
        return -1
    running, slash, _ = fields[3].partition("/")
    if not slash or not running.isascii() or not running.isdigit():
        return -1
    return int(running)


def _machine_runnable():
    now = time.monotonic()
    looked = _machine[1]
    if looked is not None and now - looked < MACHINE_LOOK_INTERVAL:
        return _machine[0]
    _machine[1] = now
    # os.open and os.read: a file object costs a caller several times what
    # the three system calls do. The file is not kept open: a look every
    # MACHINE_LOOK_INTERVAL at most is a small share of the calls, and a
    # descriptor the process did not ask for would outlive every client.
    try:
        fd = os.open("/proc/loadavg", os.O_RDONLY | os.O_CLOEXEC)
        try:
            text = os.read(fd, 256)
        finally:
            os.close(fd)
        _machine[0] = runnable_from_loadavg(text.decode("ascii", "replace"))
    except OSError:
        _machine[0] = -1
    return _machine[0]


def _spin_gate_enter(cpus):
    global _spinners
    if cpus < 2:
        return False
    with _spinners_lock:
        looked = _machine[1]
        if looked is not None and time.monotonic() - looked < MACHINE_LOOK_INTERVAL:
            runnable = _machine[0]  # _machine_runnable() while its look is fresh
        else:
            runnable = _machine_runnable()
        if not spin_gate_allows(_spinners, runnable, cpus):
            return False
        _spinners += 1
        return True


def _spin_gate_leave():
    global _spinners
    with _spinners_lock:
        _spinners -= 1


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


_unpack_header = wire.RECORD_HEADER.unpack_from
_pack_header = wire.RECORD_HEADER.pack
_fstat = os.fstat
_pread = os.pread
_fcntl = fcntl.fcntl
_F_GETFL = fcntl.F_GETFL
_F_GET_SEALS = fcntl.F_GET_SEALS
_O_PATH = os.O_PATH
_O_ACCMODE = os.O_ACCMODE
_O_WRONLY = os.O_WRONLY
_S_IFMT = stat.S_IFMT(0o777777)
_S_IFREG = stat.S_IFREG


def _memfd_of_at_least(fd, size, device):
    """Whether `fd` is a memfd holding at least `size` bytes (at most
    MAX_REPLY_REGION_SIZE) by one fstat: a regular file that no directory
    names on the kernel's own shared-memory mount, whose device `device` is
    (memfd_device()). Every file there carries seals, so this is
    received_region_problem's memfd test without its F_GET_SEALS; with
    `device` None it makes that call. Whether `fd` may be read is not looked
    at. False for anything else (a memfd of huge pages among them), which the
    long way then names or takes."""
    if size > MAX_REPLY_REGION_SIZE:
        return False
    try:
        info = _fstat(fd)
        if device is None:
            _fcntl(fd, _F_GET_SEALS)
        elif info.st_dev != device:
            return False
    except OSError:
        return False
    return info.st_mode & _S_IFMT == _S_IFREG and info.st_nlink == 0 and info.st_size >= size


def _plain_reply_region(fd, size, device):
    """Whether a reply's region passes every check of
    received_region_problem(fd, size, MAX_REPLY_REGION_SIZE), looked at with
    fstat and F_GETFL; False for anything that does not (or cannot be
    examined), which the long way then names."""
    if not _memfd_of_at_least(fd, size, device):
        return False
    try:
        mode = _fcntl(fd, _F_GETFL)
    except OSError:
        return False
    return mode & _O_PATH != _O_PATH and mode & _O_ACCMODE != _O_WRONLY


def _plain_reply_bytes(fd, size, device):
    """The `size` bytes of a reply's region that passes every check of
    received_region_problem(fd, size, MAX_REPLY_REGION_SIZE), read with one
    pread once its fstat has passed: a descriptor that may not be read (open
    for writing only, O_PATH) fails the pread, which reads nothing then.
    None for a region that does not pass, or holds fewer bytes by the time
    it is read; the long way then names what is wrong."""
    if not _memfd_of_at_least(fd, size, device):
        return None
    try:
        data = _pread(fd, size, 0)
    except OSError:
        return None
    return data if len(data) == size else None


class _Pending:
    """One call waiting for its answer; its fields but `read_first` are
    written and read under the Connection's lock (`read_first` is set before
    the call is registered and never changes). The answer's descriptors
    (`fds`, checked, with the sizes its record gave) are the caller's once
    `done` is set; `first` holds the first region's bytes when the caller
    asked for them (`read_first`) and whoever read the answer read them with
    its checks, else None."""
    __slots__ = ("done", "code", "fds", "sizes", "error", "read_first", "first")

    def __init__(self, read_first=False):
        self.done = False
        self.code = 0
        self.fds = ()
        self.sizes = ()
        self.error = None
        self.read_first = read_first
        self.first = None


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
        slice_us = int(RECEIVE_SLICE * 1e6)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", slice_us // 1000000,
                                                                                   slice_us % 1000000))
        try:
            self._sock.connect(self.path)
        except OSError as e:
            self._sock.close()
            raise HostUnreachable("connect: " + connect_failure_text(self.path, e.errno or errno.EIO)) from None
        self._lock = threading.Lock()
        # An answer was delivered or a call failed, or the reader let go of
        # the socket: waiting callers look again.
        self._answered = threading.Condition(self._lock)
        self._waiting = 0  # callers waiting on _answered (a notify without any costs a call)
        # The reader thread looks again (a call ended, the connection ends).
        self._reader_wake = threading.Condition(self._lock)
        self._pending = {}
        self._ids = itertools.count(1)
        self._listeners = {}
        self._gone = None  # the reason once the connection is over
        self._closing = False
        self._ended = False  # the socket has ended or failed
        self._receiving = False  # a thread reads the socket (only it uses _poller)
        self._last_call = time.monotonic()
        self._spin = SpinBudget.for_client()
        # The device of the kernel's shared-memory mount, where every memfd
        # lives (None when unknown): a reply region is told a memfd by its
        # fstat alone.
        self._memfd_device = memfd_device()
        self._poller = select.poll()
        self._poller.register(self._sock.fileno(), select.POLLIN)
        self._control = socket.CMSG_SPACE(wire.MAX_HANDLES * 4)
        # Whoever reads the socket (_receiving) receives into this buffer.
        self._buffer = bytearray(wire.MAX_RECORD_SIZE)
        self._buffers = [self._buffer]
        self._view = memoryview(self._buffer)
        self._arrived = 0  # when the last record read came (monotonic_ns); written by whoever reads
        # The encoded handler names of records sent, by (kind, name): checked
        # once (wire.encode_record), not at every call. Guarded by _lock.
        self._names = {}
        # Received descriptors their callers are done with, closed once the
        # next call's record has gone (close_later). Guarded by _lock.
        self._later = []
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
        fds, sizes = [], []
        for fd, size in handles:
            fds.append(fd)
            sizes.append(size)
        answer, fds, sizes, _ = self.exchange(name, code, fds, sizes, timeout, kind)
        return answer, [ReceivedRegion(fd, size) for fd, size in zip(fds, sizes)]

    def exchange(self, name, code, fds, sizes, timeout=DEFAULT_TIMEOUT, kind=wire.CALL, read_first=False):
        """call() with the regions as two lists, descriptors and sizes, and the
        answer's regions given back the same way: (answer code, descriptors,
        sizes, first), the descriptors checked as call()'s regions are and the
        caller's to close. With `read_first`, `first` is the first region's
        bytes when the reader of the answer could read them as it checked
        the region (its pread standing for the check that the region may be
        read), else None: the caller reads them itself then."""
        if fds and min(fds) < 0:
            raise InvalidArgument("a region without a descriptor was passed")
        pending = _Pending(read_first)
        with self._lock:
            if self._gone is not None:
                raise HostUnreachable(self._gone)
            call_id = next(self._ids)
            # The name's bytes as _encode_locked keeps them, when it has.
            encoded = self._names.get((kind, name)) if type(name) is str else None
            if encoded is not None and len(sizes) <= wire.MAX_HANDLES:
                try:
                    record = _pack_header(wire.RECORD_MAGIC, wire.RECORD_VERSION, kind, call_id, code, len(encoded),
                                          len(sizes), 0) + encoded + wire.SIZE_LISTS[len(sizes)].pack(*sizes)
                except struct.error:
                    record = self._encode_locked(kind, call_id, code, name, sizes)
            else:
                record = self._encode_locked(kind, call_id, code, name, sizes)
            self._pending[call_id] = pending
            self._last_call = now = time.monotonic()
        deadline = now + timeout
        try:
            try:
                self._sock.sendmsg((record,), [(_SOL_SOCKET, _SCM_RIGHTS, array.array("i", fds))] if fds else (),
                                   _SEND_FLAGS)
            except OSError:
                # A full socket, or a failure: nothing was sent; _send waits
                # for room or says why.
                self._send(record, fds, deadline)
        except BaseException:
            with self._lock:
                self._pending.pop(call_id, None)
            raise
        sent_at = time.monotonic_ns()
        if self._later:  # looked at unlocked: one appended meanwhile waits for the next call
            with self._lock:
                later, self._later = self._later, []
            _close_fds(later)
        spin_until = None
        read_own = False
        with self._lock:
            # While nobody else reads the socket, this thread does: its answer
            # then needs no hand-off. The first time it reads it may look
            # without blocking for a while, counted from the send.
            while not pending.done:
                if not self._receiving and not self._ended and not self._closing:
                    self._receiving = True
                    if spin_until is None:
                        spin_until = sent_at + self._spin.next()
                    self._lock.release()
                    try:
                        ending = self._receive_one(deadline, spin_until)
                    finally:
                        self._lock.acquire()
                        self._receiving = False
                        self._last_call = time.monotonic()
                        if self._waiting:
                            self._answered.notify_all()
                    read_own = pending.done
                    if ending is not None:
                        self._end_locked(ending)
                        continue
                    if not read_own and time.monotonic() >= deadline:
                        break
                    continue
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                self._waiting += 1
                try:
                    self._answered.wait(remaining)
                finally:
                    self._waiting -= 1
            self._last_call = time.monotonic()
            if not pending.done:
                # A late answer finds no entry and is dropped with its regions.
                self._pending.pop(call_id, None)
                raise Timeout("no answer within %.0f ms (%s, code %d)" % (timeout * 1000, self.path, code))
            # Only an answer this thread read itself says how soon answers come:
            # when it arrived, not when this thread was done with it.
            if read_own and pending.error is None:
                self._spin.record(self._arrived - sent_at)
        if pending.error is not None:
            raise pending.error
        return pending.code, pending.fds, pending.sizes, pending.first

    def close_later(self, fds):
        """Closes `fds`, received descriptors their caller is done with, just
        after the next call's record has gone, while the host works on that
        call (or when the connection closes; at once when it is closed or
        over already). Closing a reply's region frees its file and page, the
        dearest system call of a call: off the way of the answers then."""
        with self._lock:
            if not self._closing and self._gone is None:
                self._later.extend(fds)
                return
        _close_fds(fds)

    def _encode_locked(self, kind, call_id, code, name, sizes):
        """wire.encode_record(...), with the kind and name checked and encoded
        once per connection rather than at every call. Anything that does not
        pack goes to wire.encode_record for its error."""
        try:
            encoded = self._names.get((kind, name))
        except TypeError:  # an unhashable name (a bytearray)
            return wire.encode_record(kind, call_id, code, name, sizes)
        count = len(sizes)
        if encoded is None or count > wire.MAX_HANDLES:
            record = wire.encode_record(kind, call_id, code, name, sizes)
            if len(self._names) >= MAX_KEPT_NAMES:
                self._names.clear()
            self._names[(kind, name)] = record[wire.RECORD_HEADER_SIZE:len(record) - 4 * count]
            return record
        try:
            return wire.RECORD_HEADER.pack(wire.RECORD_MAGIC, wire.RECORD_VERSION, kind, call_id, code, len(encoded),
                                           count, 0) + encoded + wire.SIZE_LISTS[count].pack(*sizes)
        except struct.error:
            return wire.encode_record(kind, call_id, code, name, sizes)

    def set_listener(self, name, callback, timeout=DEFAULT_TIMEOUT, handles=()):
        """Routes EVENT records of handler `name` to callback(code, regions) and
        sends SET_LISTENER; returns the host's answer code (0 when the handler
        took it). The callback is in place before the record goes, since the
        handler may send an event before its answer arrives."""
        with self._lock:
            previous = self._listeners.get(name)
            self._listeners[name] = callback
            self._reader_wake.notify_all()  # it looks every CALLER_RECEIVES_FOR from now on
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
        ancillary = [(_SOL_SOCKET, _SCM_RIGHTS, array.array("i", fds))] if fds else []
        while True:
            try:
                self._sock.sendmsg([record], ancillary, _SEND_FLAGS)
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

    def _receive_one(self, deadline, spin_until=None):
        """Waits (until `deadline` in time.monotonic(), or for ever when None)
        for one record and delivers it; until `spin_until` (monotonic_ns) it
        looks without blocking, when the spin gate lets it. Only the thread
        that has set _receiving calls it. Returns None, or the reason the
        connection has ended."""
        ready = False
        if spin_until is not None and spin_until > time.monotonic_ns() and _spin_gate_enter(self._spin.cpus):
            try:
                end = spin_until if deadline is None else min(spin_until, int(deadline * 1e9))
                poll = self._poller.poll
                clock = time.monotonic_ns
                while True:
                    if poll(0):
                        ready = True
                        break
                    if clock() >= end:
                        break
            finally:
                _spin_gate_leave()
        while True:
            receive_flags = _RECEIVE_FLAGS
            if not ready:
                if deadline is None:
                    wait_ms = None
                    left = None
                else:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    # Rounded up: a wait of 0 ms would spin until the deadline.
                    wait_ms = int(left * 1000) + 1
                if left is not None and left >= RECEIVE_SLICE:
                    # The wait in recvmsg itself, which the socket's receive
                    # timeout ends after RECEIVE_SLICE: no poll first.
                    receive_flags = _WAITING_RECEIVE_FLAGS
                elif not self._poller.poll(wait_ms):
                    return None  # the deadline: the caller looks at it
            try:
                length, ancillary, flags, _ = self._sock.recvmsg_into(self._buffers, self._control, receive_flags)
            except (BlockingIOError, InterruptedError):
                ready = False
                if deadline is not None and time.monotonic() >= deadline:
                    return None
                continue
            except OSError as e:
                return "connection to %s lost: %s" % (self.path, e.strerror)
            self._arrived = time.monotonic_ns()
            fds = []
            for level, kind, payload in ancillary:
                if level == _SOL_SOCKET and kind == _SCM_RIGHTS:
                    usable = len(payload) - len(payload) % 4
                    fds.extend(array.array("i", payload[:usable]))
            if length >= wire.RECORD_HEADER_SIZE and not flags & _TRUNCATED:
                # The usual answer taken here in one pass, with every check
                # _deliver makes; anything else goes there, which says what is
                # wrong with it.
                buffer = self._buffer
                magic, version, kind, call_id, code, name_length, count, record_flags = _unpack_header(buffer)
                if (magic == wire.RECORD_MAGIC and version == wire.RECORD_VERSION and record_flags == 0
                        and (kind == wire.REPLY or kind == wire.LISTENER_REPLY) and 1 <= name_length <= wire.MAX_NAME_LENGTH
                        and count == len(fds) and length == wire.RECORD_HEADER_SIZE + name_length + 4 * count):
                    sizes = wire.SIZE_LISTS[count].unpack_from(buffer, wire.RECORD_HEADER_SIZE + name_length)
                    device = self._memfd_device
                    # A caller that reads the first region at once has it read
                    # here, in place of one of its checks. The entry is looked
                    # at without the lock: only its read_first, which never
                    # changes, and a call that gives up meanwhile has its
                    # answer dropped below all the same.
                    waiting = self._pending.get(call_id)
                    first = None
                    plain = True
                    if count and waiting is not None and waiting.read_first:
                        first = _plain_reply_bytes(fds[0], sizes[0], device)
                        plain = first is not None
                        checked = 1
                    else:
                        checked = 0
                    while plain and checked < count:
                        plain = _plain_reply_region(fds[checked], sizes[checked], device)
                        checked += 1
                    if plain:
                        # _complete(), here for the usual answer.
                        with self._lock:
                            pending = self._pending.pop(call_id, None)
                            if pending is not None:
                                pending.code, pending.fds, pending.sizes, pending.first = code, fds, sizes, first
                                pending.done = True
                                if self._waiting:
                                    self._answered.notify_all()
                                return None
                        _close_fds(fds)  # its call gave up waiting
                        return None
            if not length and not fds:
                return "the host closed the connection (%s)" % self.path
            self._deliver(bytes(self._view[:length]), fds, flags)
            return None

    def _end_locked(self, reason):
        """The socket has ended (seen by whoever read it): every waiting call
        fails with `reason`, and the event thread is told to stop."""
        if self._ended:
            return
        self._ended = True
        if self._gone is None:
            self._gone = reason if not self._closing else "the connection is closed"
        pending, self._pending = self._pending, {}
        for entry in pending.values():
            entry.error = HostUnreachable(reason)
            entry.done = True
        self._answered.notify_all()
        self._reader_wake.notify_all()
        try:
            self._events.put_nowait(None)
        except queue.Full:
            pass

    def _read_loop(self):
        """Reads the socket whenever no call has been made for
        CALLER_RECEIVES_FOR (callers read it themselves meanwhile), until it
        ends or the connection closes."""
        while True:
            with self._lock:
                while True:
                    if self._closing or self._ended:
                        return
                    quiet = self._last_call + CALLER_RECEIVES_FOR
                    now = time.monotonic()
                    if not self._receiving and not self._pending and now >= quiet:
                        break
                    if self._receiving or self._pending:
                        self._reader_wake.wait(CALLER_RECEIVES_FOR if self._listeners else BUSY_LOOK_WITHOUT_LISTENER)
                    else:
                        self._reader_wake.wait(quiet - now)
                self._receiving = True
            ending = "connection to %s lost: its reader failed" % self.path
            try:
                ending = self._receive_one(None)
            finally:
                with self._lock:
                    self._receiving = False
                    if self._waiting:
                        self._answered.notify_all()
                    if ending is not None:
                        self._end_locked(ending)
            if ending is not None:
                return

    def _deliver(self, data, fds, flags):
        try:
            record, problem = wire.parse_record(data), None
        except BadReply as e:
            record, problem = None, str(e)
        if flags & _MSG_TRUNC:
            problem = "a record from the host is longer than %d bytes" % wire.MAX_RECORD_SIZE
        elif flags & _MSG_CTRUNC:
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
        if record.kind in (wire.REPLY, wire.LISTENER_REPLY):
            self._complete(record.call_id, record.code, fds, record.sizes, None)
        elif record.kind == wire.EVENT:
            regions = [ReceivedRegion(fd, size) for fd, size in zip(fds, record.sizes)]
            try:
                self._events.put_nowait((record.name, record.code, regions))
            except queue.Full:
                for region in regions:
                    region.close()
        else:
            _close_fds(fds)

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
                self._complete(call_id, 0, (), (), BadReply(problem))
                return
            if kind == wire.EVENT:
                return
        with self._lock:
            pending, self._pending = self._pending, {}
            for entry in pending.values():
                entry.error = BadReply(problem)
                entry.done = True
            self._answered.notify_all()

    def _complete(self, call_id, code, fds, sizes, error):
        with self._lock:
            pending = self._pending.pop(call_id, None)
            if pending is not None:
                pending.code, pending.fds, pending.sizes, pending.error = code, fds, sizes, error
                pending.done = True
                if self._waiting:
                    self._answered.notify_all()
                return
        _close_fds(fds)  # its call gave up waiting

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
            self._reader_wake.notify_all()
        # Wakes whoever reads (its poll sees the hang-up, its recvmsg the end)
        # and makes every send fail.
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if threading.current_thread() is not self._reader:
            self._reader.join()
        with self._lock:
            # Nobody read the end: the calls still waiting fail as if the
            # reader had.
            while self._receiving and not self._ended:
                self._waiting += 1
                try:
                    self._answered.wait(0.1)
                finally:
                    self._waiting -= 1
            self._end_locked("the host closed the connection (%s)" % self.path)
        if threading.current_thread() is not self._event_thread:
            self._event_thread.join()
        with self._lock:
            later, self._later = self._later, []
        _close_fds(later)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
