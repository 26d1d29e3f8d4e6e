// Helpers of the engine tests: open an engine library the way the server
// does (realpath, dlopen with lazy binding, dlsym of "Create_" + type), put
// images into real memfd regions and describe them.
//
// Libraries opened here are never closed: adapters and their deleters live in
// the library's code, as they do in the server.
// Ownership: an ImageRegion owns its memfd region (closed by its destructor);
// the memory tensors made from it only copy the descriptor.
// Not synchronised: build these on one thread, then share them read-only.
#ifndef KREL_TESTS_FACE_DETECT_ENGINE_TEST_SUPPORT_H_
#define KREL_TESTS_FACE_DETECT_ENGINE_TEST_SUPPORT_H_

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/client/tensor_description.h"
#include "krel/engine_adapter.h"
#include "krel/tensor.h"
#include "krel/tensor_util.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace test {

// The creator `Create_<type>` of the library at `path`, or null (with a test
// failure saying why).
inline EngineAdapterCreator* LoadEngineCreator(const char* path, const std::string& type) {
  char resolved[PATH_MAX] = {};
  if (realpath(path, resolved) == nullptr) {
    ADD_FAILURE() << "realpath failed for " << path;
    return nullptr;
  }
  void* handle = dlopen(resolved, RTLD_LAZY);
  if (handle == nullptr) {
    ADD_FAILURE() << "dlopen failed: " << dlerror();
    return nullptr;
  }
  void* symbol = dlsym(handle, ("Create_" + type).c_str());
  if (symbol == nullptr) ADD_FAILURE() << "no symbol Create_" << type;
  return reinterpret_cast<EngineAdapterCreator*>(symbol);
}

using TensorList = std::vector<std::shared_ptr<SharedMemoryTensor>>;

// One image in a memfd region, with the record that describes it.
struct ImageRegion {
  ImageRegion(size_t regionSize, const ImageBufferSerializeInfo& info)
      : region(regionSize, "face-test"), record(info) {}

  MemfdRegion region;
  ImageBufferSerializeInfo record;

  // A memory tensor over the region, as the server makes one from a request
  // handle: `sizeField` is what the handle claims (-1: the real size).
  std::shared_ptr<SharedMemoryTensor> Tensor(int64_t sizeField = -1) const {
    int32_t size = sizeField < 0 ? static_cast<int32_t>(region.size()) : static_cast<int32_t>(sizeField);
    return std::make_shared<SharedMemoryTensor>(region.fd(), size);
  }
  // The client-side description of this one image.
  std::string Description() const {
    std::string info;
    EXPECT_EQ(client::BuildImageTensorDescription({record}, info), 0);
    return info;
  }
};

// Item buffer bytes written by hand, for descriptions that the client
// builder would never produce: a "tensorNum" item with `count` (of
// `countLength` bytes), a "tensorInfo" item of `payload`, the tail magic.
inline std::string RawDescription(uint32_t count, const std::string& payload, uint32_t countLength = 4,
                                  uint32_t tail = 123456) {
  auto put32 = [](std::string& out, uint32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out.append(bytes, 4);
  };
  std::string out;
  put32(out, countLength);
  std::string countBytes(countLength, '\0');
  std::memcpy(&countBytes[0], &count, countLength < 4 ? countLength : 4);
  out += countBytes;
  put32(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  put32(out, tail);
  return out;
}

inline std::string RecordBytes(const ImageBufferSerializeInfo& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_FACE_DETECT_ENGINE_TEST_SUPPORT_H_
