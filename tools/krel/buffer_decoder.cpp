/*
 * Turns the raw bytes of an item buffer into indented text, with InspectBuffer choosing one of
 * three readers by layout name. The automatic reader walks the length fields itself, guesses what
 * each item is from its size and content, and then has SerializeUtil read the same bytes, so the
 * error reported is the reader's own. A named layout hands the schema's item list to that reader
 * and prints what landed in the slots, while a bare Context goes straight to DedicatedSerializer.
 * All three write to `out` as they go and leave a failure in `error`; no mutable state outlives a
 * call.
 */
#include "buffer_decoder.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <sstream>

#include "krel/buffer/image_buffer.h"
#include "krel/buffer/neural_network_buffer.h"
#include "krel/context.h"
#include "krel/engine_command_schema.h"
#include "krel/protocol/dedicated_serializer.h"
#include "krel/protocol/engine_command_items.h"
#include "krel/protocol/serialize_util.h"
#include "krel/tensor_util.h"

namespace krel {
namespace cli {

namespace {

// Bounds only the last-resort dump in PrintValue; the dumps of 8-byte and FixedSizeInfo items pass
// their own size as the limit and so appear in full.
constexpr size_t kHexPreviewBytes = 64;
// Nested descriptions inside Context values are decoded this deep at most.
constexpr int kMaxNesting = 2;

// An item starts wherever the lengths before it add up to, so `at` may be unaligned; memcpy copes
// with that where a pointer cast would be undefined behaviour. The caller must have checked that 4
// bytes are there. The value is read in the machine's own byte order.
uint32_t ReadU32(const char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

uint64_t ReadU64(const char* at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// Needs sizeof(FixedSizeInfo) readable bytes; PrintValue calls it only for an item of exactly that
// size.
FixedSizeInfo ReadFixedSizeInfo(const char* at) {
  FixedSizeInfo info;
  std::memcpy(&info, at, sizeof(info));
  return info;
}

void PrintFixedSizeInfo(const FixedSizeInfo& info, std::ostream& out) {
  out << "serviceId " << info.serviceId << ", inputCount " << info.inputCount << ", outputCount " << info.outputCount;
}

// At most `limit` bytes are shown, and the rest is only counted: 70 bytes with a limit of 64 end
// in " ... (6 more)".
std::string Hex(const std::string& bytes, size_t limit) {
  std::ostringstream text;
  size_t shown = bytes.size() < limit ? bytes.size() : limit;
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) text << ' ';
    // setw lasts for one insertion only, so it is set again for every byte, whereas hex and the
    // fill stay on the stream. The cast through unsigned char stops sign extension: a signed char
    // holding E2 would otherwise print as FFFFFFE2.
    text << std::hex << std::uppercase << std::setw(2) << std::setfill('0')
         << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  }
  // Back to decimal first, or the count of hidden bytes would come out in hex.
  if (shown < bytes.size()) text << std::dec << " ... (" << bytes.size() - shown << " more)";
  return text.str();
}

// An empty string passes, which is why PrintValue shows an empty item as text "" and not as an
// empty byte dump.
bool IsPrintable(const std::string& bytes) {
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
}

std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The number comes from the inspected bytes and may match no enumerator, so the fall-through to
// "unknown" is an expected result. Callers print the raw number next to the name.
const char* PixelFormatName(int32_t format) {
  switch (static_cast<PixelFormat>(format)) {
    case PixelFormat::GRAY8:
      return "GRAY8";
    case PixelFormat::RGB888:
      return "RGB888";
    case PixelFormat::BGR888:
      return "BGR888";
    case PixelFormat::RGBA8888:
      return "RGBA8888";
    case PixelFormat::NV12:
      return "NV12";
    case PixelFormat::NV21:
      return "NV21";
  }
  return "unknown";
}

const char* ElementTypeName(int32_t type) {
  switch (static_cast<ElementType>(type)) {
    case ElementType::FLOAT32:
      return "FLOAT32";
    case ElementType::FLOAT16:
      return "FLOAT16";
    case ElementType::INT8:
      return "INT8";
    case ElementType::UINT8:
      return "UINT8";
    case ElementType::INT32:
      return "INT32";
  }
  return "unknown";
}

// A Context read back only counts as one when its encoding is exactly the
// item's bytes; a reader that stops early or ignores trailing bytes would
// otherwise "decode" almost anything that starts with a small count.
bool DecodeExactContext(const std::string& bytes, Context& context) {
  // Four bytes is the entry count, the least a Context can be. The upper bound has to hold before
  // the size is narrowed to unsigned below, where a larger one would wrap.
  if (bytes.size() < 4 || bytes.size() > UINT32_MAX) return false;
  Context decoded;
  if (DedicatedSerializer::ReadContextFromBuffer(bytes.data(), static_cast<unsigned>(bytes.size()), decoded) != 0) {
    return false;
  }
  // Encoding the pairs again must give the same length. Trailing bytes or a repeated key, which
  // the map folds into one entry, make the sizes differ and the guess is dropped.
  if (DedicatedSerializer::GetContextItemSize(decoded) != bytes.size()) return false;
  // `context` is assigned only on success, so a caller's object is untouched when the bytes are
  // refused.
  context = std::move(decoded);
  return true;
}

// Holds the record bytes uninterpreted; whether they are image or neural-network records follows
// later from comparing their length with `count`.
struct Description {
  uint32_t count = 0;
  std::string records;
};

// Reads a description with the item list of the server tensor utility, but
// without the record-size check (the records' kind is found afterwards).
std::string ReadDescription(const std::string& bytes, Description& description) {
  // The item list keeps a pointer to this setter, so it has to live until DeserializeFromBuffer
  // returns. It copies the bytes, which leaves the Description independent of the input buffer.
  const ItemSetter takeRecords = [&description](const char* at, unsigned size) {
    description.records.assign(at, size);
    return 0;
  };
  const std::vector<DeserializeItem> items =
      TensorDescriptionReadItems(&description.count, kVariableItemSize, &takeRecords);
  if (bytes.size() > UINT32_MAX) return "buffer larger than 4 GiB";
  return SerializeUtil::DeserializeFromBuffer(items, bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Writes the records of a description; false when their length fits neither
// record size.
bool PrintDescription(const Description& description, const std::string& indent, std::ostream& out) {
  // Both are 64-bit so that count times the record size cannot wrap: even the largest 32-bit count
  // times a record of a few dozen bytes fits.
  const uint64_t length = description.records.size();
  const uint64_t count = description.count;
  const char* at = description.records.data();
  // With no records both size tests below would match (0 == 0) and the image branch would claim a
  // kind nobody can know, so this case is answered first.
  if (count == 0 && length == 0) {
    out << indent << "tensor description, no records\n";
    return true;
  }
  // For a count above zero at most one of the two sizes can match. With 24-byte image and 20-byte
  // neural-network records, count 5 and 120 bytes is image, while count 6 and 120 bytes is
  // neural-network. A count of 0 with bytes present matches neither and returns false.
  if (length == count * sizeof(ImageBufferSerializeInfo)) {
    out << indent << "image tensor description, " << Plural(count, "record", "records") << "\n";
    for (uint64_t i = 0; i < count; ++i) {
      ImageBufferSerializeInfo r;
      std::memcpy(&r, at + i * sizeof(r), sizeof(r));
      out << indent << "  [" << i << "] " << r.width << "x" << r.height << " " << PixelFormatName(r.format) << " ("
          << r.format << "), stride " << r.stride << ", offset " << r.offset << ", reserved " << r.reserved << "\n";
    }
    return true;
  }
  if (length == count * sizeof(NeuralNetworBufferSerializeInfo)) {
    out << indent << "neural-network tensor description, " << Plural(count, "record", "records") << "\n";
    for (uint64_t i = 0; i < count; ++i) {
      NeuralNetworBufferSerializeInfo r;
      std::memcpy(&r, at + i * sizeof(r), sizeof(r));
      out << indent << "  [" << i << "] " << ElementTypeName(r.elementType) << " (" << r.elementType << ") shape ["
          << r.shape[0] << "," << r.shape[1] << "," << r.shape[2] << "," << r.shape[3] << "]\n";
    }
    return true;
  }
  return false;
}

// A cheap test of the first length field (the count item is 4 bytes long) comes before the full
// read. `description` may be partly filled even when this returns false, so use it only after
// true.
bool LooksLikeDescription(const std::string& bytes, Description& description) {
  // The smallest description is 16 bytes: two length fields, the count, the tail.
  if (bytes.size() < 16 || ReadU32(bytes.data()) != 4) return false;
  if (!ReadDescription(bytes, description).empty()) return false;
  uint64_t length = description.records.size();
  return length == uint64_t{description.count} * sizeof(ImageBufferSerializeInfo) ||
         length == uint64_t{description.count} * sizeof(NeuralNetworBufferSerializeInfo);
}

void PrintValue(const std::string& bytes, const std::string& indent, int depth, std::ostream& out);

void PrintContext(const Context& context, const std::string& indent, int depth, std::ostream& out) {
  out << indent << "Context, " << Plural(context.paramMap.size(), "entry", "entries") << "\n";
  for (const auto& entry : context.paramMap) {
    Description description;
    if (depth < kMaxNesting && LooksLikeDescription(entry.second, description)) {
      out << indent << "  " << QuoteBytes(entry.first) << " = (" << entry.second.size() << " bytes)\n";
      // The result can be ignored: LooksLikeDescription has already checked that the length fits
      // one of the record sizes.
      PrintDescription(description, indent + "      ", out);
    } else {
      out << indent << "  " << QuoteBytes(entry.first) << " = " << QuoteBytes(entry.second) << "\n";
    }
  }
}

// One item's bytes, shown as what they most probably are.
void PrintValue(const std::string& bytes, const std::string& indent, int depth, std::ostream& out) {
  // Size is tested before content, so the order of the branches decides ambiguous items. Eight
  // letters of text, for instance, are shown as a uint64, with the hex beside it to reveal the
  // characters.
  if (bytes.size() == 8) {
    uint64_t value = ReadU64(bytes.data());
    out << indent << "uint64 " << value << " (" << Hex(bytes, 8) << ")\n";
    return;
  }
  if (bytes.size() == sizeof(FixedSizeInfo)) {
    out << indent << sizeof(FixedSizeInfo) << " bytes: " << Hex(bytes, sizeof(FixedSizeInfo)) << "\n";
    out << indent << "as " << kFixedSizeInfoItem.name << ": ";
    PrintFixedSizeInfo(ReadFixedSizeInfo(bytes.data()), out);
    out << "\n";
    return;
  }
  if (bytes.size() == 4) {
    uint32_t value = ReadU32(bytes.data());
    out << indent << "uint32 " << value << (value == 0 ? " (also the encoding of an empty Context)" : "") << "\n";
    return;
  }
  Context context;
  // Stricter guesses go before looser ones: a Context must re-encode to the exact size and a
  // description must satisfy the reader, whereas the text test accepts any run of printable bytes.
  if (DecodeExactContext(bytes, context)) {
    PrintContext(context, indent, depth, out);
    return;
  }
  Description description;
  if (depth < kMaxNesting && LooksLikeDescription(bytes, description)) {
    PrintDescription(description, indent, out);
    return;
  }
  if (IsPrintable(bytes)) {
    out << indent << "text " << QuoteBytes(bytes) << "\n";
    return;
  }
  out << indent << "bytes " << Hex(bytes, kHexPreviewBytes) << "\n";
}

// The item list that the reader uses to report a walk's failure with its own
// text: `count` items of any size, named item0, item1, ...
std::string ReaderErrorFor(const std::string& bytes, size_t count) {
  // The items store the address of `accept`, so it must outlive the read. It takes any bytes,
  // leaving the length fields and the tail as the only things that can fail.
  const std::function<int(const char*, unsigned int)> accept = [](const char*, unsigned int) { return 0; };
  std::vector<DeserializeItem> items;
  for (size_t i = 0; i < count; ++i) items.push_back({"item" + std::to_string(i), ANY_ITEM_SIZE, nullptr, &accept});
  return SerializeUtil::DeserializeFromBuffer(items, bytes.data(), static_cast<unsigned>(bytes.size()));
}

bool InspectAuto(const std::string& bytes, std::ostream& out, std::string& error) {
  if (bytes.size() > UINT32_MAX) {
    error = "buffer larger than 4 GiB";
    return false;
  }
  // Walk the length fields to find the items. The tail is the first 4 bytes
  // that hold the magic number and cannot be a length (nothing of that length
  // fits behind them) or that end the buffer.
  struct Item {
    size_t offset;
    std::string bytes;
  };
  std::vector<Item> items;
  size_t position = 0;
  size_t tailOffset = 0;
  for (;;) {
    // `position` never passes the end, because it only moves to an `end` already checked against
    // the size, so this subtraction cannot wrap. An empty buffer gives 0 and lands in the branch
    // below.
    const size_t remaining = bytes.size() - position;
    if (remaining < 4) {
      error = ReaderErrorFor(bytes, items.size());
      break;
    }
    const uint32_t field = ReadU32(bytes.data() + position);
    // Computed in 64 bits, since a corrupt length near 4 GiB could wrap a 32-bit sum and appear to
    // fit.
    const uint64_t end = uint64_t{position} + 4 + field;
    if (field == TAIL_MAGIC_NUMBER && (remaining == 4 || end + 4 > bytes.size())) {
      tailOffset = position;
      break;
    }
    if (remaining == 4) {
      // Four bytes left that are not the tail: the reader's verdict is the tail's.
      error = ReaderErrorFor(bytes, items.size());
      break;
    }
    if (end > bytes.size()) {
      // One item more than was found, so that the reader gets as far as the item whose length runs
      // past the end and reports that one.
      error = ReaderErrorFor(bytes, items.size() + 1);
      break;
    }
    // Every step moves on by at least the 4 bytes of the length field, so zero-length items cannot
    // stall the loop. For a 16-byte buffer with one 8-byte item, the item's offset is 4,
    // `position` becomes 12 and the tail is found there.
    items.push_back({position + 4, bytes.substr(position + 4, field)});
    position = static_cast<size_t>(end);
  }
  // Relies on `error` being empty on entry, which InspectBuffer sees to; leftover text would be
  // taken for a failed walk.
  if (error.empty()) {
    // The walk and the reader must agree; if they do not, the reader wins.
    error = ReaderErrorFor(bytes, items.size());
  }

  out << "item buffer, " << Plural(bytes.size(), "byte", "bytes") << ", " << Plural(items.size(), "item", "items")
      << (error.empty() ? "" : " before the error") << "\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out << "item " << i << " (offset " << items[i].offset << ", " << Plural(items[i].bytes.size(), "byte", "bytes")
        << ")\n";
    PrintValue(items[i].bytes, "    ", 0, out);
  }
  if (!error.empty()) {
    Context bare;
    // Tried only after a failure, as a hint for someone who passed a Context that was never
    // wrapped in an item buffer.
    if (DecodeExactContext(bytes, bare)) {
      out << "note: the bytes are a bare Context encoding (try --as context)\n";
    }
    return false;
  }
  out << "tail 40 E2 01 00 at offset " << tailOffset << "\n";
  size_t after = bytes.size() - tailOffset - 4;
  if (after != 0) out << Plural(after, "byte", "bytes") << " after the tail (readers ignore them)\n";
  return true;
}

// A fixed layout: the schema's item list that the engine server (or the
// tensor utility) reads the bytes with, names and order included.
CommandItemList LayoutOf(const std::string& layout) {
  if (layout == "init-request") return ListOf(kInitRequestItems);
  if (layout == "listener-request") return ListOf(kRegisterListenerRequestItems);
  if (layout == "process-request") return ListOf(kProcessRequestItems);
  if (layout == "id-request") return ListOf(kServiceIdRequestItems);
  if (layout == "id-reply") return ListOf(kServiceIdReplyItems);
  if (layout == "context-reply") return ListOf(kContextReplyItems);
  if (layout == "failure-reply") return ListOf(kFailureReplyItems);
  if (layout == "description") return ListOf(kTensorDescriptionItems);
  // An unknown name gives an empty list. "auto" and "context" never get here, because
  // InspectBuffer handles them first.
  return CommandItemList{nullptr, 0};
}

bool InspectLayout(const std::string& bytes, const std::string& layout, std::ostream& out, std::string& error) {
  const CommandItemList layoutItems = LayoutOf(layout);
  const size_t count = layoutItems.size();
  // Fixed-size destinations and captured bytes, one slot per item.
  std::vector<uint64_t> integers(count, 0);
  // The item list built below holds addresses of elements in `integers`, `fixed` and `setters`,
  // and the lambdas refer to `captured` and `contexts`. All are sized up front and must not be
  // resized before the read is over.
  std::vector<FixedSizeInfo> fixed(count, FixedSizeInfo{});
  std::vector<std::string> captured(count);
  std::vector<Context> contexts(count);
  std::vector<ItemSetter> setters(count);
  std::vector<DeserializeItem> items;
  for (size_t i = 0; i < count; ++i) {
    const CommandItem& item = layoutItems[i];
    switch (item.kind) {
      case CommandItemKind::kServiceId:
      case CommandItemKind::kTensorCount:
        static_assert(kServiceIdItem.size <= sizeof(uint64_t) && kTensorNumItem.size <= sizeof(uint64_t),
                      "integers fit their slot");
        // The slot starts at zero and may be wider than the item: a 4-byte count fills only the
        // low half on a little-endian machine, and the slot still reads as the right number.
        items.push_back(ReadFixedItem(item, &integers[i]));
        break;
      case CommandItemKind::kFixedSizeInfo:
        items.push_back(ReadFixedItem(item, &fixed[i]));
        break;
      case CommandItemKind::kBytes:
      case CommandItemKind::kTensorRecords:
        setters[i] = [&captured, i](const char* at, unsigned size) {
          captured[i].assign(at, size);
          return 0;
        };
        items.push_back(ReadVariableItem(item, &setters[i]));
        break;
      case CommandItemKind::kContext:
        // Keeps the raw bytes as well as the decoded pairs, so that their sizes can be compared
        // when printing. Returning the decoder's result makes a malformed Context fail the whole
        // read.
        setters[i] = [&captured, &contexts, i](const char* at, unsigned size) {
          captured[i].assign(at, size);
          return DedicatedSerializer::ReadContextFromBuffer(at, size, contexts[i]);
        };
        items.push_back(ReadVariableItem(item, &setters[i]));
        break;
    }
  }
  if (bytes.size() > UINT32_MAX) {
    error = "buffer larger than 4 GiB";
    return false;
  }
  error = SerializeUtil::DeserializeFromBuffer(items, bytes.data(), static_cast<unsigned>(bytes.size()));
  out << layout << ", " << Plural(bytes.size(), "byte", "bytes") << "\n";
  if (!error.empty()) return false;
  for (size_t i = 0; i < count; ++i) {
    const CommandItem& item = layoutItems[i];
    out << item.name << ": ";
    switch (item.kind) {
      case CommandItemKind::kServiceId:
      case CommandItemKind::kTensorCount:
        out << integers[i] << "\n";
        break;
      case CommandItemKind::kFixedSizeInfo:
        PrintFixedSizeInfo(fixed[i], out);
        out << "\n";
        break;
      case CommandItemKind::kBytes:
        out << QuoteBytes(captured[i]) << "\n";
        break;
      case CommandItemKind::kContext:
        out << "\n";
        PrintContext(contexts[i], "    ", 0, out);
        if (DedicatedSerializer::GetContextItemSize(contexts[i]) != captured[i].size()) {
          out << "    note: the item holds " << captured[i].size()
              << " bytes; its pairs encode in fewer (repeated keys or trailing bytes)\n";
        }
        break;
      case CommandItemKind::kTensorRecords: {
        out << Plural(captured[i].size(), "byte", "bytes") << "\n";
        Description description;
        // The count is taken from the slot just before, so a layout must place its tensor count
        // item directly ahead of its records item.
        description.count = static_cast<uint32_t>(integers[i - 1]);
        description.records = captured[i];
        // With tensorNum 2, 48 bytes print as image records and 40 as neural-network records,
        // while 44 fit neither and become the error.
        if (!PrintDescription(description, "    ", out)) {
          error = "tensorInfo holds " + std::to_string(captured[i].size()) + " bytes, not tensorNum (" +
                  std::to_string(description.count) + ") x 24 (image) or x 20 (neural-network) records";
          return false;
        }
        break;
      }
    }
  }
  return true;
}

bool InspectBareContext(const std::string& bytes, std::ostream& out, std::string& error) {
  out << "Context encoding, " << Plural(bytes.size(), "byte", "bytes") << "\n";
  Context context;
  if (bytes.size() > UINT32_MAX ||
      DedicatedSerializer::ReadContextFromBuffer(bytes.data(), static_cast<unsigned>(bytes.size()), context) != 0) {
    // The entries read before the failure are still in `context`, and showing them helps to find
    // where the encoding breaks.
    if (!context.paramMap.empty()) PrintContext(context, "    ", 0, out);
    error = bytes.size() < 4 ? "shorter than the 4-byte count"
                             : "a length field or string runs past the end (after " +
                                   Plural(context.paramMap.size(), "complete entry", "complete entries") + ")";
    return false;
  }
  PrintContext(context, "    ", 0, out);
  if (DedicatedSerializer::GetContextItemSize(context) != bytes.size()) {
    out << "note: the pairs encode in " << DedicatedSerializer::GetContextItemSize(context)
        << " bytes (repeated keys or trailing bytes)\n";
  }
  return true;
}

}  // namespace

// These names must stay in step with LayoutOf plus the two that InspectBuffer handles itself. The
// list is built once, on first use, and initialising a function-local static is thread-safe.
const std::vector<std::string>& InspectLayouts() {
  static const std::vector<std::string> layouts = {"auto",        "init-request", "listener-request", "process-request",
                                                   "id-request",  "id-reply",     "context-reply",    "failure-reply",
                                                   "description", "context"};
  return layouts;
}

bool InspectBuffer(const std::string& bytes, const std::string& layout, std::ostream& out, std::string& error) {
  error.clear();
  if (layout == "auto") return InspectAuto(bytes, out, error);
  if (layout == "context") return InspectBareContext(bytes, out, error);
  return InspectLayout(bytes, layout, out, error);
}

std::string QuoteBytes(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Tested before the printable range, which contains both characters and would let them through
    // unescaped. A quote, the letter a and a newline come out as "\"a\x0A".
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u >= 0x20 && u <= 0x7E) {
      quoted += c;
    } else {
      static const char kDigits[] = "0123456789ABCDEF";
      quoted += "\\x";
      // High half first, then low: E2 gives 'E' and '2'. Indexing by `u`, the unsigned value,
      // keeps the shift from producing a negative index.
      quoted += kDigits[u >> 4];
      quoted += kDigits[u & 0xF];
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace cli
}  // namespace krel
