"""The Python client against a host that sends malformed answers: a fake host
served by the test itself on a real SOCK_SEQPACKET socket answers each call
with bytes and descriptors of the test's choosing. Every malformed answer
raises BadReply at once (never a timeout, never a raw OSError) and leaves no
descriptor behind."""

import array
import os
import socket
import struct
import tempfile
import threading
import time

import pytest

import krel
from krel import wire

# The fake host answers within milliseconds; the client waits far longer, so
# an answer that ended in a timeout would take this long and fail the test.
CLIENT_TIMEOUT = 20.0
AT_ONCE = 5.0


class FakeHost:
    """Accepts one connection and answers every record it reads with
    answer(record) -> (bytes, [fd]), or not at all when it gives None; the
    descriptors are closed once sent. `lent(record, fds)`, when given, sees
    the descriptors a call lent before they are closed."""

    def __init__(self, directory, answer, lent=None):
        self.path = os.path.join(str(directory), "fake.sock")
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
        self._listener.bind(self.path)
        self._listener.listen(1)
        self._answer = answer
        self._lent = lent
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        connection, _ = self._listener.accept()
        with connection:
            while True:
                data, ancillary, _, _ = connection.recvmsg(wire.MAX_RECORD_SIZE,
                                                           socket.CMSG_SPACE(wire.MAX_HANDLES * 4))
                lent = [fd for _, _, fds in ancillary for fd in array.array("i", fds[:len(fds) - len(fds) % 4])]
                try:
                    if data and self._lent is not None:
                        self._lent(wire.parse_record(data), lent)
                finally:
                    for fd in lent:  # the call's request region: not ours to keep
                        os.close(fd)
                if not data:
                    return
                answered = self._answer(wire.parse_record(data))
                if answered is None:
                    continue
                payload, fds = answered
                try:
                    ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
                    connection.sendmsg([payload], ancillary)
                finally:
                    for fd in fds:
                        os.close(fd)

    def close(self):
        self._thread.join(AT_ONCE)
        self._listener.close()
        assert not self._thread.is_alive()


