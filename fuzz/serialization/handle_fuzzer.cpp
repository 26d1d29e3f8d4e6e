// Fuzz target: DedicatedSerializer::DeserializeFromHandle on a real memfd
// region whose handle may claim more or fewer bytes than the region holds.
// Input: the selector byte of request_lists.h, a signed 16-bit difference
// between the claimed size and the region's size (little-endian), then the
// region's content. A handle that claims more than its region must be refused
// (reading past the region's end would raise SIGBUS), and no descriptor or
// mapping may be left behind.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "krel/platform/ai_log.h"
#include "krel/platform/unique_fd.h"
#include "krel/protocol/dedicated_serializer.h"
#include "krel/rpc/rpc_handle.h"
#include "request_lists.h"

namespace {

void DropLine(void*, int, const char*, const char*) {}

// Mappings of the fuzz regions still in place; read now and then, as the
// maps file is too slow to read for every input.
bool AnyRegionMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("memfd:fuzz-request") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  AI_Log_SetSink(&DropLine, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 20)) return 0;
  const uint8_t selector = data[0];
  const auto delta = static_cast<int16_t>(static_cast<uint16_t>(data[1] | (data[2] << 8)));
  const uint8_t* content = data + 3;
  const size_t contentSize = size - 3;

  krel::UniqueFd region(memfd_create("fuzz-request", MFD_CLOEXEC));
  if (!region.valid()) std::abort();
  if (contentSize > 0 && write(region.get(), content, contentSize) != static_cast<ssize_t>(contentSize)) std::abort();

  const int64_t claimed = static_cast<int64_t>(contentSize) + delta;
  krel::rpc::RpcHandle handle;
  handle.fd = region.get();
  handle.size = claimed < 0 ? 0u : static_cast<uint32_t>(claimed);

  krel::fuzz::RequestReader reader(krel::fuzz::KindOf(selector), krel::fuzz::TensorsOf(selector));
  const int result = krel::DedicatedSerializer::DeserializeFromHandle(reader.Items(), handle);
  if (result != 0 && result != -1) std::abort();
  if (result == 0 && (handle.size == 0 || handle.size > contentSize)) std::abort();
  // The handle's descriptor is still ours and still open.
  if (lseek(region.get(), 0, SEEK_CUR) < 0) std::abort();
  static unsigned inputs = 0;
  if (++inputs % 4096 == 0 && AnyRegionMapped()) std::abort();
  return 0;
}
