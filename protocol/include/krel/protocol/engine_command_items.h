// The item lists of the engine server's commands, built from the command
// schema (krel/engine_command_schema.h) for the item buffer reader and writer
// (serialize_util.h). The server's commands, the client request builders,
// `krel inspect`, the fuzzers and the benchmarks all take their lists from
// here, so a name, a position or a size is written in one place only.
//
// Each function returns the list for one region; the caller supplies the
// destinations, sources and setter or source function objects, which the
// items point at without owning them: they must outlive every use of the
// list. A fixed-size item is read into (or written from) exactly the schema's
// number of bytes; a variable one is read with ANY_ITEM_SIZE through its
// setter, or written with the size the caller states.
//
// Stateless; any number of threads may build lists at once. Nothing here
// touches a descriptor or a mapping.
#ifndef KREL_PROTOCOL_ENGINE_COMMAND_ITEMS_H_
#define KREL_PROTOCOL_ENGINE_COMMAND_ITEMS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "krel/engine_command_schema.h"
#include "krel/protocol/serialize_util.h"

namespace krel {

static_assert(kVariableItemSize == ANY_ITEM_SIZE, "the schema's variable size is the reader's ANY_ITEM_SIZE");

// Receives a variable item's bytes in place (see DeserializeItem).
using ItemSetter = std::function<int(const char*, unsigned int)>;
// Writes a variable item's bytes (see SerializeItem).
using ItemSource = std::function<int(char*, unsigned int)>;

// One item of any list.
DeserializeItem ReadFixedItem(const CommandItem& item, void* destination);
DeserializeItem ReadVariableItem(const CommandItem& item, const ItemSetter* setter);
// A variable item whose length the reader must find exactly `size` (the
// records of a tensor description, whose count the reader knows).
DeserializeItem ReadItemOfSize(const CommandItem& item, uint32_t size, const ItemSetter* setter);
SerializeItem WriteFixedItem(const CommandItem& item, const void* source);
SerializeItem WriteBytesItem(const CommandItem& item, const std::string& bytes);
SerializeItem WriteVariableItem(const CommandItem& item, uint32_t size, const ItemSource* source);

// Requests, as the server reads them.
std::vector<DeserializeItem> InitRequestReadItems(uint64_t* serviceId, const ItemSetter* serviceType,
                                                  const ItemSetter* dllPath, const ItemSetter* cfgPara);
std::vector<DeserializeItem> ProcessRequestReadItems(FixedSizeInfo* fixedSizeInfo, const ItemSetter* inPara);
// De-init and destroy.
std::vector<DeserializeItem> ServiceIdRequestReadItems(uint64_t* serviceId);
std::vector<DeserializeItem> RegisterListenerRequestReadItems(uint64_t* serviceId, const ItemSetter* serviceType,
                                                              const ItemSetter* dllPath);

// Requests, as a client writes them. `cfgParaSize` and `inParaSize` are the
// Context encodings' sizes (DedicatedSerializer::GetContextItemSize).
std::vector<SerializeItem> InitRequestWriteItems(const uint64_t* serviceId, const std::string& serviceType,
                                                 const std::string& dllPath, uint32_t cfgParaSize,
                                                 const ItemSource* cfgPara);
std::vector<SerializeItem> ProcessRequestWriteItems(const FixedSizeInfo* fixedSizeInfo, uint32_t inParaSize,
                                                    const ItemSource* inPara);
std::vector<SerializeItem> ServiceIdRequestWriteItems(const uint64_t* serviceId);
std::vector<SerializeItem> RegisterListenerRequestWriteItems(const uint64_t* serviceId, const std::string& serviceType,
                                                             const std::string& dllPath);

// Replies: written by the server, read by clients.
std::vector<SerializeItem> ServiceIdReplyWriteItems(const uint64_t* serviceId);
std::vector<DeserializeItem> ServiceIdReplyReadItems(uint64_t* serviceId);
std::vector<SerializeItem> ContextReplyWriteItems(uint32_t outParaSize, const ItemSource* outPara);
std::vector<DeserializeItem> ContextReplyReadItems(const ItemSetter* outPara);
// The failure reply of any command; `failureSize` is the size of the Context
// encoding that holds the reason.
std::vector<SerializeItem> FailureReplyWriteItems(uint32_t failureSize, const ItemSource* failure);
std::vector<DeserializeItem> FailureReplyReadItems(const ItemSetter* failure);

// `reason` as a failure reply carries it: unchanged up to
// kEngineErrorMaxBytes bytes; a longer one keeps its first bytes, never half
// of a UTF-8 character, and ends in "...", kEngineErrorMaxBytes in all.
std::string BoundFailureReason(const std::string& reason);

// Tensor description strings. `recordBytes` is the exact length the records
// must have (the tensor utility knows the count it expects), or
// kVariableItemSize to take whatever the description holds. A writer with no
// records passes a null `records` and a `recordsSource` that writes nothing.
std::vector<DeserializeItem> TensorDescriptionReadItems(uint32_t* tensorNum, uint32_t recordBytes,
                                                        const ItemSetter* records);
std::vector<SerializeItem> TensorDescriptionWriteItems(const uint32_t* tensorNum, uint32_t recordBytes,
                                                       const void* records, const ItemSource* recordsSource);

}  // namespace krel

#endif  // KREL_PROTOCOL_ENGINE_COMMAND_ITEMS_H_