def memfd(data=b"", size=None):
    fd = os.memfd_create("fake-reply", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    os.pwrite(fd, data, 0)
    if size is not None:
        os.ftruncate(fd, size)
    return fd


SERVICE_ID_REPLY = wire.encode_items([struct.pack("<Q", 7)])
# What a process call's reply region holds; the fake host's replies answer
# both init (a service id) and process (an outPara) by the command asked.
OUT_PARA_REPLY = wire.encode_items([wire.encode_context({"a": "1"})])


def reply(record, sizes, code=0):
    return wire.encode_record(wire.REPLY, record.call_id, code, record.name, sizes)


def reply_bytes(record):
    return OUT_PARA_REPLY if record.code == wire.PROCESS else SERVICE_ID_REPLY


def good(record):
    data = reply_bytes(record)
    return reply(record, [len(data)]), [memfd(data)]


def unlinked_shm_file(record):
    # A shared-memory file of another mount (/dev/shm) that no directory
    # names: what the memfd test takes, though not a memfd.
    data = reply_bytes(record)
    fd = os.open("/dev/shm", os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o600)
    os.pwrite(fd, data, 0)
    return reply(record, [len(data)]), [fd]


def oversize_claim_on_sparse_memfd(record):
    size = 3 << 30  # 3 GiB of holes: the file really is that large
    return reply(record, [size]), [memfd(SERVICE_ID_REPLY, size)]


def claim_larger_than_the_file(record):
    return reply(record, [4096]), [memfd(SERVICE_ID_REPLY)]


def pipe(record):
    read_end, write_end = os.pipe2(os.O_CLOEXEC)
    os.write(write_end, SERVICE_ID_REPLY)
    os.close(write_end)
    return reply(record, [len(SERVICE_ID_REPLY)]), [read_end]


def named_file(record):
    # A file with a name in a directory: not a memfd wherever it lives.
    with tempfile.NamedTemporaryFile() as named:
        named.write(SERVICE_ID_REPLY)
        named.flush()
        fd = os.open(named.name, os.O_RDONLY | os.O_CLOEXEC)
        return reply(record, [len(SERVICE_ID_REPLY)]), [fd]


def path_only(record):
    fd = memfd(SERVICE_ID_REPLY)
    try:
        other = os.open("/proc/self/fd/%d" % fd, os.O_PATH | os.O_CLOEXEC)
    finally:
        os.close(fd)
    return reply(record, [len(SERVICE_ID_REPLY)]), [other]


def write_only(record):
    fd = memfd(SERVICE_ID_REPLY)
    try:
        other = os.open("/proc/self/fd/%d" % fd, os.O_WRONLY | os.O_CLOEXEC)
    finally:
        os.close(fd)
    return reply(record, [len(SERVICE_ID_REPLY)]), [other]


def garbage(record):
    return b"\xa5 not a record at all \x5a" * 8, []


def garbage_with_a_region(record):
    return b"\x00" * wire.RECORD_HEADER_SIZE, [memfd(SERVICE_ID_REPLY)]


def over_long(record):
    # A well-formed header for this call, then more bytes than a record holds.
    return reply(record, [])[:wire.RECORD_HEADER_SIZE] + b"x" * (wire.MAX_RECORD_SIZE + 100), []


def too_few_descriptors(record):
    return reply(record, [len(SERVICE_ID_REPLY)] * 2), [memfd(SERVICE_ID_REPLY)]


def too_many_descriptors(record):
    return reply(record, [len(SERVICE_ID_REPLY)]), [memfd(SERVICE_ID_REPLY), memfd(SERVICE_ID_REPLY)]


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def test_a_fake_host_that_answers_well_is_served(tmp_path):
    host = FakeHost(tmp_path, good)
    with krel.connect(host.path, timeout=CLIENT_TIMEOUT) as client:
        assert client.init("Fake", "/nowhere/libfake.so").id == 7
    host.close()


@pytest.mark.parametrize("answer, words", [
    (oversize_claim_on_sparse_memfd, "claims 3221225472 bytes, more than the 67108864 a reply may hold"),
    (claim_larger_than_the_file, "claims 4096 bytes and its file holds 16"),
    (pipe, "not a regular (memfd) file but a pipe"),
    (write_only, "open for writing only"),
    (named_file, "is a regular file, not a memfd"),
    (path_only, "is an O_PATH descriptor, not a memfd"),
    (garbage, "record: bad magic"),
    (garbage_with_a_region, "record: bad magic"),
    (over_long, "longer than 65536 bytes"),
    (too_few_descriptors, "names 2 regions and carries 1"),
    (too_many_descriptors, "names 1 regions and carries 2"),
], ids=lambda value: getattr(value, "__name__", None))
@pytest.mark.parametrize("command", ["init", "process"])
def test_a_malformed_answer_raises_bad_reply_at_once_and_leaks_nothing(tmp_path, answer, words, command):
    # A process call has its reply region read where the answer is checked,
    # init has it read afterwards: either way the same checks, the same words.
    before = open_fds()
    host = FakeHost(tmp_path, answer)
    client = krel.connect(host.path, timeout=CLIENT_TIMEOUT)
    started = time.monotonic()
    with pytest.raises(krel.BadReply) as raised:
        if command == "init":
            client.init("Fake", "/nowhere/libfake.so")
        else:
            client.service(7).process()
    assert time.monotonic() - started < AT_ONCE
    assert words in str(raised.value)
    # The connection still serves: the next malformed answer fails the same way.
    with pytest.raises(krel.BadReply):
        client.call(1, [], handler="fake")
    client.close()
    host.close()
    assert open_fds() == before, [os.readlink("/proc/self/fd/" + fd) for fd in open_fds() - before]


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="no /dev/shm")
def test_a_shared_memory_file_of_another_mount_is_taken_the_long_way(tmp_path):
    # Not on the mount of this process's memfds, so the answer's one-fstat
    # test leaves it to the full one, which takes it as before.
    before = open_fds()
    host = FakeHost(tmp_path, unlinked_shm_file)
    with krel.connect(host.path, timeout=CLIENT_TIMEOUT) as client:
        service = client.init("Fake", "/nowhere/libfake.so")
        assert service.id == 7
        assert service.process() == {"a": "1"}
        assert service.process({"b": "2"}) == {"a": "1"}
    host.close()
    assert open_fds() == before


def test_a_process_reply_region_is_closed_by_the_next_call_or_the_close(tmp_path):
    replies = []

    def answer(record):
        answered = good(record)
        if record.code == wire.PROCESS:
            info = os.fstat(answered[1][0])
            replies.append((info.st_dev, info.st_ino))
        return answered

    def open_regions():
        found = set()
        for fd in os.listdir("/proc/self/fd"):
            try:
                info = os.stat("/proc/self/fd/" + fd)
            except OSError:
                continue
            found.add((info.st_dev, info.st_ino))
        return found

    before = open_fds()
    host = FakeHost(tmp_path, answer)
    with krel.connect(host.path, timeout=CLIENT_TIMEOUT) as client:
        service = client.service(7)
        for calls in range(1, 4):
            assert service.process() == {"a": "1"}
            assert len(replies) == calls
            # The last reply's region is still open, none before it.
            assert replies[-1] in open_regions()
            assert not set(replies[:-1]) & open_regions()
    assert not set(replies) & open_regions()
    host.close()
    assert open_fds() == before


