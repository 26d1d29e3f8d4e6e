// The reader lists that the server really builds over request regions and
// tensor descriptions, for the fuzz targets: taken from the command schema
// (krel/protocol/engine_command_items.h), as the server takes them.
// A RequestReader owns the destinations and setter function objects its items
// point at, so it must outlive every use of Items(). One reader per input;
// not shared.
#ifndef KREL_FUZZ_SERIALIZATION_REQUEST_LISTS_H_
#define KREL_FUZZ_SERIALIZATION_REQUEST_LISTS_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "krel/context.h"
#include "krel/engine_command_schema.h"
#include "krel/protocol/dedicated_serializer.h"
#include "krel/protocol/engine_command_items.h"
#include "krel/protocol/serialize_util.h"

namespace krel {
namespace fuzz {

// The low three bits of an input's first byte pick the list; for the tensor
// descriptions the high five bits are the number of tensors (0 to 31).
enum class ListKind : uint8_t {
  kInit = 0,           // serviceId 8, serviceType, dllPath, cfgPara -> Context
  kProcess = 1,        // fixedSizeInfo 16, inPara -> Context
  kServiceId = 2,      // de-init and destroy: serviceId 8
  kListener = 3,       // serviceId 8, serviceType, dllPath
  kImageTensors = 4,   // tensorNum 4, tensorInfo tensors x 24
  kNeuralTensors = 5,  // tensorNum 4, tensorInfo tensors x 20
  kExample = 6,        // serviceId 8, serviceType (the two-item reference list)
  kReply = 7,          // outPara -> Context (a reply region read back)
};

inline ListKind KindOf(uint8_t selector) { return static_cast<ListKind>(selector & 7u); }
inline uint32_t TensorsOf(uint8_t selector) { return selector >> 3; }

class RequestReader {
 public:
  RequestReader(ListKind kind, uint32_t tensors) : kind_(kind), tensors_(tensors) {}
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  std::vector<DeserializeItem> Items() {
    switch (kind_) {
      case ListKind::kInit:
        return InitRequestReadItems(&serviceId_, &readType_, &readPath_, &readContext_);
      case ListKind::kProcess:
        return ProcessRequestReadItems(&fixedSizeInfo_, &readContext_);
      case ListKind::kServiceId:
        return ServiceIdRequestReadItems(&serviceId_);
      case ListKind::kListener:
        return RegisterListenerRequestReadItems(&serviceId_, &readType_, &readPath_);
      case ListKind::kImageTensors:
      case ListKind::kNeuralTensors:
        // The item size is computed in 32 bits, as the tensor utility does.
        return TensorDescriptionReadItems(&tensorNum_, tensors_ * RecordSize(), &readTensorInfo_);
      case ListKind::kExample:
        // The reference list: the first two items of a register listener
        // request.
        return {ReadFixedItem(kServiceIdItem, &serviceId_), ReadVariableItem(kServiceTypeItem, &readType_)};
      case ListKind::kReply:
        return ContextReplyReadItems(&readContext_);
    }
    return {};
  }

  // Whether a successful read can be written back byte for byte: true for the
  // lists without a Context (a Context may hold duplicates or unsorted keys).
  bool RoundTrips() const {
    return kind_ == ListKind::kServiceId || kind_ == ListKind::kListener || kind_ == ListKind::kExample;
  }

  // The items read, written again as the writer would.
  std::vector<SerializeItem> WriteItems() const {
    switch (kind_) {
      case ListKind::kServiceId:
        return ServiceIdRequestWriteItems(&serviceId_);
      case ListKind::kListener:
        return RegisterListenerRequestWriteItems(&serviceId_, serviceType_, dllPath_);
      default:
        return {WriteFixedItem(kServiceIdItem, &serviceId_), WriteBytesItem(kServiceTypeItem, serviceType_)};
    }
  }

 private:
  uint32_t RecordSize() const { return kind_ == ListKind::kImageTensors ? 24u : 20u; }

  const ListKind kind_;
  const uint32_t tensors_;
  uint64_t serviceId_ = 0;
  FixedSizeInfo fixedSizeInfo_ = {};
  uint32_t tensorNum_ = 0;
  std::string serviceType_;
  std::string dllPath_;
  Context context_;
  volatile unsigned recordSum_ = 0;

  ItemSetter readType_ = [this](const char* source, unsigned int size) {
    serviceType_.assign(source, size);
    return 0;
  };
  ItemSetter readPath_ = [this](const char* source, unsigned int size) {
    dllPath_.assign(source, size);
    return 0;
  };
  ItemSetter readContext_ = [this](const char* source, unsigned int size) {
    return DedicatedSerializer::ReadContextFromBuffer(source, size, context_);
  };
  // Like the tensor utility's receiving function: it trusts the reader's size
  // check, compares the count with the tensors, and walks count records
  // without looking at `size`; any byte it touches past the item is a bug.
  ItemSetter readTensorInfo_ = [this](const char* source, unsigned int size) {
    if (size != tensors_ * RecordSize()) std::abort();  // the reader let a wrong length through
    if (tensorNum_ != tensors_) return -1;
    unsigned sum = 0;
    for (uint32_t i = 0; i < tensorNum_; ++i) {
      for (uint32_t b = 0; b < RecordSize(); ++b) sum += static_cast<unsigned char>(source[i * RecordSize() + b]);
    }
    recordSum_ = sum;
    return 0;
  };
};

// Whether `text` is one of the reader's error texts.
inline bool IsReaderText(const std::string& text) {
  static const char* const kWhole[] = {
      "null buffer", "invalid bufferSize, too small to hold overhead", "DeserializeFromBuffer::memcpy_s failed",
      "tail check:sizeSum is larger than bufferSize line90", "tail magic number error"};
  static const char* const kNamed[] = {":sizeSum is larger than bufferSize line63", ":item size not match",
                                       ":sizeSum is larger than bufferSize line72",
                                       ":deserialze has no data destination", ":setDestFunc failed"};
  for (const char* whole : kWhole) {
    if (text == whole) return true;
  }
  for (const char* suffix : kNamed) {
    const size_t length = std::strlen(suffix);
    if (text.size() > length && text.compare(text.size() - length, length, suffix) == 0) return true;
  }
  return false;
}

}  // namespace fuzz
}  // namespace krel

#endif  // KREL_FUZZ_SERIALIZATION_REQUEST_LISTS_H_
