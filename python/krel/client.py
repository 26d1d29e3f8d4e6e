"""Engine services from Python: `connect()` gives a Client (one connection to
krel-host); `client.init(type, lib, config)` gives a Service with init,
reinit, process, deinit, destroy and on_event.

Calls on one Client may come from any number of threads at once; the host
runs them concurrently and answers them in any order. Services belong to the
client process: the host drops them all when its last connection closes.
"""

import os
import threading

from . import wire
from .errors import BadReply, CommandFailed, HostRefused, InvalidArgument, host_code_meaning
from .regions import ImageRegion, ReceivedRegion, Region, RequestRegions, TensorRegion, image_from_array, read_fd
from .transport import DEFAULT_TIMEOUT, Connection

INPUT_DESCRIPTION = "inputDescription"
OUTPUT_DESCRIPTION = "outputDescription"
MAX_TENSOR_REGIONS = wire.MAX_HANDLES - 1
# The region classes of this package: their handle() is their descriptor and
# size, taken as they are on the common call's path.
_REGION_TYPES = (Region, ImageRegion, TensorRegion)


class Reply:
    """The answer of one call: its code and the regions that came with it."""

    def __init__(self, code, regions):
        self.code = code
        self.regions = regions

    def bytes(self, index=0):
        if index >= len(self.regions):
            raise BadReply("the reply carries %d regions, no region %d" % (len(self.regions), index))
        return self.regions[index].read()

    def service_id(self):
        return wire.read_service_id_reply(self.bytes())

    def context(self):
        return wire.read_context_reply(self.bytes())

    def close(self):
        for region in self.regions:
            region.close()
        self.regions = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _absolute(path):
    # The host opens the library itself, from its own working directory.
    path = os.fspath(path)
    return path if os.path.isabs(path) or not os.path.exists(path) else os.path.realpath(path)


def _handles(regions, what):
    out = []
    for region in regions:
        if isinstance(region, Region):
            out.append(region.handle())
        elif isinstance(region, tuple) and len(region) == 2:
            out.append((int(region[0]), int(region[1])))
        else:
            raise InvalidArgument("%s: %r is not a region" % (what, region))
    return out


def _refused(what, reply):
    """Raises what a command's non-zero answer `reply` means (and closes it):
    HostRefused for the host's own codes, CommandFailed with the engine
    server's reason, when its failure reply gives one, for the others."""
    if reply.code < 0:
        reply.close()
        raise HostRefused(reply.code, "%s: %s (host code %d)" % (what, host_code_meaning(reply.code), reply.code))
    # A failure carries its reason in the failure reply
    # (docs/protocol.md, section 5).
    reason = None
    if reply.regions:
        try:
            reason = wire.read_failure_reply(reply.bytes()).decode("utf-8", "replace")
        except BadReply:  # an unreadable reason is no reason
            reason = None
    reply.close()
    if reason:
        raise CommandFailed(reply.code, "%s refused by the engine server: %s (result %d)"
                            % (what, reason, reply.code), reason)
    raise CommandFailed(reply.code, "%s refused by the engine server (the host's log says why) (result %d)"
                        % (what, reply.code))


def _reply_value(reply, read, missing, unreadable):
    """What `read()` makes of the reply's first region. BadReply(`missing`)
    when the reply carries none; BadReply("`unreadable`: why") when `read`
    refuses it."""
    if not reply.regions:
        raise BadReply(missing)
    try:
        return read()
    except BadReply as e:
        raise BadReply("%s: %s" % (unreadable, e)) from None


