// A real engine library, opened the way the server opens engines, calls the
// exported tensor utility and service factory from inside Process. It and
// this executable share one libkrel_engine_server.so, so both see the same
// instances.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "krel/client/tensor_description.h"
#include "krel/engine_adapter.h"
#include "krel/engine_service_factory.h"
#include "krel/tensor_util.h"
#include "krel/test/log_capture.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace {

using test::CountMappings;
using test::CountOpenFds;
using test::IsFdOpen;
using test::MemfdRegion;

// realpath + dlopen(RTLD_LAZY) + "Create_" + type, as the registry does.
// The library is never closed, like every engine library of the server.
std::shared_ptr<IEngineAdapter> LoadAdapter(const std::string& type) {
  char resolved[PATH_MAX];
  if (realpath(TEST_ENGINE_PATH, resolved) == nullptr) return nullptr;
  void* library = dlopen(resolved, RTLD_LAZY);
  if (library == nullptr) {
    ADD_FAILURE() << dlerror();
    return nullptr;
  }
  auto* create = reinterpret_cast<EngineAdapterCreator*>(dlsym(library, ("Create_" + type).c_str()));
  if (create == nullptr) return nullptr;
  std::shared_ptr<IEngineAdapter> adapter;
  create(adapter);
  return adapter;
}

std::string LibraryOf(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

TEST(EngineExportsTest, EngineReachesTheExportsFromProcess) {
  std::shared_ptr<IEngineAdapter> adapter = LoadAdapter("TuProbe");
  ASSERT_TRUE(adapter);

  // Two client images and the output tensor their pixel sums go to.
  MemfdRegion gray(16, "ashmem");
  const std::vector<uint8_t> grayPixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  gray.Write(grayPixels);
  MemfdRegion rgb(2 * 8, "ashmem");  // 2x2 RGB888, rows padded to 8 bytes with 100s
  rgb.Write(std::vector<uint8_t>{10, 20, 30, 40, 50, 60, 100, 100, 1, 1, 1, 1, 1, 1, 100, 100});
  MemfdRegion sums(2 * sizeof(int32_t), "ashmem");

  Context inPara;
  inPara.paramMap["say"] = "hello";
  ASSERT_EQ(client::BuildImageTensorDescription({client::MakeImageRecord(4, 4, PixelFormat::GRAY8),
                                                 client::MakeImageRecord(2, 2, PixelFormat::RGB888, 8)},
                                                inPara.paramMap["imageInfo"]),
            0);
  ASSERT_EQ(client::BuildNeuralNetworkTensorDescription(
                {client::MakeNeuralNetworkRecord(ElementType::INT32, {1, 1, 1, 2})}, inPara.paramMap["sumInfo"]),
            0);
  std::vector<std::shared_ptr<SharedMemoryTensor>> inputs = {std::make_shared<SharedMemoryTensor>(gray.fd(), 16),
                                                             std::make_shared<SharedMemoryTensor>(rgb.fd(), 16)};
  std::vector<std::shared_ptr<SharedMemoryTensor>> outputs = {std::make_shared<SharedMemoryTensor>(sums.fd(), 8)};
  const int fdsBefore = CountOpenFds();
  const int mapsBefore = CountMappings("memfd:ashmem");
  Context outPara;

  test::LogCapture logs;
  ASSERT_EQ(adapter->Process(inPara, inputs, outputs, outPara), 0) << logs.Dump();

  // The engine got this process's one tensor utility.
  EXPECT_EQ(outPara.paramMap["tensorUtil"], std::to_string(reinterpret_cast<uintptr_t>(GetTensorUtilForServer())));
  EXPECT_EQ(outPara.paramMap["images"], "2");
  std::vector<uint8_t> raw = sums.ReadAll();
  int32_t results[2];
  std::memcpy(results, raw.data(), sizeof(results));
  EXPECT_EQ(results[0], 136);  // 1 + ... + 16
  EXPECT_EQ(results[1], 216);  // 10 + ... + 60 and six 1s; the padding is not counted

  // The factory the engine used is this process's factory.
  EXPECT_EQ(outPara.paramMap["registeredAtLoad"], "0");
  EXPECT_EQ(outPara.paramMap["registeredInProcess"], "0");
  EXPECT_EQ(outPara.paramMap["echo"], "hello");
  std::shared_ptr<IEngineService> echo = EngineServiceFactory::GetInstance().CreateService("TuProbe.echo");
  ASSERT_TRUE(echo);
  Context reply;
  EXPECT_EQ(echo->Call(inPara, reply), 0);
  EXPECT_EQ(reply.paramMap["echo"], "hello");
  EXPECT_EQ(EngineServiceFactory::GetInstance().RegisterCreator("TuProbe.fromProcess",
                                                                [] { return std::shared_ptr<IEngineService>(); }),
            1);

  // The buffers were the engine's locals: nothing stays mapped, no descriptor
  // was closed or made.
  EXPECT_EQ(CountMappings("memfd:ashmem"), mapsBefore);
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_TRUE(IsFdOpen(gray.fd()));
  EXPECT_TRUE(IsFdOpen(rgb.fd()));
  EXPECT_TRUE(IsFdOpen(sums.fd()));
}

TEST(EngineExportsTest, FacilitiesComeFromTheSharedServerLibrary) {
  const std::string library = LibraryOf(reinterpret_cast<const void*>(&GetTensorUtilForServer));
  EXPECT_NE(library.find("libkrel_engine_server.so"), std::string::npos) << library;
  EXPECT_EQ(LibraryOf(reinterpret_cast<const void*>(&EngineServiceFactory::GetInstance)), library);

  // Resolvable by name in the dynamic symbol table, as an engine's loader sees them.
  void* server = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(server, nullptr) << dlerror();
  EXPECT_NE(dlsym(server, "GetTensorUtilForServer"), nullptr);
  EXPECT_NE(dlsym(server, "_ZN4krel20EngineServiceFactory11GetInstanceEv"), nullptr);
  EXPECT_NE(dlsym(server,
                  "_ZN4krel20EngineServiceFactory15RegisterCreatorERKNSt7__cxx1112basic_stringIcSt11char_"
                  "traitsIcESaIcEEEPFSt10shared_ptrINS_14IEngineServiceEEvE"),
            nullptr);
  EXPECT_NE(dlsym(server,
                  "_ZN4krel20EngineServiceFactory13CreateServiceERKNSt7__cxx1112basic_stringIcSt11char_"
                  "traitsIcESaIcEEE"),
            nullptr);
  // The tensor utility's class stays internal.
  EXPECT_EQ(dlsym(server, "_ZTVN4krel22EngineServerTensorUtilE"), nullptr);
  dlclose(server);  // drops only the reference RTLD_NOLOAD added
}

}  // namespace
}  // namespace krel
