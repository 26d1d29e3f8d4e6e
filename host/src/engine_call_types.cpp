#include "engine_call_types.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_stats.h"
#include "krel/engine_command_schema.h"

namespace krel {
namespace host {

namespace {

// Up to `length` bytes of the regular file `fd` from offset 0; fewer when it
// is shorter, none when it is not a regular file.
std::string Prefix(int fd, size_t length) {
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
  std::string bytes(length, '\0');
  ssize_t got;
  do {
    got = pread(fd, bytes.data(), length, 0);
  } while (got < 0 && errno == EINTR);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

uint32_t Length(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}

// The leading items of an item buffer (a uint32 length, then its bytes,
// each in turn): the serviceId of its first item (of `firstLength` bytes,
// the id at its start), and the second item, when `wantSecond` and it is
// at most kMaxEngineTypeBytes long.
struct Leading {
  bool ok = false;
  uint64_t serviceId = 0;
  std::string second;
};

Leading ReadLeading(int fd, uint32_t firstLength, bool wantSecond) {
  Leading leading;
  const size_t secondAt = 4 + firstLength;
  const std::string bytes = Prefix(fd, wantSecond ? secondAt + 4 + kMaxEngineTypeBytes : 4 + sizeof(uint64_t));
  if (bytes.size() < 4 + sizeof(uint64_t) || Length(bytes, 0) != firstLength) return leading;
  std::memcpy(&leading.serviceId, bytes.data() + 4, sizeof(uint64_t));
  leading.ok = true;
  if (!wantSecond) return leading;
  if (bytes.size() < secondAt + 4) return Leading{};
  const uint32_t length = Length(bytes, secondAt);
  if (length > kMaxEngineTypeBytes || bytes.size() < secondAt + 4 + length) return Leading{};
  leading.second = bytes.substr(secondAt + 4, length);
  return leading;
}

}  // namespace

std::string EngineCallTypes::Known(pid_t pid, uint64_t serviceId) {
  MutexLock lock(&mu_);
  auto found = services_.find({pid, serviceId});
  return found == services_.end() ? std::string() : found->second;
}

std::string EngineCallTypes::TypeOf(pid_t pid, const rpc::RpcRecord& record, const std::vector<UniqueFd>& inputs,
                                    int code, const std::vector<rpc::RpcHandle>& replies) {
  if (record.kind != rpc::kRpcCall || record.name != kEngineHandlerName || inputs.empty()) return std::string();
  const int first = inputs[0].get();
  switch (record.code) {
    case kEngineCommandInit:
    case kEngineCommandRegisterListener: {
      const Leading request = ReadLeading(first, sizeof(uint64_t), true);
      if (!request.ok) return std::string();
      if (request.serviceId != 0) return Known(pid, request.serviceId);
      // A new service: its id is in the reply.
      if (code == 0 && replies.size() == 1) {
        const Leading reply = ReadLeading(replies[0].fd, sizeof(uint64_t), false);
        if (reply.ok && reply.serviceId != 0 && !request.second.empty()) {
          MutexLock lock(&mu_);
          services_[{pid, reply.serviceId}] = request.second;
        }
      }
      return request.second;
    }
    case kEngineCommandProcess: {
      const Leading request = ReadLeading(first, sizeof(FixedSizeInfo), false);
      return request.ok ? Known(pid, request.serviceId) : std::string();
    }
    case kEngineCommandDeinit:
    case kEngineCommandDestroy: {
      const Leading request = ReadLeading(first, sizeof(uint64_t), false);
      if (!request.ok) return std::string();
      MutexLock lock(&mu_);
      auto found = services_.find({pid, request.serviceId});
      if (found == services_.end()) return std::string();
      std::string type = found->second;
      if (record.code == kEngineCommandDestroy && code == 0) services_.erase(found);
      return type;
    }
    default:
      return std::string();
  }
}

void EngineCallTypes::Forget(pid_t pid) {
  MutexLock lock(&mu_);
  services_.erase(services_.lower_bound({pid, 0}), services_.upper_bound({pid, UINT64_MAX}));
}

}  // namespace host
}  // namespace krel
