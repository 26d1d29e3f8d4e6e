/*
 * Turns the negative answer codes of a host into fixed English phrases; codes outside -5 to -1,
 * zero and positive ones included, get the default text.
 */
#include "krel/client/client_result.h"

namespace krel {
namespace client {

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
    case -5:
      return "the worker running the call ended";
    default:
      return "unknown host code";
  }
}

}  // namespace client
}  // namespace krel
