// The engine server's command schema: the one definition of what a client
// sends and what comes back. The request handler's name and module id, the
// five command codes, the 16-byte fixed part of a process request, and the
// item list of every request and reply region, in buffer order.
//
// For client authors, docs/protocol.md gives all of this with the records around it.
//
// Every region holds an item buffer (the positional format of
// krel/protocol/serialize_util.h): for each item in list order a uint32
// length (host little-endian order) and that many bytes, then the tail
// 40 E2 01 00. Names are not in the buffer; writer and reader agree on the
// lists below.
//
//   code  command            first request region        reply region
//   1000  init               serviceId, serviceType,     serviceId, only when
//                            dllPath, cfgPara            it created a service
//   1001  process            fixedSizeInfo, inPara;      outPara
//                            then inputCount input and
//                            outputCount output tensor
//                            regions
//   1002  de-init            serviceId                   none
//   1003  register listener  serviceId, serviceType,     serviceId, only when
//                            dllPath                     it created a service
//   1004  destroy            serviceId                   none
//
// A command that fails (answer 1) carries instead one region, the failure
// reply, whatever the command: a Context (item "failure") holding only the
// entry kEngineErrorKey, the reason it failed.
//
// Item kinds: serviceId is a uint64 (8 bytes; 0 in a request means "no
// service yet"), fixedSizeInfo is a FixedSizeInfo (16 bytes), serviceType and
// dllPath are raw bytes without terminator, cfgPara, inPara and outPara are
// Context encodings (krel/protocol/dedicated_serializer.h). A tensor
// description string, the value an engine reads from inPara for its tensors,
// is itself an item buffer of tensorNum (uint32) and tensorInfo (tensorNum
// records of 24 or 20 bytes, krel/tensor_util.h).
//
// The engine server reads and writes its regions with lists built from these
// tables (krel/protocol/engine_command_items.h, in the wire library
// krel::protocol), and so do the client request builders, `krel inspect`, the
// fuzzers and the benchmarks.
//
// Header only: constants and constexpr tables, no state, nothing to lock.
// Nothing here owns a descriptor or a mapping.
#ifndef KREL_ENGINE_COMMAND_SCHEMA_H_
#define KREL_ENGINE_COMMAND_SCHEMA_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace krel {

// The name the server's request handler is registered under, and the module
// id it reports.
inline constexpr char kEngineHandlerName[] = "engine_rpc_handle";
inline constexpr int kEngineModuleId = 123;

// Why a command failed. The server answers every failed command (1) with
// one region, the failure reply (kFailureReplyItems): a Context that holds
// only this key, its value the reason as text the server or the engine wrote
// for this command ("invalid minNeighbors [abc], expected an integer from 0
// to 100", "engine library [/x.so]: No such file or directory"), at most
// kEngineErrorMaxBytes bytes (a longer one is cut and ends in "...";
// BoundFailureReason, krel/protocol/engine_command_items.h). A failure with
// no known reason, or whose region could not be made, answers no region. An
// engine's Process may give its own reason under this key in outPara.
inline constexpr char kEngineErrorKey[] = "error";
inline constexpr size_t kEngineErrorMaxBytes = 1024;

// The command codes a client sends with its request regions. Any other code
// is answered with 1 and no reply region.
enum EngineCommand : int {
  kEngineCommandInit = 1000,
  kEngineCommandProcess = 1001,
  kEngineCommandDeinit = 1002,
  kEngineCommandRegisterListener = 1003,
  kEngineCommandDestroy = 1004,
};

// The fixed part of a process request, copied byte for byte in host order:
// the service, then how many input and output tensor regions follow the
// first request region (inputs first).
struct FixedSizeInfo {
  uint64_t serviceId;
  uint32_t inputCount;
  uint32_t outputCount;
};
static_assert(sizeof(FixedSizeInfo) == 16, "FixedSizeInfo is 16 bytes");
static_assert(offsetof(FixedSizeInfo, serviceId) == 0, "serviceId at offset 0");
static_assert(offsetof(FixedSizeInfo, inputCount) == 8, "inputCount at offset 8");
static_assert(offsetof(FixedSizeInfo, outputCount) == 12, "outputCount at offset 12");
static_assert(std::is_trivially_copyable<FixedSizeInfo>::value, "FixedSizeInfo is copied as bytes");

// What an item holds, and so how it is read and written.
enum class CommandItemKind : uint8_t {
  kServiceId,      // uint64, 8 bytes
  kFixedSizeInfo,  // FixedSizeInfo, 16 bytes
  kBytes,          // raw bytes without terminator, any length
  kContext,        // a Context encoding, any length
  kTensorCount,    // uint32, 4 bytes
  kTensorRecords,  // tensorNum records back to back
};