class Client:
    """One connection to a krel-host and the engine server behind it."""

    def __init__(self, socket=None, timeout=DEFAULT_TIMEOUT, handler=wire.ENGINE_HANDLER):
        self.timeout = timeout
        self.handler = handler
        self._connection = Connection(socket)
        self._requests = RequestRegions()
        self._listener_lock = threading.Lock()
        self._listener_set = False
        self._event_callbacks = []

    @property
    def socket_path(self):
        return self._connection.path

    @property
    def connected(self):
        return self._connection.connected

    # The raw call ------------------------------------------------------------

    def call(self, code, regions=(), handler=None, timeout=None):
        """One CALL of `code` with `regions` (Region objects or (fd, size)
        pairs) to `handler` (the engine server's by default). Returns a Reply
        for any answer code; raises only for the transport."""
        answer, received = self._connection.call(handler or self.handler, code, _handles(regions, "call"),
                                                 self.timeout if timeout is None else timeout)
        return Reply(answer, received)

    def command(self, code, request, regions=(), what="command", timeout=None):
        """A command of the engine server: the first region holds `request`
        (an item buffer), then `regions`. Raises HostRefused or CommandFailed
        for a non-zero answer; returns the Reply."""
        fds, sizes = [0], [0]
        for fd, size in _handles(regions, "call"):
            fds.append(fd)
            sizes.append(size)
        fds, sizes, _ = self._command(code, request, fds, sizes, what, timeout)
        return Reply(0, [ReceivedRegion(fd, size) for fd, size in zip(fds, sizes)])

    def _command(self, code, request, fds, sizes, what, timeout, read_first=False):
        # command() with the regions as descriptors and sizes, the first of
        # each left for the request's region, and the answer's regions (of a
        # command that succeeded) given back as descriptors and sizes, the
        # caller's to close, with the first one's bytes when `read_first` and
        # the transport read them (Connection.exchange), else None.
        fd, kept = self._requests.take(request)
        fds[0] = fd
        sizes[0] = len(request)
        try:
            answer, fds, sizes, first = self._connection.exchange(self.handler, code, fds, sizes,
                                                                  self.timeout if timeout is None else timeout,
                                                                  read_first=read_first)
        except BaseException:
            # The host may still read a region whose call got no answer.
            os.close(fd)
            raise
        if kept:
            self._requests.give_back(fd, request)
        else:
            os.close(fd)
        if answer:
            _refused(what, Reply(answer, [ReceivedRegion(fd, size) for fd, size in zip(fds, sizes)]))
        return fds, sizes, first

    # Services ----------------------------------------------------------------

    def init(self, type, lib, config=None):
        """Creates a service of `type` from the engine library `lib` (a path the
        host can open; a relative path that exists here is made absolute) and
        initialises it with `config`. Returns the Service."""
        if not type:
            raise InvalidArgument("init: empty service type")
        request = wire.init_request(0, type, _absolute(lib), config or {})
        with self.command(wire.INIT, request, what="init") as reply:
            service_id = _reply_value(reply, reply.service_id, "init: the reply carries no service id",
                                      "init: the reply region holds no readable serviceId")
        if service_id == 0:
            raise BadReply("init: the reply names service 0")
        return Service(self, service_id, type, _absolute(lib))

    def service(self, service_id):
        """A Service object for an id this process already holds."""
        return Service(self, service_id)

    def _ensure_listener(self):
        # The listener has to reach the engine server before a register-listener
        # does: that command hands the engine whatever the server holds for this
        # process at that moment.
        with self._listener_lock:
            if self._listener_set:
                return
            code = self._connection.set_listener(self.handler, self._dispatch_event, self.timeout)
            if code < 0:
                raise HostRefused(code, "register listener: %s (host code %d)" % (host_code_meaning(code), code))
            if code > 0:
                raise CommandFailed(code, "register listener: the engine server refused the listener (result %d)"
                                    % code)
            self._listener_set = True

    def _dispatch_event(self, code, regions):
        with self._listener_lock:
            callbacks = list(self._event_callbacks)
        for callback in callbacks:
            callback(code, regions)

    def on_event(self, callback):
        """Adds callback(code, regions) for every event of this process's
        listener (events carry no service id). Runs on the client's event
        thread, one event at a time; the regions (ReceivedRegion) are the
        callback's own."""
        with self._listener_lock:
            self._event_callbacks.append(callback)
        self._ensure_listener()

    def close(self):
        self._connection.close()
        self._requests.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Service:
    """One engine service held by this process."""

    def __init__(self, client, service_id, type=None, lib=None):
        self.client = client
        self.id = service_id
        self.type = type
        self.lib = lib
        # Process requests without parameters, by (inputs, outputs).
        self._bare_requests = {}

    def __repr__(self):
        return "Service(id=%d, type=%r)" % (self.id, self.type)

    def reinit(self, config=None):
        """Initialises the service again with `config`."""
        request = wire.init_request(self.id, b"", b"", config or {})
        self.client.command(wire.INIT, request, what="init").close()

    def process(self, params=None, inputs=(), outputs=(), image=None, output_image=None, image_format=None,
                raw=False, timeout=None):
        """Processes once and returns the engine's output Context as a dict of
        str (bytes with `raw`).

        `inputs` and `outputs` are regions lent for the call (inputs first).
        `image` is a NumPy image (copied into a new region; `image_format` as
        for image_from_array) or an ImageRegion (used in place): it goes first
        among the inputs and its description is set under "inputDescription".
        `output_image` (an ImageRegion) goes first among the outputs, its
        description under "outputDescription"; read it after the call."""
        if image is not None or output_image is not None:
            return self._process_images(params, inputs, outputs, image, output_image, image_format, raw, timeout)
        # The common call, without images: nothing copied, the request of
        # no parameters kept per region count.
        if type(inputs) is not list and type(inputs) is not tuple:
            inputs = list(inputs)
        if type(outputs) is not list and type(outputs) is not tuple:
            outputs = list(outputs)
        input_count = len(inputs)
        output_count = len(outputs)
        if input_count + output_count > MAX_TENSOR_REGIONS:
            raise InvalidArgument("process: %d regions, at most %d fit in one request"
                                  % (input_count + output_count, MAX_TENSOR_REGIONS))
        fds, sizes = [0], [0]
        for regions in (inputs, outputs):
            for region in regions:
                if type(region) in _REGION_TYPES and region._fd >= 0:
                    fds.append(region._fd)
                    sizes.append(region.size)
                else:
                    ((fd, size),) = _handles((region,), "process")
                    fds.append(fd)
                    sizes.append(size)
        if params:
            request = wire.process_request(self.id, input_count, output_count, params)
        else:
            request = self._bare_requests.get((input_count, output_count))
            if request is None:
                request = wire.process_request(self.id, input_count, output_count, None)
                if len(self._bare_requests) < 64:
                    self._bare_requests[(input_count, output_count)] = request
        fds, sizes, data = self.client._command(wire.PROCESS, request, fds, sizes, "process", timeout, True)
        try:
            if not fds:
                raise BadReply("process: the reply carries no outPara region")
            try:
                if data is None:
                    # Not read with the answer's checks: a memfd gives all of
                    # it at once; else read_fd says why not.
                    try:
                        data = os.pread(fds[0], sizes[0], 0)
                    except OSError:
                        data = None
                    if data is None or len(data) != sizes[0]:
                        data = read_fd(fds[0], sizes[0])
                out = wire.read_context_reply(data)
            except BadReply as e:
                raise BadReply("process: the reply region holds no readable outPara: %s" % e) from None
        finally:
            # Closed once the next call has gone: freeing the region costs
            # more than any other system call of the call.
            self.client._connection.close_later(fds)
        return out if raw else wire.text_context(out)

    def _process_images(self, params, inputs, outputs, image, output_image, image_format, raw, timeout):
        # process() with an input or output image: their regions go first,
        # their descriptions among the parameters.
        params = dict(params or {})
        inputs = list(inputs)
        outputs = list(outputs)
        made = []
        try:
            if image is not None:
                if not isinstance(image, ImageRegion):
                    image = image_from_array(image, image_format)
                    made.append(image)
                inputs.insert(0, image)
                params[INPUT_DESCRIPTION] = image.description
            if output_image is not None:
                if not isinstance(output_image, ImageRegion):
                    raise InvalidArgument("process: output_image must be an ImageRegion")
                outputs.insert(0, output_image)
                params[OUTPUT_DESCRIPTION] = output_image.description
            return self.process(params, inputs, outputs, raw=raw, timeout=timeout)
        finally:
            for region in made:
                region.close()

    def deinit(self):
        self.client.command(wire.DEINIT, wire.service_id_request(self.id), what="deinit").close()

    def destroy(self):
        """Drops the service in the host; the id names nothing afterwards."""
        self.client.command(wire.DESTROY, wire.service_id_request(self.id), what="destroy").close()

    def on_event(self, callback):
        """Sends the listener (once per client) and registers this service for
        events (command 1003); `callback(code, regions)` gets every event of
        this process's listener."""
        self.client.on_event(callback)
        request = wire.register_listener_request(self.id, b"", b"")
        self.client.command(wire.REGISTER_LISTENER, request, what="register listener").close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.destroy()


def connect(socket=None, timeout=DEFAULT_TIMEOUT):
    """A Client on `socket`; without one, the socket the C++ clients would
    choose (krel.transport.client_socket_path): $KREL_SOCKET, else the host's
    default for this user when it exists, else the system socket
    /run/krel/engine.sock when that exists, else the host's default."""
    return Client(socket, timeout)