def test_a_region_that_shrinks_after_it_arrived_is_a_bad_reply(tmp_path):
    # Unsealed, so the host could cut it down between sending and reading.
    kept = []

    def shrinking(record):
        fd = memfd(SERVICE_ID_REPLY)
        kept.append(os.dup(fd))
        return reply(record, [len(SERVICE_ID_REPLY)]), [fd]

    host = FakeHost(tmp_path, shrinking)
    with krel.connect(host.path, timeout=CLIENT_TIMEOUT) as client:
        with client.call(1, [], handler="fake") as answer:
            os.ftruncate(kept[0], 4)
            with pytest.raises(krel.BadReply) as raised:
                answer.bytes()
            assert "a region of 16 bytes from the host ends after 4" in str(raised.value)
    host.close()
    os.close(kept[0])


def test_a_request_region_is_used_again_only_after_its_call_was_answered(tmp_path):
    # The host may still read the region of a call that got no answer: the
    # next call's request must not be written into it.
    seen = []  # (handler, identity of the request region, its bytes as lent)

    def lent(record, fds):
        info = os.fstat(fds[0])
        seen.append((record.name, (info.st_dev, info.st_ino), os.pread(fds[0], record.sizes[0], 0)))

    def answer(record):
        return None if record.name == b"silent" else good(record)

    before = open_fds()
    host = FakeHost(tmp_path, answer, lent)
    with krel.connect(host.path, timeout=CLIENT_TIMEOUT) as client:
        assert client.init("Fake", "/nowhere/libfake.so").id == 7
        assert client.init("Fake", "/nowhere/libfake.so").id == 7
        client.handler = "silent"
        with pytest.raises(krel.Timeout):
            client.command(wire.DEINIT, wire.service_id_request(7), timeout=0.3)
        client.handler = wire.ENGINE_HANDLER
        assert client.init("Fake", "/nowhere/libfake.so").id == 7
    host.close()
    assert open_fds() == before
    names = [name for name, _, _ in seen]
    regions = [identity for _, identity, _ in seen]
    assert names == [b"engine_rpc_handle", b"engine_rpc_handle", b"silent", b"engine_rpc_handle"]
    assert regions[0] == regions[1] == regions[2]  # answered: kept for the next call
    assert regions[3] != regions[2]  # not answered: given up
    request = wire.init_request(0, "Fake", "/nowhere/libfake.so", {})
    assert [data for _, _, data in seen] == [request, request, wire.service_id_request(7), request]


def test_a_request_is_written_only_when_its_region_holds_other_bytes(tmp_path):
    # One thread, so one kept region serves every call: each request must
    # arrive as it was sent, whether it was written again or left in place.
    seen = []  # (identity of the request region, its bytes as lent)

    def lent(record, fds):
        info = os.fstat(fds[0])
        seen.append(((info.st_dev, info.st_ino), os.pread(fds[0], record.sizes[0], 0)))

    long_request = wire.process_request(7, 0, 0, {"msg": "x" * 100})
    short_request = wire.service_id_request(7)
    changing = bytearray(wire.process_request(7, 0, 0, {"msg": "a"}))
    changed = wire.process_request(7, 0, 0, {"msg": "b"})
    before = open_fds()
    host = FakeHost(tmp_path, good, lent)
    sent = []
    with krel.connect(host.path, timeout=CLIENT_TIMEOUT) as client:
        for request in [long_request, long_request, short_request, long_request, short_request, short_request,
                        changing, "change it", changing]:
            if request == "change it":
                changing[:] = changed  # a bytearray is written at every call
                continue
            client.command(wire.PROCESS if request is not short_request else wire.DEINIT, request).close()
            sent.append(bytes(request))
    host.close()
    assert open_fds() == before
    assert [data for _, data in seen] == sent
    assert len({identity for identity, _ in seen}) == 1


def test_a_wait_of_several_receive_slices_ends_at_its_deadline_and_the_connection_serves(tmp_path, monkeypatch):
    # A wait with at least RECEIVE_SLICE left waits in recvmsg, which the
    # socket's receive timeout ends after each slice; the call still times
    # out when its deadline has passed, and only then.
    monkeypatch.setattr(krel.transport, "RECEIVE_SLICE", 0.05)

    def answer(record):
        return None if record.name == b"silent" else good(record)

    host = FakeHost(tmp_path, answer)
    with krel.connect(host.path, timeout=CLIENT_TIMEOUT) as client:
        client.handler = "silent"
        started = time.monotonic()
        with pytest.raises(krel.Timeout) as late:
            client.command(wire.DEINIT, wire.service_id_request(7), timeout=0.3)
        assert time.monotonic() - started >= 0.3
        assert "300 ms" in str(late.value)
        client.handler = wire.ENGINE_HANDLER
        assert client.init("Fake", "/nowhere/libfake.so").id == 7
    host.close()
