// libFuzzer target for the host transport's record parser (krel/rpc/
// rpc_record.h), which reads every message a client sends to krel-host.
//
// Besides "no crash, no out-of-bounds read" (the sanitizers watch that), it
// checks the parser's promises: a record it accepts encodes back to exactly
// the same bytes, and a refused one yields no sizes and at most 255 name
// bytes, however large the claims in the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "krel/rpc/rpc_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read one past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  krel::rpc::RpcRecord record;
  const krel::Status parsed = krel::rpc::ParseRpcRecord(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &record);
  if (parsed.ok()) {
    std::vector<uint8_t> again;
    if (!krel::rpc::EncodeRpcRecord(record, &again).ok() || again != bytes) std::abort();
    return 0;
  }
  if (parsed.code() != krel::StatusCode::kMalformed) std::abort();
  if (!record.sizes.empty() || record.name.size() > krel::rpc::kRpcMaxNameLength) std::abort();
  const bool tooShort = parsed.message() == krel::rpc::kRpcRecordTooShort;
  if (tooShort != (size < krel::rpc::kRpcRecordHeaderSize)) std::abort();
  return 0;
}
