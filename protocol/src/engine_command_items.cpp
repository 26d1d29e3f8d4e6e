// The item lists of the engine server's commands, from the command schema.
#include "krel/protocol/engine_command_items.h"

namespace krel {

namespace {

// Builds the item lists that the item buffer writer and reader walk, one pair of builders for each
// request, reply and tensor description. Each builder takes names and fixed sizes from the shared
// schema by position, so both ends agree on order, while the static_asserts stop the build if a
// position changes kind. The lists hold pointers to the caller's values, setters and sources, not
// copies, so these must outlive the serialize or deserialize call. Item names appear in error
// texts and are never written to the buffer, which leaves order and length as the only guide for a
// reader.
constexpr bool IsFixed(const CommandItem& item) { return item.size != kVariableItemSize; }

constexpr bool Is(const CommandItem& item, CommandItemKind kind, bool fixed) {
  return item.kind == kind && IsFixed(item) == fixed;
}

// The lists below name the schema's items by position; these keep each
// position's kind what the function's parameters take.
static_assert(ListOf(kInitRequestItems).size() == 4 && Is(kInitRequestItems[0], CommandItemKind::kServiceId, true) &&
                  Is(kInitRequestItems[1], CommandItemKind::kBytes, false) &&
                  Is(kInitRequestItems[2], CommandItemKind::kBytes, false) &&
                  Is(kInitRequestItems[3], CommandItemKind::kContext, false),
              "init request: serviceId, serviceType, dllPath, cfgPara");
// The struct travels as raw bytes, so the schema size must equal sizeof(FixedSizeInfo) or the copy
// would not match the object behind the pointer.
static_assert(ListOf(kProcessRequestItems).size() == 2 &&
                  Is(kProcessRequestItems[0], CommandItemKind::kFixedSizeInfo, true) &&
                  kProcessRequestItems[0].size == sizeof(FixedSizeInfo) &&
                  Is(kProcessRequestItems[1], CommandItemKind::kContext, false),
              "process request: fixedSizeInfo, inPara");
static_assert(ListOf(kServiceIdRequestItems).size() == 1 &&
                  Is(kServiceIdRequestItems[0], CommandItemKind::kServiceId, true),
              "de-init and destroy request: serviceId");
static_assert(ListOf(kRegisterListenerRequestItems).size() == 3 &&
                  Is(kRegisterListenerRequestItems[0], CommandItemKind::kServiceId, true) &&
                  Is(kRegisterListenerRequestItems[1], CommandItemKind::kBytes, false) &&
                  Is(kRegisterListenerRequestItems[2], CommandItemKind::kBytes, false),
              "register listener request: serviceId, serviceType, dllPath");
static_assert(ListOf(kServiceIdReplyItems).size() == 1 &&
                  Is(kServiceIdReplyItems[0], CommandItemKind::kServiceId, true),
              "creation reply: serviceId");
static_assert(ListOf(kContextReplyItems).size() == 1 && Is(kContextReplyItems[0], CommandItemKind::kContext, false),
              "process reply: outPara");
static_assert(ListOf(kFailureReplyItems).size() == 1 && Is(kFailureReplyItems[0], CommandItemKind::kContext, false),
              "failure reply: a Context");
// BoundFailureReason subtracts 3 from this limit, so a smaller value would wrap the unsigned
// length.
static_assert(kEngineErrorMaxBytes > 3, "a cut reason ends in three dots");
static_assert(ListOf(kTensorDescriptionItems).size() == 2 &&
                  Is(kTensorDescriptionItems[0], CommandItemKind::kTensorCount, true) &&
                  kTensorDescriptionItems[0].size == sizeof(uint32_t) &&
                  Is(kTensorDescriptionItems[1], CommandItemKind::kTensorRecords, false),
              "tensor description: tensorNum, tensorInfo");
// The list checks ask only that a serviceId be fixed; its width is pinned here because ids are
// copied through uint64_t pointers.
static_assert(kServiceIdItem.size == sizeof(uint64_t), "serviceId is a uint64");

}  // namespace

// The reader refuses a stored length other than item.size, then copies that many bytes, so
// destination must have room for them.
DeserializeItem ReadFixedItem(const CommandItem& item, void* destination) {
  return DeserializeItem{item.name, item.size, destination, nullptr};
}

// ANY_ITEM_SIZE turns off the length comparison, leaving the setter to judge the length it is
// given; a non-zero result from it ends the read.
DeserializeItem ReadVariableItem(const CommandItem& item, const ItemSetter* setter) {
  return DeserializeItem{item.name, ANY_ITEM_SIZE, nullptr, setter};
}

// Unlike ReadVariableItem, the length must match before the setter runs. With size 48, a stored
// length of 72 is refused and the setter is not called.
DeserializeItem ReadItemOfSize(const CommandItem& item, uint32_t size, const ItemSetter* setter) {
  return DeserializeItem{item.name, size, nullptr, setter};
}

SerializeItem WriteFixedItem(const CommandItem& item, const void* source) {
  return SerializeItem{item.name, item.size, source, nullptr};
}

// The size is narrowed to 32 bits unchecked, so callers must bound the string first, as the
// request builders do with FitsItem. No terminator is written: a 10-byte string takes 4 + 10 = 14
// bytes, an empty one just its length field.
SerializeItem WriteBytesItem(const CommandItem& item, const std::string& bytes) {
  return SerializeItem{item.name, static_cast<uint32_t>(bytes.size()), bytes.data(), nullptr};
}

// The size is settled before the source runs, because the buffer is allocated from it; the source
// must fill exactly that many bytes.
SerializeItem WriteVariableItem(const CommandItem& item, uint32_t size, const ItemSource* source) {
  return SerializeItem{item.name, size, nullptr, source};
}

std::vector<DeserializeItem> InitRequestReadItems(uint64_t* serviceId, const ItemSetter* serviceType,
                                                  const ItemSetter* dllPath, const ItemSetter* cfgPara) {
  return {
      ReadFixedItem(kInitRequestItems[0], serviceId),
      ReadVariableItem(kInitRequestItems[1], serviceType),
      ReadVariableItem(kInitRequestItems[2], dllPath),
      ReadVariableItem(kInitRequestItems[3], cfgPara),
  };
}

std::vector<DeserializeItem> ProcessRequestReadItems(FixedSizeInfo* fixedSizeInfo, const ItemSetter* inPara) {
  return {
      ReadFixedItem(kProcessRequestItems[0], fixedSizeInfo),
      ReadVariableItem(kProcessRequestItems[1], inPara),
  };
}

std::vector<DeserializeItem> ServiceIdRequestReadItems(uint64_t* serviceId) {
  return {ReadFixedItem(kServiceIdRequestItems[0], serviceId)};
}

std::vector<DeserializeItem> RegisterListenerRequestReadItems(uint64_t* serviceId, const ItemSetter* serviceType,
                                                              const ItemSetter* dllPath) {
  return {
      ReadFixedItem(kRegisterListenerRequestItems[0], serviceId),
      ReadVariableItem(kRegisterListenerRequestItems[1], serviceType),
      ReadVariableItem(kRegisterListenerRequestItems[2], dllPath),
  };
}

std::vector<SerializeItem> InitRequestWriteItems(const uint64_t* serviceId, const std::string& serviceType,
                                                 const std::string& dllPath, uint32_t cfgParaSize,
                                                 const ItemSource* cfgPara) {
  return {
      WriteFixedItem(kInitRequestItems[0], serviceId),
      WriteBytesItem(kInitRequestItems[1], serviceType),
      WriteBytesItem(kInitRequestItems[2], dllPath),
      WriteVariableItem(kInitRequestItems[3], cfgParaSize, cfgPara),
  };
}

std::vector<SerializeItem> ProcessRequestWriteItems(const FixedSizeInfo* fixedSizeInfo, uint32_t inParaSize,
                                                    const ItemSource* inPara) {
  return {
      WriteFixedItem(kProcessRequestItems[0], fixedSizeInfo),
      WriteVariableItem(kProcessRequestItems[1], inParaSize, inPara),
  };
}

// With an 8-byte id the whole buffer is 4 (length) + 8 + 4 (tail) = 16 bytes.
std::vector<SerializeItem> ServiceIdRequestWriteItems(const uint64_t* serviceId) {
  return {WriteFixedItem(kServiceIdRequestItems[0], serviceId)};
}

std::vector<SerializeItem> RegisterListenerRequestWriteItems(const uint64_t* serviceId, const std::string& serviceType,
                                                             const std::string& dllPath) {
  return {
      WriteFixedItem(kRegisterListenerRequestItems[0], serviceId),
      WriteBytesItem(kRegisterListenerRequestItems[1], serviceType),
      WriteBytesItem(kRegisterListenerRequestItems[2], dllPath),
  };
}

std::vector<SerializeItem> ServiceIdReplyWriteItems(const uint64_t* serviceId) {
  return {WriteFixedItem(kServiceIdReplyItems[0], serviceId)};
}

std::vector<DeserializeItem> ServiceIdReplyReadItems(uint64_t* serviceId) {
  return {ReadFixedItem(kServiceIdReplyItems[0], serviceId)};
}

std::vector<SerializeItem> ContextReplyWriteItems(uint32_t outParaSize, const ItemSource* outPara) {
  return {WriteVariableItem(kContextReplyItems[0], outParaSize, outPara)};
}

// The setter runs before the tail is checked, so its target may already be changed when the read
// as a whole fails.
std::vector<DeserializeItem> ContextReplyReadItems(const ItemSetter* outPara) {
  return {ReadVariableItem(kContextReplyItems[0], outPara)};
}

std::vector<SerializeItem> FailureReplyWriteItems(uint32_t failureSize, const ItemSource* failure) {
  return {WriteVariableItem(kFailureReplyItems[0], failureSize, failure)};
}

// Has the same shape as the process reply, so the bytes do not tell them apart; the caller must
// know from the command's result which one to read.
std::vector<DeserializeItem> FailureReplyReadItems(const ItemSetter* failure) {
  return {ReadVariableItem(kFailureReplyItems[0], failure)};
}

// Limits the reason to kEngineErrorMaxBytes bytes, dots included, without splitting a UTF-8
// character. A reason exactly at the limit is returned whole.
std::string BoundFailureReason(const std::string& reason) {
  if (reason.size() <= kEngineErrorMaxBytes) return reason;
  size_t kept = kEngineErrorMaxBytes - 3;
  // Back over the continuation bytes (10xxxxxx) of a character the cut would
  // split, and its lead byte.
  size_t start = kept;
  while (start > 0 && (static_cast<unsigned char>(reason[start]) & 0xC0) == 0x80) --start;
  // If a three-byte character fills bytes 9 to 11 and kept is 10, start steps back to 9 and the
  // result is 9 + 3 = 12 bytes. When byte kept begins a character, start never moves and nothing
  // more is dropped.
  if (start < kept) kept = start;
  return reason.substr(0, kept) + "...";
}

// recordBytes is needed before tensorNum has been read, and the list does not compare the two.
std::vector<DeserializeItem> TensorDescriptionReadItems(uint32_t* tensorNum, uint32_t recordBytes,
                                                        const ItemSetter* records) {
  return {
      ReadFixedItem(kTensorDescriptionItems[0], tensorNum),
      ReadItemOfSize(kTensorDescriptionItems[1], recordBytes, records),
  };
}

// The writer prefers records and calls recordsSource only when records is null. An empty vector
// may have a null data pointer, so its caller passes a source that writes nothing; with both null,
// serializing fails.
std::vector<SerializeItem> TensorDescriptionWriteItems(const uint32_t* tensorNum, uint32_t recordBytes,
                                                       const void* records, const ItemSource* recordsSource) {
  return {
      WriteFixedItem(kTensorDescriptionItems[0], tensorNum),
      SerializeItem{kTensorDescriptionItems[1].name, recordBytes, records, recordsSource},
  };
}

}  // namespace krel
