// ClientError, Result<T> and Status: how every client SDK operation reports
// failure, by value. A failure says which stage failed, so that a caller can
// tell "the host is not running" from "the engine said no":
//
//   kInvalidArgument  refused in this process before anything was sent
//                     (empty type, region that cannot be described, ...)
//   kSystem           an operating-system call in this process failed
//                     (memfd_create, mmap, ...); `code` is the errno
//   kHostUnreachable  no connection to the host, or it broke during the call
//   kTimeout          the host took the call but gave no answer in time (the
//                     command may still run; a late answer is dropped)
//   kHostRefused      the host answered with one of its own negative codes
//                     (`code`: -1 no handler of that name, -2 malformed
//                     record, -3 too many calls in flight, -4 shutting down)
//   kCommandFailed    the engine server ran the command and it failed
//                     (`code`: the command's non-zero result, normally 1);
//                     the host's log says why
//   kBadReply         the command succeeded but its reply could not be read
//                     (missing region, undecodable items); `message` holds
//                     the reader's text
//
// Plain values; not synchronised. They own no descriptor or mapping beyond
// what the carried value owns (a Result<SharedRegion> owns its region).
#ifndef KREL_CLIENT_CLIENT_RESULT_H_
#define KREL_CLIENT_CLIENT_RESULT_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "krel/client/client_export.h"

namespace krel {
namespace client {

enum class ErrorKind {
  kInvalidArgument,
  kSystem,
  kHostUnreachable,
  kTimeout,
  kHostRefused,
  kCommandFailed,
  kBadReply,
};

// "invalid argument", "system error", "host unreachable", "timeout", "host refused",
// "command failed", "bad reply".
KREL_CLIENT_EXPORT const char* ErrorKindName(ErrorKind kind);

// The meaning of one of the host's own negative result codes, e.g. "no handler
// of that name" for -1; "unknown host code" for anything else.
KREL_CLIENT_EXPORT const char* HostCodeMeaning(int code);

struct ClientError {
  ErrorKind kind = ErrorKind::kInvalidArgument;
  int code = 0;  // errno, host code or command result, by kind; 0 when none applies
  std::string message;

  // One line for people: "<kind name>: <message>" plus the code when it has one,
  // e.g. "command failed: process (result 1)".
  KREL_CLIENT_EXPORT std::string Describe() const;
};

// A value or the error that prevented it. Move-aware, so it can carry
// move-only values such as SharedRegion.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor): returns read naturally
  Result(ClientError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool IsOk() const { return value_.has_value(); }

  // Only on success.
  const T& Value() const& {
    assert(value_.has_value());
    return *value_;
  }
  T& Value() & {
    assert(value_.has_value());
    return *value_;
  }
  T&& Value() && {
    assert(value_.has_value());
    return std::move(*value_);
  }
  // Only on failure.
  const ClientError& Error() const {
    assert(!value_.has_value());
    return error_;
  }

 private:
  std::optional<T> value_;
  ClientError error_;
};

// Success or the error, for operations that return nothing else.
class Status {
 public:
  Status() = default;                                                  // success
  Status(ClientError error) : ok_(false), error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool IsOk() const { return ok_; }
  const ClientError& Error() const {
    assert(!ok_);
    return error_;
  }

 private:
  bool ok_ = true;
  ClientError error_;
};

}  // namespace client
}  // namespace krel

#endif  // KREL_CLIENT_CLIENT_RESULT_H_
