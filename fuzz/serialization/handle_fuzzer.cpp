// Fuzz target: DedicatedSerializer::DeserializeFromHandle on a real region
// whose handle may claim more or fewer bytes than the region holds, behind a
// descriptor that may be no memfd.
// Input: the selector byte of request_lists.h, a signed 16-bit difference
// between the claimed size and the region's size (little-endian), a kind
// byte (modulo 5: 0 a memfd, 1 a memfd sealed as the SDK seals it, 2 that
// memfd through an O_PATH descriptor, 3 a regular file with a name, 4 a
// pipe, each holding the content as far as it can), then the region's
// content. A handle that claims more than its region must be refused
// (reading past the region's end would raise SIGBUS), so must every
// descriptor that is no memfd (kinds 2 to 4), and no descriptor or mapping
// may be left behind.
#include <fcntl.h>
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

enum Kind { kMemfd, kSealedMemfd, kPathOnly, kNamedFile, kPipe, kKinds };

// The regular file of kind kNamedFile: one per process, kept linked (a file
// without a name on tmpfs would pass for a memfd), removed at exit.
std::string g_namedFile;

void RemoveNamedFile() { unlink(g_namedFile.c_str()); }

// A descriptor of `kind` holding `content` (a pipe only what fits at once);
// `keep` holds what must stay open with it.
krel::UniqueFd DescriptorOf(Kind kind, const uint8_t* content, size_t size, krel::UniqueFd& keep) {
  if (kind == kPipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    keep.reset(fds[1]);
    if (size > 0 && write(fds[1], content, size) < 0) std::abort();
    return krel::UniqueFd(fds[0]);
  }
  krel::UniqueFd file(kind == kNamedFile ? open(g_namedFile.c_str(), O_RDWR | O_CLOEXEC)
                                         : memfd_create("fuzz-request", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.valid() || ftruncate(file.get(), 0) != 0) std::abort();
  if (size > 0 && write(file.get(), content, size) != static_cast<ssize_t>(size)) std::abort();
  if (kind == kSealedMemfd && fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) std::abort();
  if (kind != kPathOnly) return file;
  krel::UniqueFd path(open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_PATH | O_CLOEXEC));
  if (!path.valid()) std::abort();
  keep = std::move(file);
  return path;
}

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
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/krel-handle-fuzzer-XXXXXX";
  const int fd = mkstemp(&pattern[0]);
  if (fd < 0) std::abort();
  close(fd);
  g_namedFile = pattern;
  std::atexit(&RemoveNamedFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  const uint8_t selector = data[0];
  const auto delta = static_cast<int16_t>(static_cast<uint16_t>(data[1] | (data[2] << 8)));
  const Kind kind = static_cast<Kind>(data[3] % kKinds);
  const uint8_t* content = data + 4;
  const size_t contentSize = size - 4;

  krel::UniqueFd keep;
  krel::UniqueFd region = DescriptorOf(kind, content, contentSize, keep);

  const int64_t claimed = static_cast<int64_t>(contentSize) + delta;
  krel::rpc::RpcHandle handle;
  handle.fd = region.get();
  handle.size = claimed < 0 ? 0u : static_cast<uint32_t>(claimed);

  krel::fuzz::RequestReader reader(krel::fuzz::KindOf(selector), krel::fuzz::TensorsOf(selector));
  const int result = krel::DedicatedSerializer::DeserializeFromHandle(reader.Items(), handle);
  if (result != 0 && result != -1) std::abort();
  if (result == 0 && (handle.size == 0 || handle.size > contentSize)) std::abort();
  if (result == 0 && kind != kMemfd && kind != kSealedMemfd) std::abort();
  // The handle's descriptor is still ours and still open.
  if (fcntl(region.get(), F_GETFD) < 0) std::abort();
  static unsigned inputs = 0;
  if (++inputs % 4096 == 0 && AnyRegionMapped()) std::abort();
  return 0;
}
