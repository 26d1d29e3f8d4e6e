// Fuzz target: SerializeUtil::DeserializeFromBuffer over the request lists of
// the server and the tensor descriptions. Input: one selector byte (see
// request_lists.h), then the item buffer. Beyond the sanitizers it checks that
// every failure is one of the reader's texts, and that a list without a
// Context that read successfully writes back as the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "krel/platform/ai_log.h"
#include "krel/protocol/serialize_util.h"
#include "request_lists.h"

namespace {

void DropLine(void*, int, const char*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  AI_Log_SetSink(&DropLine, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > 0xFFFFFFFFu) return 0;
  const uint8_t selector = data[0];
  // The rest of libFuzzer's own exact-size copy: a read past it is caught.
  const char* buffer = reinterpret_cast<const char*>(data + 1);
  const auto bufferSize = static_cast<unsigned int>(size - 1);

  krel::fuzz::RequestReader reader(krel::fuzz::KindOf(selector), krel::fuzz::TensorsOf(selector));
  const std::string text = krel::SerializeUtil::DeserializeFromBuffer(reader.Items(), buffer, bufferSize);
  if (!text.empty()) {
    if (!krel::fuzz::IsReaderText(text)) std::abort();
    return 0;
  }
  if (reader.RoundTrips()) {
    const std::vector<krel::SerializeItem> items = reader.WriteItems();
    const unsigned int total = krel::SerializeUtil::CalcSerializeDataSize(items);
    if (total == 0 || total > bufferSize) std::abort();  // read more than the buffer held
    std::vector<char> again(total);
    if (!krel::SerializeUtil::SerializeToBuffer(items, again.data(), total).empty()) std::abort();
    if (std::memcmp(again.data(), buffer, total) != 0) std::abort();
  }
  return 0;
}
