// libFuzzer target for the worker channel's message parser
// (host/src/worker_channel.h), which reads what a worker process, running a
// client's engines, says to its host.
//
// Besides "no crash, no out-of-bounds read", it checks the parser's
// promises: a message it accepts encodes back to exactly the same bytes, an
// accepted kAdmin carries a request, and every other kind is exactly a
// header long.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "worker_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  krel::host::ChannelMessage message;
  const krel::Status parsed =
      krel::host::ParseChannelMessage(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &message);
  if (!parsed.ok()) {
    if (parsed.code() != krel::StatusCode::kInvalidArgument) std::abort();
    return 0;
  }
  if (message.kind == krel::host::ChannelKind::kAdmin) {
    if (message.record.kind != krel::rpc::kRpcCall && message.record.kind != krel::rpc::kRpcSetListener) std::abort();
  } else if (size != krel::host::kChannelHeaderSize) {
    std::abort();
  }
  if (krel::host::EncodeChannelMessage(message) != bytes) std::abort();
  return 0;
}
