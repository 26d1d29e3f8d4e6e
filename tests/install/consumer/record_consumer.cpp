// Encodes and parses one record with nothing but krel::rpc, as a client
// built elsewhere would.
#include <cstdio>
#include <vector>

#include "krel/rpc/rpc_record.h"

int main() {
  krel::rpc::RpcRecord record;
  record.kind = krel::rpc::kRpcCall;
  record.callId = 7;
  record.code = 1001;
  record.name = "engine_rpc_handle";
  record.sizes = {16};
  std::vector<uint8_t> bytes;
  if (!krel::rpc::EncodeRpcRecord(record, &bytes).ok()) return 1;
  krel::rpc::RpcRecord parsed;
  const krel::Status status = krel::rpc::ParseRpcRecord(bytes.data(), bytes.size(), &parsed);
  if (!status.ok() || parsed.callId != 7 || parsed.name != record.name || parsed.sizes != record.sizes) return 1;
  std::printf("record of %zu bytes parsed\n", bytes.size());
  return 0;
}
