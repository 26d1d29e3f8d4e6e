// How every client SDK operation reports failure: by value, as a krel::Status
// or a krel::StatusOr<T> (krel/platform/status.h; nothing throws, and value()
// on a failure aborts in every build type). The code says which stage failed,
// so that a caller can tell "the host is not running" from "the engine said
// no":
//
//   kInvalidArgument  refused in this process before anything was sent
//                     (empty type, region that cannot be described, ...)
//   kSystem           an operating-system call in this process failed
//                     (memfd_create, mmap, ...); detail() is the errno
//   kHostUnreachable  no connection to the host, or it broke during the call
//   kTimeout          the host took the call but gave no answer in time (the
//                     command may still run; a late answer is dropped)
//   kHostRefused      the host answered with one of its own negative codes
//                     (detail(): -1 no handler of that name, -2 malformed
//                     record, -3 too many calls in flight, -4 shutting down,
//                     -5 the worker process running the call ended)
//   kCommandFailed    the engine server ran the command and it failed
//                     (detail(): the command's non-zero result, normally 1;
//                     reason(): why, in the engine server's or the engine's
//                     words, from the failure reply; empty when the reply
//                     carried none, and the host's log then says why)
//   kBadReply         the command succeeded but its reply could not be read
//                     (missing region, undecodable items); message() holds
//                     the reader's text
//
// ToString() gives one line for people, e.g. "command failed: init refused by
// the engine server: invalid minNeighbors [abc], expected an integer from 0 to
// 100 (result 1)", or without a reason "command failed: process refused by
// the engine server (the host's log says why) (result 1)".
//
// Plain values; not synchronised. They own no descriptor or mapping beyond
// what the carried value owns (a StatusOr<SharedRegion> owns its region).
#ifndef KREL_CLIENT_CLIENT_RESULT_H_
#define KREL_CLIENT_CLIENT_RESULT_H_

#include "krel/client/client_export.h"
#include "krel/platform/status.h"

namespace krel {
namespace client {

// The meaning of one of the host's own negative result codes, e.g. "no handler
// of that name" for -1; "unknown host code" for anything else.
KREL_CLIENT_EXPORT const char* HostCodeMeaning(int code);

}  // namespace client
}  // namespace krel

#endif  // KREL_CLIENT_CLIENT_RESULT_H_
