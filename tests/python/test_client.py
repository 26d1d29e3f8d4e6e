"""The Python client against a real krel-host: a service's whole life,
FaceDetect on the samples, events, every error kind, region reuse without
descriptor growth, concurrent calls."""

import os
import signal
import socket as socketlib
import struct
import subprocess
import threading
import time

import numpy as np
import pytest

import krel
from krel import wire
from krel.images import read_image_array

from conftest import (FACE_DETECT, KREL_TOOL, SAMPLES, SCRIPTED, TEST_HANDLER, ENGINE_SERVER, own_fd_count)


def test_service_life_init_reinit_process_deinit_destroy(client):
    service = client.init("Echo", SCRIPTED, {"mode": "first", "keep": "k"})
    assert service.id >= 100
    out = service.process({"msg": "hello", "bytes": b"\x00\xff"})
    assert out["echo"] == "hello"
    assert out["mode"] == "first" and out["config.keep"] == "k"
    assert out["initCount"] == "1" and out["processCount"] == "1"
    assert out["in.bytes"].encode("utf-8", "surrogateescape") == b"\x00\xff"

    service.reinit({"mode": "second"})
    out = service.process()
    assert out["mode"] == "second" and out["initCount"] == "2" and out["processCount"] == "2"

    service.deinit()
    assert service.process()["deinitCount"] == "1"

    service.destroy()
    with pytest.raises(krel.CommandFailed) as failed:
        service.process()
    assert failed.value.result == 1
    with pytest.raises(krel.CommandFailed):
        service.destroy()


def test_two_services_are_separate_and_with_block_destroys(client):
    with client.init("Echo", SCRIPTED, {"mode": "a"}) as a, client.init("Echo", SCRIPTED, {"mode": "b"}) as b:
        assert a.id != b.id
        assert a.process()["mode"] == "a" and b.process()["mode"] == "b"
        kept = a
    with pytest.raises(krel.CommandFailed):
        kept.process()


def test_tensors_in_and_out_through_numpy_views(client):
    with client.init("Echo", SCRIPTED) as service:
        source = krel.TensorRegion("UINT8", (1, 1, 4, 8))
        target = krel.Region(32)
        source.values[...] = np.arange(32, dtype=np.uint8).reshape(1, 1, 4, 8)
        out = service.process({"op": "increment"}, inputs=[source], outputs=[target])
        assert out["inputs"] == "1" and out["outputs"] == "1" and out["inputSize.0"] == "32"
        assert list(target.array("uint8")) == list(range(1, 33))
        seals = int(out["seals"])
        import fcntl
        assert seals & fcntl.F_SEAL_SHRINK and seals & fcntl.F_SEAL_GROW


@pytest.mark.parametrize("name, faces, boxes", [("astronaut.png", "1", "177,67,93,93"), ("coffee.png", "0", "")])
def test_face_detect_on_the_samples_matches_the_cpp_tool(client, host, name, faces, boxes):
    path = os.path.join(SAMPLES, name)
    with client.init("FaceDetect", FACE_DETECT) as service:
        out = service.process(image=read_image_array(path))
    assert out == {"faces": faces, "boxes": boxes}
    tool = subprocess.run([KREL_TOOL, "run", "--socket", host.socket, "--lib", FACE_DETECT, "--type", "FaceDetect",
                           "--input", path, "--json"], capture_output=True, check=True)
    assert tool.stdout.decode().strip() == '{"boxes": "%s", "faces": "%s"}' % (boxes, faces)