// The length of an item that takes whatever the buffer holds (the reader's
// ANY_ITEM_SIZE).
inline constexpr uint32_t kVariableItemSize = 0xFFFFFFFFu;

struct CommandItem {
  const char* name;  // as it appears in the reader's error texts
  CommandItemKind kind;
  uint32_t size;  // the exact length, or kVariableItemSize
};

// A list of items in buffer order: a view of one of the tables below.
struct CommandItemList {
  const CommandItem* items;
  size_t count;

  constexpr const CommandItem* begin() const { return items; }
  constexpr const CommandItem* end() const { return items + count; }
  constexpr size_t size() const { return count; }
  constexpr const CommandItem& operator[](size_t index) const { return items[index]; }
};

// The items, each defined once.
inline constexpr CommandItem kServiceIdItem = {"serviceId", CommandItemKind::kServiceId, 8};
inline constexpr CommandItem kFixedSizeInfoItem = {"fixedSizeInfo", CommandItemKind::kFixedSizeInfo,
                                                   sizeof(FixedSizeInfo)};
inline constexpr CommandItem kServiceTypeItem = {"serviceType", CommandItemKind::kBytes, kVariableItemSize};
inline constexpr CommandItem kDllPathItem = {"dllPath", CommandItemKind::kBytes, kVariableItemSize};
inline constexpr CommandItem kCfgParaItem = {"cfgPara", CommandItemKind::kContext, kVariableItemSize};
inline constexpr CommandItem kInParaItem = {"inPara", CommandItemKind::kContext, kVariableItemSize};
inline constexpr CommandItem kOutParaItem = {"outPara", CommandItemKind::kContext, kVariableItemSize};
inline constexpr CommandItem kTensorNumItem = {"tensorNum", CommandItemKind::kTensorCount, 4};
inline constexpr CommandItem kTensorInfoItem = {"tensorInfo", CommandItemKind::kTensorRecords, kVariableItemSize};
inline constexpr CommandItem kFailureItem = {"failure", CommandItemKind::kContext, kVariableItemSize};

// The lists.
inline constexpr CommandItem kInitRequestItems[] = {kServiceIdItem, kServiceTypeItem, kDllPathItem, kCfgParaItem};
inline constexpr CommandItem kProcessRequestItems[] = {kFixedSizeInfoItem, kInParaItem};
// De-init and destroy.
inline constexpr CommandItem kServiceIdRequestItems[] = {kServiceIdItem};
inline constexpr CommandItem kRegisterListenerRequestItems[] = {kServiceIdItem, kServiceTypeItem, kDllPathItem};
// The reply of an init or register listener that created a service.
inline constexpr CommandItem kServiceIdReplyItems[] = {kServiceIdItem};
// The reply of a process.
inline constexpr CommandItem kContextReplyItems[] = {kOutParaItem};
// The reply of any command that failed.
inline constexpr CommandItem kFailureReplyItems[] = {kFailureItem};
// A tensor description string.
inline constexpr CommandItem kTensorDescriptionItems[] = {kTensorNumItem, kTensorInfoItem};

template <size_t N>
constexpr CommandItemList ListOf(const CommandItem (&items)[N]) {
  return CommandItemList{items, N};
}

// One command: its code, a short name for people, the items of its first
// request region, and those of its reply region (none: count 0).
struct EngineCommandSchema {
  EngineCommand code;
  const char* name;
  CommandItemList request;
  CommandItemList reply;
  bool tensorRegions;  // whether tensor regions follow the first request region
};

inline constexpr EngineCommandSchema kEngineCommands[] = {
    {kEngineCommandInit, "init", ListOf(kInitRequestItems), ListOf(kServiceIdReplyItems), false},
    {kEngineCommandProcess, "process", ListOf(kProcessRequestItems), ListOf(kContextReplyItems), true},
    {kEngineCommandDeinit, "de-init", ListOf(kServiceIdRequestItems), CommandItemList{nullptr, 0}, false},
    {kEngineCommandRegisterListener, "register listener", ListOf(kRegisterListenerRequestItems),
     ListOf(kServiceIdReplyItems), false},
    {kEngineCommandDestroy, "destroy", ListOf(kServiceIdRequestItems), CommandItemList{nullptr, 0}, false},
};

// The schema of `code`, or null for a code the server does not serve.
constexpr const EngineCommandSchema* FindEngineCommand(int code) {
  for (const EngineCommandSchema& command : kEngineCommands) {
    if (command.code == code) return &command;
  }
  return nullptr;
}

}  // namespace krel

#endif  // KREL_ENGINE_COMMAND_SCHEMA_H_
