"""Shared-memory regions: memfd files sealed against shrinking and growing,
mapped here, lent to the host for a call (the transport sends duplicates of
the descriptor, so a region can be reused for any number of calls).

`Region(size)` makes one; `region.array(dtype, shape)` is a zero-copy NumPy
view of its bytes (NumPy from Debian's python3-numpy; `region.view()` is a
memoryview without it). `ImageRegion` and `TensorRegion` add the record and
the description string an engine reads.

Threading: a region may be used from several threads; what its bytes hold
is the caller's to coordinate. Ownership: a region owns its descriptor and
mapping; `close()` (or the end of a `with` block, or garbage collection)
releases them. A NumPy view keeps the mapping alive until the view goes.
"""

import fcntl
import mmap
import os
import stat
import threading

from . import wire
from .errors import BadReply, InvalidArgument

SEALS = fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW


def _numpy():
    try:
        import numpy
    except ImportError:  # pragma: no cover - depends on the machine
        raise InvalidArgument("NumPy is not installed (Debian: apt-get install python3-numpy)") from None
    return numpy


class _Closeable:
    """A holder of a descriptor: `with` closes it on leaving the block, and so
    does garbage collection if nothing closed it before. Subclasses define
    `close()`, which must be safe to call more than once."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


class Region(_Closeable):
    """A sealed memfd region of a fixed size, mapped read-write."""

    def __init__(self, size, name="krel-region"):
        size = int(size)
        if not 1 <= size <= 0xFFFFFFFF:
            raise InvalidArgument("a region holds 1 byte to 4 GiB - 1, not %d" % size)
        fd = os.memfd_create(name, os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
        try:
            os.ftruncate(fd, size)
            fcntl.fcntl(fd, fcntl.F_ADD_SEALS, SEALS)
            self._map = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        self.size = size

    @property
    def fd(self):
        if self._fd < 0:
            raise InvalidArgument("the region is closed")
        return self._fd

    @property
    def closed(self):
        return self._fd < 0

    def view(self):
        """A writable memoryview of the whole region."""
        return memoryview(self._map)

    def array(self, dtype="uint8", shape=None, offset=0):
        """A NumPy array over the region's bytes (no copy): writes go straight
        into the shared memory the engine reads."""
        np = _numpy()
        dtype = np.dtype(dtype)
        if shape is None:
            count = (self.size - offset) // dtype.itemsize
            shape = (count,)
        elif isinstance(shape, int):
            shape = (shape,)
        count = 1
        for d in shape:
            count *= int(d)
        if offset < 0 or offset + count * dtype.itemsize > self.size:
            raise InvalidArgument("%s x %s at offset %d does not fit in %d bytes" % (shape, dtype, offset, self.size))
        return np.frombuffer(self._map, dtype=dtype, count=count, offset=offset).reshape(shape)

    def read(self, length=None, offset=0):
        length = self.size - offset if length is None else length
        return bytes(self._map[offset:offset + length])

    def write(self, data, offset=0):
        data = memoryview(data).cast("B")
        if offset < 0 or offset + len(data) > self.size:
            raise InvalidArgument("%d bytes at offset %d do not fit in %d bytes" % (len(data), offset, self.size))
        self._map[offset:offset + len(data)] = data

    def handle(self):
        """(descriptor, size) as a call sends it."""
        return self.fd, self.size

    def close(self):
        if self._fd >= 0:
            fd, self._fd = self._fd, -1
            os.close(fd)
            try:
                self._map.close()
            except BufferError:
                pass  # a NumPy view still uses the mapping; it goes with the view

def request_region(data, name="krel-request"):
    """A sealed region holding exactly `data` (a request's item buffer)."""
    fd = os.memfd_create(name, os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    try:
        done = 0
        view = memoryview(data)
        while done < len(view):
            done += os.pwrite(fd, view[done:], done)
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, SEALS | fcntl.F_SEAL_WRITE)
    except BaseException:
        os.close(fd)
        raise
    return fd


# A request is written into a kept region of this many bytes when it fits:
# init, process (its parameters included), deinit and destroy requests are a
# few dozen bytes in practice. A larger one gets a region of its own size.
REQUEST_REGION_BYTES = 4096
# Kept regions at most: one per thread calling at once, up to this many.
MAX_KEPT_REQUEST_REGIONS = 8


class RequestRegions:
    """The regions a client writes its requests into, kept for the next call:
    making a memfd, faulting its page in and freeing it again costs several
    times what writing a request does. Each kept region is a memfd of
    REQUEST_REGION_BYTES sealed against shrinking and growing; a call takes
    one, pwrites its request at offset 0 and sends the request's length as
    the region's size (a region may be larger than its size field: the server
    pread()s that many bytes into its own memory and never maps a request).
    The host closes its duplicate once the call is answered, so a region goes
    back for reuse only after its call has had an answer; a call that timed
    out or failed gives its region up, since the host may still read it.

    A kept region remembers the request it holds: the host never writes into
    a request region (docs/protocol.md, 2.1), so a request whose bytes equal
    those of a kept region (the same process call again) takes that region
    as it is, without a write.

    Threading: any number of threads take and give back at once (one lock
    around the list). Ownership: the kept regions' descriptors are this
    object's; a taken one is the taker's until it is given back or dropped;
    `close()` closes the kept ones and every one given back later."""

    def __init__(self):
        self._lock = threading.Lock()
        # (descriptor, the request bytes it holds from offset 0), the most
        # recently given back last. Guarded by _lock.
        self._kept = []
        self._closed = False  # guarded by _lock

    def take(self, data):
        """(descriptor, kept) holding `data` from offset 0: a kept region when
        `data` fits in one (kept True: give it back with the same `data`),
        else a region of its own (request_region(); kept False: the caller
        closes it). A kept region that holds `data` already is not written."""
        if len(data) > REQUEST_REGION_BYTES:
            return request_region(data), False
        fd = -1
        with self._lock:
            kept = self._kept
            if kept:
                fd, held = kept[-1]
                if held == data:
                    kept.pop()
                    return fd, True
                for index in range(len(kept) - 1):
                    if kept[index][1] == data:
                        return kept.pop(index)[0], True
                kept.pop()
        if fd < 0:
            fd = os.memfd_create("krel-request", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
            try:
                os.ftruncate(fd, REQUEST_REGION_BYTES)
                fcntl.fcntl(fd, fcntl.F_ADD_SEALS, SEALS)
            except BaseException:
                os.close(fd)
                raise
        try:
            if os.pwrite(fd, data, 0) != len(data):  # a sealed memfd takes all of it or fails
                raise InvalidArgument("a request of %d bytes could not be written" % len(data))
        except BaseException:
            os.close(fd)
            raise
        return fd, True

    def give_back(self, fd, data):
        """A taken region whose call has been answered, holding `data` (what
        take() was given): kept for the next call (or closed, when enough are
        kept or the client has closed)."""
        # Only bytes are remembered: a caller may change a bytearray later.
        held = data if type(data) is bytes else None
        with self._lock:
            if not self._closed and len(self._kept) < MAX_KEPT_REQUEST_REGIONS:
                self._kept.append((fd, held))
                return
        os.close(fd)

    def close(self):
        with self._lock:
            self._closed = True
            kept, self._kept = self._kept, []
        for fd, _ in kept:
            os.close(fd)


# The largest reply region the client reads: the host's own default bound on
# a request region (KREL_MAX_REQUEST_BYTES). A reply holds a service id or an
# outPara Context, a few dozen bytes in practice; a reply that names a larger
# region is a bad reply before anything is read or allocated for it.
MAX_REPLY_REGION_SIZE = 64 << 20


_memfd_device = []  # [st_dev] once looked up, [None] when it cannot be
_memfd_device_lock = threading.Lock()


def memfd_device():
    """The device number (st_dev) a memfd of this process shows, or None when
    no memfd can be made: memfd_create puts every file it makes without
    MFD_HUGETLB on the kernel's one internal shared-memory mount, so every
    such memfd shows this device and no file elsewhere does. Looked up once
    (a memfd made, looked at and closed)."""
    with _memfd_device_lock:
        if not _memfd_device:
            try:
                fd = os.memfd_create("krel-probe", os.MFD_CLOEXEC)
                try:
                    _memfd_device.append(os.fstat(fd).st_dev)
                finally:
                    os.close(fd)
            except (AttributeError, OSError):
                _memfd_device.append(None)
        return _memfd_device[0]


def received_region_problem(fd, size, limit=None):
    """Why the descriptor `fd` cannot be the region of `size` bytes a record
    claims, or None: it must be a regular file (a memfd) open for reading
    that holds at least `size` bytes, and `size` at most `limit` when given.
    Looks with fstat, F_GETFL and F_GET_SEALS only; reads nothing."""
    if limit is not None and size > limit:
        return "it claims %d bytes, more than the %d a reply may hold" % (size, limit)
    try:
        info = os.fstat(fd)
        mode = fcntl.fcntl(fd, fcntl.F_GETFL)
    except OSError as e:
        return "its descriptor cannot be examined: %s" % e.strerror
    if mode & os.O_PATH == os.O_PATH:
        return "its descriptor is an O_PATH descriptor, not a memfd"
    if not stat.S_ISREG(info.st_mode):
        return "its descriptor is not a regular (memfd) file but a %s" % _file_kind(info.st_mode)
    # As the C++ client tells a memfd: only shmem files carry seals, and a
    # memfd has no name in any directory (a linked tmpfs file has seals too).
    if info.st_nlink != 0 or not _has_seals(fd):
        return "its descriptor is a regular file, not a memfd"
    if mode & os.O_ACCMODE == os.O_WRONLY:
        return "its descriptor is open for writing only"
    if info.st_size < size:
        return "it claims %d bytes and its file holds %d" % (size, info.st_size)
    return None


def _has_seals(fd):
    try:
        fcntl.fcntl(fd, fcntl.F_GET_SEALS)
    except OSError:
        return False
    return True


def _file_kind(mode):
    for test, name in ((stat.S_ISFIFO, "pipe"), (stat.S_ISSOCK, "socket"), (stat.S_ISDIR, "directory"),
                       (stat.S_ISCHR, "character device"), (stat.S_ISBLK, "block device")):
        if test(mode):
            return name
    return "file of mode 0%o" % stat.S_IFMT(mode)


def read_fd(fd, size):
    """`size` bytes of a received region, read with pread (never mapped).
    BadReply when the region holds fewer (it shrank, or its claim was
    false) or cannot be read."""
    chunks = []
    done = 0
    try:
        while done < size:
            chunk = os.pread(fd, size - done, done)
            if not chunk:
                raise BadReply("a region of %d bytes from the host ends after %d" % (size, done))
            if len(chunk) == size:  # all of it at once, as a memfd gives it
                return chunk
            chunks.append(chunk)
            done += len(chunk)
    except OSError as e:
        raise BadReply("a region from the host cannot be read: %s" % e.strerror) from None
    return b"".join(chunks)


class ReceivedRegion(_Closeable):
    """A region that came with a reply or an event: its own descriptor (close-
    on-exec) and the size the record gave, checked on arrival against the
    file (received_region_problem). Read with `read()`; `close()`."""

    def __init__(self, fd, size):
        self.fd = fd
        self.size = size

    def read(self):
        if self.fd < 0:
            raise InvalidArgument("the region is closed")
        return read_fd(self.fd, self.size)

    def close(self):
        if self.fd >= 0:
            fd, self.fd = self.fd, -1
            os.close(fd)

class ImageRegion(Region):
    """A zero-filled region for one image, with its record and description.

    `pixels` is the NumPy view: height x width x channels (height x width for
    one channel; for NV12/NV21 (height * 3 / 2) x width), rows of `stride`
    bytes with the padding left out."""

    def __init__(self, width, height, fmt="BGR888", stride=0):
        fmt = wire.pixel_format(fmt)
        bpp = wire.bytes_per_pixel(fmt)
        if width <= 0 or height <= 0 or bpp == 0:
            raise InvalidArgument("an image needs a positive size and a known format")
        if fmt in (wire.NV12, wire.NV21) and (width % 2 or height % 2):
            raise InvalidArgument("NV12 and NV21 need an even width and height")
        stride = stride or width * bpp
        if stride < width * bpp:
            raise InvalidArgument("stride %d is less than a row of %d bytes" % (stride, width * bpp))
        super().__init__(wire.image_byte_size(width, height, fmt, stride), "krel-image")
        self.width, self.height, self.format, self.stride = width, height, fmt, stride
        self.record = wire.image_record(width, height, fmt, stride)
        self.description = wire.description([self.record])

    @property
    def pixels(self):
        np = _numpy()
        bpp = wire.bytes_per_pixel(self.format)
        rows = self.height * 3 // 2 if self.format in (wire.NV12, wire.NV21) else self.height
        raw = self.array("uint8", (rows, self.stride))
        raw = raw[:, :self.width * bpp]
        if bpp == 1:
            return raw
        return np.lib.stride_tricks.as_strided(raw, (rows, self.width, bpp), (self.stride, bpp, 1))


class TensorRegion(Region):
    """A zero-filled region for one dense tensor (four dimensions, row-major)."""

    def __init__(self, etype, shape):
        etype = wire.element_type(etype)
        record = wire.tensor_record(etype, shape)
        dims = wire.TENSOR_RECORD.unpack(record)[1:]
        if any(d <= 0 for d in dims) or wire.element_size(etype) == 0:
            raise InvalidArgument("a tensor needs positive dimensions and a known element type")
        count = 1
        for d in dims:
            count *= d
        super().__init__(count * wire.element_size(etype), "krel-tensor")
        self.element_type, self.shape = etype, tuple(dims)
        self.record = record
        self.description = wire.description([record])

    @property
    def values(self):
        return self.array(wire.NUMPY_DTYPES[self.element_type], self.shape)


def image_from_array(array, fmt=None):
    """An ImageRegion holding a copy of a NumPy image: H x W (GRAY8), H x W x 3
    (BGR888 unless `fmt` says RGB888) or H x W x 4 (RGBA8888), uint8."""
    np = _numpy()
    array = np.asarray(array)
    if array.dtype != np.uint8:
        raise InvalidArgument("an image array must be uint8, not %s" % array.dtype)
    if array.ndim == 2:
        fmt = fmt or "GRAY8"
    elif array.ndim == 3 and array.shape[2] in (3, 4):
        fmt = fmt or ("BGR888" if array.shape[2] == 3 else "RGBA8888")
    else:
        raise InvalidArgument("an image array is H x W, H x W x 3 or H x W x 4, not %s" % (array.shape,))
    fmt = wire.pixel_format(fmt)
    channels = 1 if array.ndim == 2 else array.shape[2]
    if wire.bytes_per_pixel(fmt) != channels or fmt in (wire.NV12, wire.NV21):
        raise InvalidArgument("format %s does not match an array of shape %s"
                              % (wire.PIXEL_FORMAT_NAMES.get(fmt, fmt), array.shape))
    image = ImageRegion(array.shape[1], array.shape[0], fmt)
    image.pixels[...] = array
    return image
