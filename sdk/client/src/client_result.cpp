#include "krel/client/client_result.h"

namespace krel {
namespace client {

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
    case ErrorKind::kSystem:
      return "system error";
    case ErrorKind::kHostUnreachable:
      return "host unreachable";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kHostRefused:
      return "host refused";
    case ErrorKind::kCommandFailed:
      return "command failed";
    case ErrorKind::kBadReply:
      return "bad reply";
  }
  return "unknown error";
}

const char* HostCodeMeaning(int code) {
  switch (code) {
    case -1:
      return "no handler of that name";
    case -2:
      return "malformed record";
    case -3:
      return "too many calls in flight on this connection";
    case -4:
      return "the host is shutting down";
    default:
      return "unknown host code";
  }
}

std::string ClientError::Describe() const {
  std::string text = ErrorKindName(kind);
  if (!message.empty()) text += ": " + message;
  switch (kind) {
    case ErrorKind::kHostRefused:
      text += " (host code " + std::to_string(code) + ")";
      break;
    case ErrorKind::kCommandFailed:
      text += " (result " + std::to_string(code) + ")";
      break;
    default:
      break;
  }
  return text;
}

}  // namespace client
}  // namespace krel
