// Benchmarks of the serialization layer:
//   - a 1 MiB variable item written and read through the item buffer, next
//     to memcpy of the same bytes (the format adds a length field and a tail,
//     so anything much below memcpy's throughput is overhead of our own);
//   - a small init request (four items, a Context of 8 keys) encoded and
//     decoded, per request;
//   - a Context of 1,000 entries written and read, per entry;
//   - a reply through a real region (create, map, write, unmap) and back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "krel/context.h"
#include "krel/protocol/dedicated_serializer.h"
#include "krel/protocol/engine_command_items.h"
#include "krel/protocol/serialize_util.h"

namespace krel {
namespace {

constexpr size_t kMiB = 1u << 20;

std::vector<char> Pattern(size_t size) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

// ns per unit of work, shown next to the time per iteration.
benchmark::Counter PerUnit(benchmark::State& state, int64_t unitsPerIteration) {
  return benchmark::Counter(static_cast<double>(state.iterations() * unitsPerIteration),
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Memcpy1MiB(benchmark::State& state) {
  const std::vector<char> source = Pattern(kMiB);
  std::vector<char> destination(kMiB);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kMiB);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Memcpy1MiB);

// The writer side as the server builds a variable item: size known ahead, a
// function copies the bytes into the buffer.
void BM_WriteVariableItem1MiB(benchmark::State& state) {
  const std::vector<char> source = Pattern(kMiB);
  std::function<int(char*, unsigned int)> copy = [&](char* destination, unsigned int size) {
    std::memcpy(destination, source.data(), size);
    return 0;
  };
  const std::vector<SerializeItem> items = {{"payload", static_cast<uint32_t>(kMiB), nullptr, &copy}};
  const unsigned int total = SerializeUtil::CalcSerializeDataSize(items);
  std::vector<char> buffer(total);
  for (auto _ : state) {
    std::string text = SerializeUtil::SerializeToBuffer(items, buffer.data(), total);
    benchmark::DoNotOptimize(text);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_WriteVariableItem1MiB);

// The same item given by `data` (the bounded copy).
void BM_WriteDataItem1MiB(benchmark::State& state) {
  const std::vector<char> source = Pattern(kMiB);
  const std::vector<SerializeItem> items = {{"payload", static_cast<uint32_t>(kMiB), source.data(), nullptr}};
  const unsigned int total = SerializeUtil::CalcSerializeDataSize(items);
  std::vector<char> buffer(total);
  for (auto _ : state) {
    std::string text = SerializeUtil::SerializeToBuffer(items, buffer.data(), total);
    benchmark::DoNotOptimize(text);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_WriteDataItem1MiB);

std::vector<char> OneItemBuffer(size_t size) {
  const std::vector<char> source = Pattern(size);
  const std::vector<SerializeItem> items = {{"payload", static_cast<uint32_t>(size), source.data(), nullptr}};
  std::vector<char> buffer(SerializeUtil::CalcSerializeDataSize(items));
  if (!SerializeUtil::SerializeToBuffer(items, buffer.data(), static_cast<unsigned int>(buffer.size())).empty()) {
    std::abort();
  }
  return buffer;
}

// The reader side of a variable item: ANY_ITEM_SIZE, a setter that copies
// the bytes out of the buffer.
void BM_ReadVariableItem1MiB(benchmark::State& state) {
  const std::vector<char> buffer = OneItemBuffer(kMiB);
  std::vector<char> destination(kMiB);
  std::function<int(const char*, unsigned int)> copy = [&](const char* source, unsigned int size) {
    std::memcpy(destination.data(), source, size);
    return 0;
  };
  const std::vector<DeserializeItem> items = {{"payload", ANY_ITEM_SIZE, nullptr, &copy}};
  for (auto _ : state) {
    std::string text =
        SerializeUtil::DeserializeFromBuffer(items, buffer.data(), static_cast<unsigned int>(buffer.size()));
    benchmark::DoNotOptimize(text);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_ReadVariableItem1MiB);

// The same item read into a fixed-size `data` destination.
void BM_ReadDataItem1MiB(benchmark::State& state) {
  const std::vector<char> buffer = OneItemBuffer(kMiB);
  std::vector<char> destination(kMiB);
  const std::vector<DeserializeItem> items = {{"payload", static_cast<uint32_t>(kMiB), destination.data(), nullptr}};
  for (auto _ : state) {
    std::string text =
        SerializeUtil::DeserializeFromBuffer(items, buffer.data(), static_cast<unsigned int>(buffer.size()));
    benchmark::DoNotOptimize(text);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_ReadDataItem1MiB);

Context ConfigOf(int entries) {
  Context context;
  for (int i = 0; i < entries; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "key%04d", i);
    context.paramMap[key] = "value-" + std::to_string(i * 7919);
  }
  return context;
}

// The init request as a client builds it, with the schema's list: serviceId,
// serviceType, dllPath and a cfgPara Context of 8 keys.
struct InitRequest {
  uint64_t serviceId = 0;
  std::string serviceType = "face_detect";
  std::string dllPath = "/opt/engines/libface_detect.so";
  Context config = ConfigOf(8);
  ItemSource writeConfig = [this](char* destination, unsigned int size) {
    return DedicatedSerializer::WriteContextToBuffer(config, destination, size);
  };
  std::vector<SerializeItem> Items() const {
    return InitRequestWriteItems(&serviceId, serviceType, dllPath, DedicatedSerializer::GetContextItemSize(config),
                                 &writeConfig);
  }
};

void BM_EncodeInitRequest(benchmark::State& state) {
  const InitRequest request;
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    // Sizes are worked out per request, as the writer must.
    const std::vector<SerializeItem> items = request.Items();
    const unsigned int total = SerializeUtil::CalcSerializeDataSize(items);
    std::string text = SerializeUtil::SerializeToBuffer(items, buffer.data(), total);
    benchmark::DoNotOptimize(text);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_request"] = PerUnit(state, 1);
}
BENCHMARK(BM_EncodeInitRequest);

void BM_DecodeInitRequest(benchmark::State& state) {
  const InitRequest request;
  const std::vector<SerializeItem> writeItems = request.Items();
  std::vector<char> buffer(SerializeUtil::CalcSerializeDataSize(writeItems));
  if (!SerializeUtil::SerializeToBuffer(writeItems, buffer.data(), static_cast<unsigned int>(buffer.size())).empty()) {
    std::abort();
  }
  for (auto _ : state) {
    // A fresh record and Context per request, as the init command builds them.
    uint64_t serviceId = 0;
    std::string serviceType;
    std::string dllPath;
    Context config;
    ItemSetter readType = [&](const char* s, unsigned int n) { return serviceType.assign(s, n), 0; };
    ItemSetter readPath = [&](const char* s, unsigned int n) { return dllPath.assign(s, n), 0; };
    ItemSetter readConfig = [&](const char* s, unsigned int n) {
      return DedicatedSerializer::ReadContextFromBuffer(s, n, config);
    };
    const std::vector<DeserializeItem> items = InitRequestReadItems(&serviceId, &readType, &readPath, &readConfig);
    std::string text =
        SerializeUtil::DeserializeFromBuffer(items, buffer.data(), static_cast<unsigned int>(buffer.size()));
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(config);
  }
  state.counters["ns_per_request"] = PerUnit(state, 1);
}
BENCHMARK(BM_DecodeInitRequest);

constexpr int kEntries = 1000;

void BM_WriteContext1000(benchmark::State& state) {
  const Context context = ConfigOf(kEntries);
  std::vector<char> buffer(DedicatedSerializer::GetContextItemSize(context));
  for (auto _ : state) {
    const unsigned int size = DedicatedSerializer::GetContextItemSize(context);
    int result = DedicatedSerializer::WriteContextToBuffer(context, buffer.data(), size);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_entry"] = PerUnit(state, kEntries);
}
BENCHMARK(BM_WriteContext1000);

void BM_ReadContext1000(benchmark::State& state) {
  const Context context = ConfigOf(kEntries);
  std::vector<char> buffer(DedicatedSerializer::GetContextItemSize(context));
  if (DedicatedSerializer::WriteContextToBuffer(context, buffer.data(), static_cast<unsigned int>(buffer.size())) !=
      0) {
    std::abort();
  }
  for (auto _ : state) {
    Context back;
    int result =
        DedicatedSerializer::ReadContextFromBuffer(buffer.data(), static_cast<unsigned int>(buffer.size()), back);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(back);
  }
  state.counters["ns_per_entry"] = PerUnit(state, kEntries);
}
BENCHMARK(BM_ReadContext1000);

// A reply with an 8-key Context through a real region and back: memfd_create,
// ftruncate, mmap, write, munmap; then mmap, read, munmap; then close.
void BM_ReplyThroughRegion(benchmark::State& state) {
  const Context out = ConfigOf(8);
  ItemSource write = [&](char* destination, unsigned int size) {
    return DedicatedSerializer::WriteContextToBuffer(out, destination, size);
  };
  const std::vector<SerializeItem> items = ContextReplyWriteItems(DedicatedSerializer::GetContextItemSize(out), &write);
  for (auto _ : state) {
    rpc::RpcHandle handle;
    if (DedicatedSerializer::SerializeToHandle(items, handle) != 0) std::abort();
    Context back;
    ItemSetter read = [&](const char* s, unsigned int n) {
      return DedicatedSerializer::ReadContextFromBuffer(s, n, back);
    };
    if (DedicatedSerializer::DeserializeFromHandle(ContextReplyReadItems(&read), handle) != 0) {
      std::abort();
    }
    std::vector<rpc::RpcHandle> handles = {handle};
    DedicatedSerializer::CloseRpcHandles(handles);
  }
  state.counters["ns_per_request"] = PerUnit(state, 1);
}
BENCHMARK(BM_ReplyThroughRegion);

}  // namespace
}  // namespace krel

BENCHMARK_MAIN();
