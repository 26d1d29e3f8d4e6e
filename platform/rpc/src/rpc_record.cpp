/*
 * Converts an RpcRecord to and from bytes: a fixed little-endian header, the name, then one 32-bit
 * size per handle. ParseRpcRecord and EncodeRpcRecord share field order and limits, so a layout
 * change must be made in both. The Get helpers check no bounds; the parser tests the length before
 * it calls them.
 */
#include "krel/rpc/rpc_record.h"

namespace krel {
namespace rpc {

namespace {

// Little-endian readers and writers; byte by byte so alignment and host
// byte order never matter.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not
  // fit after << 24.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  // Lowest byte first: 0x01020304 goes out as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void Put64(std::vector<uint8_t>* out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

// Relies on the valid kinds being consecutive from kRpcCall to kRpcEvent.
bool IsKind(uint16_t kind) { return kind >= kRpcCall && kind <= kRpcEvent; }

}  // namespace

namespace {

Status Malformed(const char* why) { return Status(StatusCode::kMalformed, why); }

}  // namespace

Status ParseRpcRecord(const uint8_t* data, size_t length, RpcRecord* out) {
  // The only failure that leaves `out` untouched; the fixed fields read below end at byte 27.
  if (data == nullptr || length < kRpcRecordHeaderSize) return Malformed(kRpcRecordTooShort);
  const uint32_t magic = Get32(data);
  const uint16_t version = Get16(data + 4);
  const uint16_t kind = Get16(data + 6);
  const uint64_t callId = Get64(data + 8);
  const int32_t code = static_cast<int32_t>(Get32(data + 16));
  const size_t nameLength = Get16(data + 20);
  const size_t handleCount = Get16(data + 22);
  const uint32_t flags = Get32(data + 24);

  // Filled in before validation, so after a later failure the caller still has the call id, but
  // must not treat the other fields as checked.
  out->kind = kind;
  out->callId = callId;
  out->code = code;
  out->name.clear();
  out->sizes.clear();
  // The name is taken whenever it can be, so that even a refused record can
  // be answered under the name it was sent to.
  if (nameLength >= 1 && nameLength <= kRpcMaxNameLength && length - kRpcRecordHeaderSize >= nameLength) {
    // The subtraction in the condition cannot wrap, since the length was already found to cover
    // the header.
    out->name.assign(reinterpret_cast<const char*>(data + kRpcRecordHeaderSize), nameLength);
  }

  if (magic != kRpcRecordMagic) return Malformed("bad magic");
  if (version != kRpcRecordVersion) return Malformed("bad version");
  if (!IsKind(kind)) return Malformed("bad kind");
  if (flags != 0) return Malformed("bad flags");
  if (nameLength < 1 || nameLength > kRpcMaxNameLength) return Malformed("bad name length");
  if (handleCount > kRpcMaxHandles) return Malformed("bad handle count");
  // Exact match, so trailing bytes are refused as well as missing ones.
  if (length != RpcRecordSize(nameLength, handleCount)) return Malformed("length does not match the header");

  // From here on every read is inside `length`: it equals the computed size.
  const uint8_t* sizes = data + kRpcRecordHeaderSize + nameLength;
  out->sizes.reserve(handleCount);
  // No padding follows the name: after a 5-byte name the second size starts 9 bytes past the
  // header, hence the bytewise read.
  for (size_t i = 0; i < handleCount; ++i) out->sizes.push_back(Get32(sizes + 4 * i));
  return Status::Ok();
}

Status EncodeRpcRecord(const RpcRecord& record, std::vector<uint8_t>* out) {
  // Cleared before the checks, so a refused record leaves `out` empty.
  out->clear();
  if (!IsKind(record.kind) || record.name.empty() || record.name.size() > kRpcMaxNameLength ||
      record.sizes.size() > kRpcMaxHandles) {
    return Status(StatusCode::kInvalidArgument, "record cannot be encoded: kind " + std::to_string(record.kind) +
                                                    ", name of " + std::to_string(record.name.size()) + " bytes, " +
                                                    std::to_string(record.sizes.size()) + " handles");
  }
  out->reserve(RpcRecordSize(record.name.size(), record.sizes.size()));
  Put32(out, kRpcRecordMagic);
  Put16(out, kRpcRecordVersion);
  Put16(out, record.kind);
  Put64(out, record.callId);
  Put32(out, static_cast<uint32_t>(record.code));
  // The 16-bit casts keep the full value only while both limits checked above stay within 65535.
  Put16(out, static_cast<uint16_t>(record.name.size()));
  Put16(out, static_cast<uint16_t>(record.sizes.size()));
  // The flags field; the parser refuses anything but zero.
  Put32(out, 0);
  out->insert(out->end(), record.name.begin(), record.name.end());
  for (uint32_t size : record.sizes) Put32(out, size);
  return Status::Ok();
}

}  // namespace rpc
}  // namespace krel