def test_face_detect_draws_into_an_output_image(client):
    pixels = read_image_array(os.path.join(SAMPLES, "astronaut.png"))
    image = krel.image_from_array(pixels)
    drawn = krel.ImageRegion(image.width, image.height, "BGR888")
    with client.init("FaceDetect", FACE_DETECT) as service:
        out = service.process(image=image, output_image=drawn)
    assert out["faces"] == "1"
    x, y, w, h = (int(v) for v in out["boxes"].split(","))
    frame = drawn.pixels
    assert tuple(frame[y, x + w // 2]) == (0, 0, 255)  # the red frame, BGR
    assert np.array_equal(frame[y + h // 2, x + w // 2], pixels[y + h // 2, x + w // 2])


def test_events_reach_the_callback_with_their_regions(client):
    got = []
    arrived = threading.Event()

    def on_event(code, regions):
        got.append((code, [r.read() for r in regions]))
        arrived.set()

    with client.init("Echo", SCRIPTED) as service:
        assert service.process()["listener"] == "empty"
        service.on_event(on_event)
        out = service.process({"event": "42"})
        assert out["listener"] == "set" and out["eventResult"] == "0"
        assert arrived.wait(10)
        assert got == [(42, [b"event-bytes"])]
        # A second service of the process is registered with the same listener.
        with client.init("Echo", SCRIPTED) as other:
            other.on_event(lambda code, regions: None)
            arrived.clear()
            assert other.process({"event": "7"})["eventResult"] == "0"
            assert arrived.wait(10)
    assert got[-1] == (7, [b"event-bytes"])


def test_register_listener_refused_by_the_engine_is_command_failed(client):
    with client.init("RefuseListener", SCRIPTED) as service:
        with pytest.raises(krel.CommandFailed) as failed:
            service.on_event(lambda code, regions: None)
        assert failed.value.result == 1 and "register listener" in str(failed.value)


def test_events_reach_a_connection_that_makes_no_call(start_host):
    # The process's listener is the first connection's; the event of a call
    # on the second arrives on the first while nothing is asked there, so the
    # first's reader thread (not a caller) reads it.
    host = start_host(name="listening")
    got = []
    arrived = threading.Event()

    def on_event(code, regions):
        got.append((code, [r.read() for r in regions]))
        arrived.set()

    with krel.connect(host.socket) as listening, krel.connect(host.socket) as calling:
        with listening.init("Echo", SCRIPTED) as first:
            first.on_event(on_event)
            with calling.init("Echo", SCRIPTED) as second:
                second.on_event(lambda code, regions: None)  # the server keeps the first listener
                assert second.process({"event": "5"})["eventResult"] == "0"
                assert arrived.wait(10)
                assert got == [(5, [b"event-bytes"])]
                # And once more after a call on the listening connection.
                arrived.clear()
                assert first.process({"msg": "between"})["echo"] == "between"
                assert second.process({"event": "6"})["eventResult"] == "0"
                assert arrived.wait(10)
    assert got[-1] == (6, [b"event-bytes"])


def test_host_unreachable_without_a_host_and_when_it_goes(tmp_path, start_host):
    with pytest.raises(krel.HostUnreachable) as nothing:
        krel.connect(str(tmp_path / "nobody.sock"))
    assert "nobody.sock" in str(nothing.value)

    host = start_host(name="dying")
    client = krel.connect(host.socket)
    service = client.init("Echo", SCRIPTED)
    failure = []

    def slow_call():
        try:
            service.process({"sleepMs": "5000"})
        except krel.KrelError as e:
            failure.append(e)

    caller = threading.Thread(target=slow_call)
    caller.start()
    time.sleep(0.3)
    host.process.send_signal(signal.SIGKILL)
    host.process.wait()
    caller.join(10)
    assert not caller.is_alive()
    assert len(failure) == 1 and isinstance(failure[0], krel.HostUnreachable)
    with pytest.raises(krel.HostUnreachable):
        service.process()
    client.close()


def test_host_refused_no_handler_and_too_many_calls(start_host):
    host = start_host("--max-calls", "1")
    with krel.Client(host.socket, handler="no_such_handler") as stranger:
        with pytest.raises(krel.HostRefused) as refused:
            stranger.init("Echo", SCRIPTED)
        assert refused.value.code == -1 and "no handler" in str(refused.value)
    with krel.connect(host.socket) as client:

        service = client.init("Echo", SCRIPTED)
        inside = os.path.join(os.path.dirname(host.socket), "inside")
        slow = threading.Thread(target=service.process, args=({"touch": inside, "sleepMs": "1500"},))
        slow.start()
        deadline = time.monotonic() + 10
        while not os.path.exists(inside) and time.monotonic() < deadline:
            time.sleep(0.01)
        with pytest.raises(krel.HostRefused) as busy:
            service.process()
        assert busy.value.code == -3 and "too many calls" in str(busy.value)
        slow.join()
        service.destroy()


def test_host_refused_malformed_record(host):
    # A record that names one region and carries none: the host answers -2.
    raw = socketlib.socket(socketlib.AF_UNIX, socketlib.SOCK_SEQPACKET)
    raw.connect(host.socket)
    raw.send(wire.encode_record(wire.CALL, 9, wire.PROCESS, wire.ENGINE_HANDLER, [16]))
    answer = wire.parse_record(raw.recv(wire.MAX_RECORD_SIZE))
    raw.close()
    assert (answer.kind, answer.call_id, answer.code) == (wire.REPLY, 9, -2)


def test_command_failed_carries_the_result(client):
    with client.init("Echo", SCRIPTED) as service:
        with pytest.raises(krel.CommandFailed) as failed:
            service.process({"fail": "1"})
        assert failed.value.result == 1 and "process" in str(failed.value)
        # The engine's reason, when it gives one, is the message.
        fds = own_fd_count()
        with pytest.raises(krel.CommandFailed) as explained:
            service.process({"fail": "1", "failWhy": "the lens cap is on", "ignored": "x"})
        assert explained.value.result == 1 and explained.value.reason == "the lens cap is on"
        assert str(explained.value) == "process refused by the engine server: the lens cap is on (result 1)"
        assert own_fd_count() == fds  # the reason's region was closed with the reply
    with pytest.raises(krel.CommandFailed):
        client.init("Echo", SCRIPTED, {"fail": "1"})
    with pytest.raises(krel.CommandFailed):
        client.init("NoSuchType", SCRIPTED)
    with pytest.raises(krel.CommandFailed):
        client.init("Echo", "/nonexistent/libengine.so")


LOG_LIBRARY = os.path.join(os.path.dirname(os.path.dirname(ENGINE_SERVER)), "platform", "log", "libkrel_log.so")
REFUSALS = [
    ("a bad parameter value", lambda c: c.init("FaceDetect", FACE_DETECT, {"minNeighbors": "abc"}),
     "invalid minNeighbors [abc], expected an integer from 0 to 100"),
    ("an unknown type", lambda c: c.init("NoSuchType", SCRIPTED),
     "engine library [%s] has no Create_NoSuchType: the service type [NoSuchType] is not one of its engines"
     % SCRIPTED),
    ("a missing library", lambda c: c.init("Echo", "/nonexistent/libengine.so"),
     "engine library [/nonexistent/libengine.so]: No such file or directory"),
    ("a library without the creator", lambda c: c.init("Echo", LOG_LIBRARY),
     "engine library [%s] has no Create_Echo: the service type [Echo] is not one of its engines" % LOG_LIBRARY),
    ("an exception in Init", lambda c: c.init("Echo", SCRIPTED, {"throw": "no lens"}),
     "Init threw std::runtime_error: no lens"),
    ("an exception in Process", lambda c: c.init("Echo", SCRIPTED).process({"throw": "lens cap on"}),
     "Process threw scripted_engine::LensError: lens cap on"),
    ("a destroyed service", lambda c: c.service(999999).reinit(), "no service [999999] of this client (never created, "
     "or destroyed)"),
]


@pytest.mark.parametrize("what, call, reason", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_every_refusal_says_why(client, what, call, reason):
    with pytest.raises(krel.CommandFailed) as refused:
        call(client)
    assert refused.value.result == 1 and refused.value.reason == reason
    assert str(refused.value).endswith(" refused by the engine server: %s (result 1)" % reason)
    assert krel.errors.describe(refused.value).startswith("command failed: ")


def test_a_long_reason_is_cut_and_survives_pickling(client):
    import pickle
    with client.init("Echo", SCRIPTED) as service:
        with pytest.raises(krel.CommandFailed) as refused:
            service.process({"fail": "1", "failWhy": "\u00e9" * 600})  # 1200 bytes of two-byte characters
    # Cut at 1021 bytes would split a character: 1020 bytes, then "...".
    assert refused.value.reason == "\u00e9" * 510 + "..."
    again = pickle.loads(pickle.dumps(refused.value))
    assert (again.result, again.reason, str(again)) == (1, refused.value.reason, str(refused.value))


def test_timeout_then_the_connection_still_serves(host):
    with krel.connect(host.socket, timeout=0.3) as client:
        service = client.init("Echo", SCRIPTED)
        with pytest.raises(krel.Timeout) as late:
            service.process({"sleepMs": "1500"})
        assert "300 ms" in str(late.value)
        time.sleep(1.5)  # the late answer arrives and is dropped with its region
        assert service.process({"msg": "after"})["echo"] == "after"
        service.destroy()


def test_bad_reply_for_answers_that_do_not_decode(start_host):
    # The host test handler echoes its input regions back: a reply that holds
    # anything the client asks for, through a real host.
    host = start_host("--load", TEST_HANDLER, "--load", ENGINE_SERVER)
    with krel.connect(host.socket) as client:
        cases = [
            (b"not an item buffer", "context"),
            (wire.encode_items([b"\x01\x00\x00\x00"]), "service_id"),  # 4 bytes, not 8
            (wire.encode_items([b"\x05\x00\x00\x00\x01"]), "context"),  # count 5, bytes run out
        ]
        for data, kind in cases:
            region = krel.Region(len(data))
            region.write(data)
            with client.call(1, [region], handler="host_test") as reply:
                assert reply.code == 0
                with pytest.raises(krel.BadReply):
                    getattr(reply, kind)()
        good = wire.encode_items([wire.encode_context({"a": "1"})])
        region = krel.Region(len(good))
        region.write(good)
        with client.call(1, [region], handler="host_test") as reply:
            assert reply.context() == {b"a": b"1"}


def test_invalid_arguments_are_refused_before_sending(client):
    with pytest.raises(krel.InvalidArgument):
        client.init("", SCRIPTED)
    with client.init("Echo", SCRIPTED) as service:
        regions = [krel.Region(1) for _ in range(253)]
        with pytest.raises(krel.InvalidArgument):
            service.process(inputs=regions)
        with pytest.raises(krel.InvalidArgument):
            service.process(inputs=["not a region"])
        assert service.process({"msg": "still"})["echo"] == "still"


def settled_fd_count(host):
    """The host's descriptor count once it has stopped changing: the region
    of a reply is closed just after the reply has left, which may be after
    the client has read it."""
    count = host.fd_count()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = host.fd_count()
        if now == count:
            break
        count = now
    return count


# A process request is 43 bytes and its parameters: requests up to
# krel.regions.REQUEST_REGION_BYTES go in a kept region (its bytes after the
# request left from a longer one), larger ones in a region of their own; in
# this order each kind follows each.
REQUEST_SIZES = [4053, 0, 4054, 10, 70000, 4052, 1, 4053]


def test_requests_on_both_sides_of_the_kept_regions_size_are_read_as_sent(client):
    assert 43 + 4053 == krel.regions.REQUEST_REGION_BYTES
    with client.init("Echo", SCRIPTED) as service:
        for size in REQUEST_SIZES:
            message = "".join(chr(ord("a") + i % 26) for i in range(size))
            out = service.process({"msg": message})
            assert out["echo"] == message and out["in.msg"] == message


def test_a_request_left_in_its_kept_region_and_one_written_over_it_are_both_read_as_sent(client):
    # The request of no parameters is kept per service and left in place in
    # a kept region that holds it already; a longer or shorter one between
    # them is written over it, and the next bare call writes it back.
    with client.init("Echo", SCRIPTED) as service:
        for calls, message in enumerate([None, None, "x" * 300, None, "y", None, None], start=1):
            out = service.process({"msg": message} if message else None)
            assert out.get("echo") == message
            assert out["processCount"] == str(calls)


def test_regions_reused_for_1000_calls_leave_no_descriptors_behind(client, host):
    image = krel.ImageRegion(64, 48, "BGR888")
    output = krel.ImageRegion(64, 48, "BGR888")
    params = {"inputDescription": image.description, "outputDescription": output.description}
    with client.init("Echo", SCRIPTED) as service:
        for _ in range(5):
            service.process(params, [image], [output])
        ours, hosts = own_fd_count(), settled_fd_count(host)
        for i in range(1000):
            image.pixels[0, 0, 0] = i % 256
            out = service.process(params, [image], [output])
            assert out["inverted"] == str(64 * 48 * 3)
            assert output.pixels[0, 0, 0] == 255 - i % 256
        assert own_fd_count() == ours
        # The host closes the last reply's region once that reply has been
        # sent, which may be just after the client has read it.
        deadline = time.monotonic() + 10
        while host.fd_count() != hosts and time.monotonic() < deadline:
            time.sleep(0.01)
        assert host.fd_count() == hosts


def test_concurrent_calls_from_threads_on_one_connection(client):
    with client.init("Echo", SCRIPTED) as service:
        errors = []
        seen = []

        def worker(n):
            try:
                for i in range(40):
                    msg = "%d-%d" % (n, i)
                    out = service.process({"msg": msg, "sleepMs": str((n + i) % 3)})
                    if out["echo"] != msg:
                        errors.append((msg, out["echo"]))
                    seen.append(msg)
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert len(seen) == 8 * 40
        assert service.process()["processCount"] == str(8 * 40 + 1)


def test_socket_rules_are_the_cpp_clients(tmp_path, monkeypatch):
    from krel.transport import client_socket_path, default_socket_path
    # The host's default for a uid: KREL_SOCKET, root's system socket, an
    # absolute XDG_RUNTIME_DIR, /tmp/krel-<uid> (an empty variable is unset).
    system = str(tmp_path / "system" / "engine.sock")
    monkeypatch.setenv("KREL_SYSTEM_SOCKET", system)
    table = [
        ({"KREL_SOCKET": "/run/x.sock", "XDG_RUNTIME_DIR": "/run/user/5"}, 5, "/run/x.sock"),
        ({"KREL_SOCKET": "/run/x.sock"}, 0, "/run/x.sock"),
        ({"XDG_RUNTIME_DIR": "/run/user/5"}, 5, "/run/user/5/krel/engine.sock"),
        ({"XDG_RUNTIME_DIR": "relative"}, 5, "/tmp/krel-5/engine.sock"),
        ({"XDG_RUNTIME_DIR": ""}, 5, "/tmp/krel-5/engine.sock"),
        ({}, 5, "/tmp/krel-5/engine.sock"),
        ({"KREL_SOCKET": ""}, 5, "/tmp/krel-5/engine.sock"),
        ({"XDG_RUNTIME_DIR": "/run/user/0"}, 0, system),
        ({}, 0, system),
    ]
    for env, uid, expected in table:
        monkeypatch.delenv("KREL_SOCKET", raising=False)
        monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
        for k, v in env.items():
            monkeypatch.setenv(k, v)
        assert default_socket_path(uid) == expected, (env, uid)
    monkeypatch.delenv("KREL_SYSTEM_SOCKET")
    assert krel.system_socket_path() == "/run/krel/engine.sock"
    monkeypatch.setenv("KREL_SYSTEM_SOCKET", system)

    # A client takes its own default when something is there, else the
    # system socket when that exists, else its own default; KREL_SOCKET wins.
    runtime = tmp_path / "runtime"
    own = runtime / "krel" / "engine.sock"
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    monkeypatch.delenv("KREL_SOCKET", raising=False)
    assert client_socket_path(5) == str(own)  # neither exists: the failure names the user's own
    os.makedirs(os.path.dirname(system))
    open(system, "w").close()
    assert client_socket_path(5) == system
    os.makedirs(os.path.dirname(own))
    open(own, "w").close()
    assert client_socket_path(5) == str(own)
    monkeypatch.setenv("KREL_SOCKET", "/run/x.sock")
    assert client_socket_path(5) == "/run/x.sock"


def test_connect_uses_krel_socket(host, monkeypatch):
    monkeypatch.setenv("KREL_SOCKET", host.socket)
    with krel.connect() as client:
        assert client.socket_path == host.socket
        with client.init("Echo", SCRIPTED) as service:
            assert service.process({"msg": "env"})["echo"] == "env"
