// Status and StatusOr<T>: how the project's own APIs (host, transport, client
// SDK, tools) report failure, by value and never by exception. The engine
// server's int, std::string and C results keep the forms their callers know.
//
// A Status is success or a code, a message for people and a detail number
// whose meaning the code fixes:
//
//   kInvalidArgument  refused before anything was done: the caller's input is
//                     wrong (empty type, bad flag value, bad size, ...)
//   kSystem           an operating-system call failed; detail() is the errno
//   kNotFound         a named thing does not exist (library, handler, file)
//   kFailedPrecondition  called in the wrong state (not connected, started twice)
//   kMalformed        bytes from a peer or a file do not follow their format
//   kHostUnreachable  no connection to the host, or it broke during a call
//   kTimeout          no answer in time (the work may still run)
//   kHostRefused      the host answered with one of its own negative codes;
//                     detail() is that code
//   kCommandFailed    the handler ran the command and it failed; detail() is
//                     its non-zero result, reason() what the handler said of
//                     why (empty when it said nothing)
//   kBadReply         the call succeeded but its answer could not be read
//
// StatusOr<T> holds a T or a failed Status. value() on a failure is a
// programming error and aborts with the status in every build type (it is
// never undefined behaviour); check ok() first. Both are [[nodiscard]].
//
// Plain values; not synchronised. They own nothing beyond what a carried T
// owns (a StatusOr<UniqueFd> owns its descriptor).
#ifndef KREL_PLATFORM_STATUS_H_
#define KREL_PLATFORM_STATUS_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace krel {

enum class StatusCode {
  kOk = 0,
  kInvalidArgument,
  kSystem,
  kNotFound,
  kFailedPrecondition,
  kMalformed,
  kHostUnreachable,
  kTimeout,
  kHostRefused,
  kCommandFailed,
  kBadReply,
};

// "ok", "invalid argument", "system error", "not found", "failed
// precondition", "malformed", "host unreachable", "timeout", "host refused",
// "command failed", "bad reply".
inline const char* StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "ok";
    case StatusCode::kInvalidArgument:
      return "invalid argument";
    case StatusCode::kSystem:
      return "system error";
    case StatusCode::kNotFound:
      return "not found";
    case StatusCode::kFailedPrecondition:
      return "failed precondition";
    case StatusCode::kMalformed:
      return "malformed";
    case StatusCode::kHostUnreachable:
      return "host unreachable";
    case StatusCode::kTimeout:
      return "timeout";
    case StatusCode::kHostRefused:
      return "host refused";
    case StatusCode::kCommandFailed:
      return "command failed";
    case StatusCode::kBadReply:
      return "bad reply";
  }
  return "unknown error";
}

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(StatusCode code, std::string message, int detail = 0)
      : code_(code), detail_(detail), message_(std::move(message)) {}
  // A failure with the reason the other side gave for it.
  Status(StatusCode code, std::string message, int detail, std::string reason)
      : code_(code), detail_(detail), message_(std::move(message)), reason_(std::move(reason)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // errno, host code or command result, by code; 0 when none applies.
  int detail() const { return detail_; }
  const std::string& message() const { return message_; }
  // Why the other side failed the call, in its words (a kCommandFailed: the
  // engine server's or the engine's reason); "" when it gave none. The
  // message holds it too.
  const std::string& reason() const { return reason_; }

  // One line for people: "<code name>: <message>", plus the detail where the
  // code gives it one, e.g. "command failed: process (result 1)".
  std::string ToString() const {
    if (ok()) return "ok";
    std::string text = StatusCodeName(code_);
    if (!message_.empty()) text += ": " + message_;
    if (code_ == StatusCode::kHostRefused) text += " (host code " + std::to_string(detail_) + ")";
    if (code_ == StatusCode::kCommandFailed) text += " (result " + std::to_string(detail_) + ")";
    return text;
  }

  // Marks a status as looked at where dropping it is the intent.
  void IgnoreError() const {}

 private:
  StatusCode code_ = StatusCode::kOk;
  int detail_ = 0;
  std::string message_;
  std::string reason_;
};

// A failed Status from an errno value: "<what>: <strerror>" with the errno as
// detail.
inline Status SystemError(const std::string& what, int error) {
  return Status(StatusCode::kSystem, what + ": " + std::strerror(error), error);
}

template <typename T>
class [[nodiscard]] StatusOr {
  static_assert(!std::is_same<std::decay_t<T>, Status>::value, "StatusOr<Status> makes no sense");

 public:
  // NOLINTNEXTLINE(google-explicit-constructor): `return value;` reads naturally
  StatusOr(T value) : value_(std::move(value)) {}
  // A failed status; an ok one here is a programming error and becomes a
  // failure rather than a StatusOr without a value that claims success.
  // NOLINTNEXTLINE(google-explicit-constructor): `return status;` reads naturally
  StatusOr(Status status) : status_(std::move(status)) {
    if (status_.ok()) status_ = Status(StatusCode::kFailedPrecondition, "StatusOr made from an ok Status");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const& { return status_; }
  Status status() && { return std::move(status_); }

  const T& value() const& {
    CheckValue();
    return *value_;
  }
  T& value() & {
    CheckValue();
    return *value_;
  }
  T&& value() && {
    CheckValue();
    return std::move(*value_);
  }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void CheckValue() const {
    if (value_.has_value()) return;
    std::fprintf(stderr, "StatusOr::value() on a failure: %s\n", status_.ToString().c_str());
    std::abort();
  }

  std::optional<T> value_;
  Status status_;
};

}  // namespace krel

#endif  // KREL_PLATFORM_STATUS_H_
