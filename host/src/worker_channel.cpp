#include "worker_channel.h"

#include <cstring>

namespace krel {
namespace host {

namespace {

void Put(std::vector<uint8_t>* out, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Get(const uint8_t* data, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(data[i]) << (8 * i);
  return value;
}

Status Bad(const char* what) { return Status(StatusCode::kInvalidArgument, what); }

}  // namespace

std::vector<uint8_t> EncodeChannelMessage(const ChannelMessage& message) {
  std::vector<uint8_t> record;
  if (message.kind == ChannelKind::kAdmin) rpc::EncodeRpcRecord(message.record, &record).IgnoreError();
  std::vector<uint8_t> out(kChannelHeaderSize + record.size(), 0);
  Put(&out, 0, kChannelMagic, 4);
  Put(&out, 4, static_cast<uint16_t>(message.kind), 2);
  Put(&out, 8, message.serial, 8);
  if (!record.empty()) std::memcpy(out.data() + kChannelHeaderSize, record.data(), record.size());
  return out;
}

Status ParseChannelMessage(const uint8_t* data, size_t length, ChannelMessage* out) {
  if (data == nullptr || length < kChannelHeaderSize) return Bad("shorter than a channel header");
  if (Get(data, 4) != kChannelMagic) return Bad("bad channel magic");
  if (Get(data + 6, 2) != 0) return Bad("bad channel padding");
  const uint64_t kind = Get(data + 4, 2);
  if (kind < static_cast<uint16_t>(ChannelKind::kHandOver) || kind > static_cast<uint16_t>(ChannelKind::kAdmin)) {
    return Bad("bad channel kind");
  }
  out->kind = static_cast<ChannelKind>(kind);
  out->serial = Get(data + 8, 8);
  out->record = rpc::RpcRecord();
  if (out->kind != ChannelKind::kAdmin) {
    return length == kChannelHeaderSize ? Status() : Bad("channel message longer than its kind");
  }
  Status parsed = rpc::ParseRpcRecord(data + kChannelHeaderSize, length - kChannelHeaderSize, &out->record);
  if (!parsed.ok()) return Bad("bad record in a channel message");
  if (out->record.kind != rpc::kRpcCall && out->record.kind != rpc::kRpcSetListener) {
    return Bad("the record in a channel message is not a request");
  }
  return Status();
}

}  // namespace host
}  // namespace krel
