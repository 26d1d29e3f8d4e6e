// Fuzz target: DedicatedSerializer::ReadContextFromBuffer on arbitrary bytes.
// A Context that was read must encode at its computed size, and the encoding
// must read back as the same Context; a failed read must leave only complete
// pairs (checked by re-encoding what was kept).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "krel/platform/ai_log.h"
#include "krel/protocol/dedicated_serializer.h"

namespace {

void DropLine(void*, int, const char*, const char*) {}

void CheckEncodes(const krel::Context& context) {
  const unsigned int size = krel::DedicatedSerializer::GetContextItemSize(context);
  if (size < 4) std::abort();
  std::vector<char> encoded(size);
  if (krel::DedicatedSerializer::WriteContextToBuffer(context, encoded.data(), size) != 0) std::abort();
  // Every other size is refused.
  if (krel::DedicatedSerializer::WriteContextToBuffer(context, encoded.data(), size - 1) != -1) std::abort();
  krel::Context back;
  if (krel::DedicatedSerializer::ReadContextFromBuffer(encoded.data(), size, back) != 0) std::abort();
  if (back.paramMap != context.paramMap) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  AI_Log_SetSink(&DropLine, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  krel::Context context;
  const int result = krel::DedicatedSerializer::ReadContextFromBuffer(reinterpret_cast<const char*>(data),
                                                                      static_cast<unsigned int>(size), context);
  if (result != 0 && result != -1) std::abort();
  if (result == -1 && size < 4 && !context.paramMap.empty()) std::abort();
  CheckEncodes(context);
  return 0;
}
