"""What a failed call raises. Every exception says what failed in its text.

    KrelError              the base of all of them
      HostUnreachable      no host answers on the socket, or it went away
      HostRefused          the host itself refused the call; .code is its
                           negative answer code (-1 no handler, -2 malformed
                           record, -3 too many calls in flight, -4 shutting down,
                           -5 the worker running the call ended)
      CommandFailed        the engine server or the engine said no; .result is
                           the positive result, .reason why in their words (None
                           when the answer carried no reason: the host's log
                           says why)
      Timeout              no answer within the call's limit
      BadReply             an answer that does not decode
      InvalidArgument      refused here, before anything was sent (also a ValueError)
      SchedulerUnreachable krel.dask found no Dask scheduler at the address

Each class's `kind` is the name the C++ tool gives the failure ("host
unreachable", "command failed", ...): the Python tool prints "kind: text".

The host's own answer codes live here too, with what they mean, since
HostRefused is what they become; krel.wire, which carries them in a record's
code field, takes them from here. Nothing here imports another krel module.
"""

# The host's own answer codes (platform/rpc's rpc_record.h).
HOST_NO_HANDLER = -1
HOST_MALFORMED = -2
HOST_TOO_MANY_CALLS = -3
HOST_SHUTTING_DOWN = -4
HOST_WORKER_ENDED = -5

HOST_CODE_MEANINGS = {
    HOST_NO_HANDLER: "no handler of that name",
    HOST_MALFORMED: "malformed record",
    HOST_TOO_MANY_CALLS: "too many calls in flight on this connection",
    HOST_SHUTTING_DOWN: "the host is shutting down",
    HOST_WORKER_ENDED: "the worker running the call ended",
}


def host_code_meaning(code):
    return HOST_CODE_MEANINGS.get(code, "unknown host code")


class KrelError(Exception):
    kind = "error"


class HostUnreachable(KrelError):
    kind = "host unreachable"


class HostRefused(KrelError):
    kind = "host refused"

    def __init__(self, code, message=None):
        self.code = code
        super().__init__(message or "host refused the call with %d: %s" % (code, host_code_meaning(code)))

    def __reduce__(self):  # pickled as it was built (a Dask task's error crosses processes)
        return self.__class__, (self.code, str(self))


class CommandFailed(KrelError):
    kind = "command failed"

    def __init__(self, result, message=None, reason=None):
        self.result = result
        self.reason = reason
        super().__init__(message or "command failed with result %d" % result)

    def __reduce__(self):
        return self.__class__, (self.result, str(self), self.reason)


class Timeout(KrelError):
    kind = "timeout"


class BadReply(KrelError):
    kind = "bad reply"


class InvalidArgument(KrelError, ValueError):
    kind = "invalid argument"


class SchedulerUnreachable(KrelError):
    kind = "scheduler unreachable"


def describe(error):
    """A KrelError as the C++ tool writes a failure: "kind: text"."""
    return "%s: %s" % (error.kind, error)
