#include "engine_call_types.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_stats.h"
#include "krel/engine_command_schema.h"
#include "krel/platform/memfd_check.h"

namespace krel {
namespace host {

namespace {

// Up to `length` bytes of `fd` from offset 0; fewer when it is shorter. A
// request the engine server answered 0 has been read by it, so it is a memfd
// (`checked`); any other descriptor is read only once it proves one
// (krel/platform/memfd_check.h): a read of a file on a FUSE mount could hold
// this thread for as long as its server likes.
std::string Prefix(int fd, size_t length, bool checked) {
  struct stat info {};
  if (fd < 0 || (!checked && MemfdProblem(fd, info) != nullptr)) return std::string();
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

Leading ReadLeading(int fd, uint32_t firstLength, bool wantSecond, bool checked) {
  Leading leading;
  const size_t secondAt = 4 + firstLength;
  const std::string bytes =
      Prefix(fd, wantSecond ? secondAt + 4 + kMaxEngineTypeBytes : 4 + sizeof(uint64_t), checked);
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

std::string EngineCallTypes::OnlyType(pid_t pid) {
  MutexLock lock(&mu_);
  auto found = clients_.find(pid);
  return found == clients_.end() || found->second.mixed ? std::string() : found->second.only;
}

void EngineCallTypes::LearnLocked(pid_t pid, uint64_t serviceId, const std::string& type) {
  services_[{pid, serviceId}] = type;
  ClientTypes& client = clients_[pid];
  if (client.only.empty()) {
    client.only = type;
  } else if (client.only != type) {
    client.mixed = true;
  }
}

void EngineCallTypes::RecountLocked(pid_t pid) {
  auto found = clients_.find(pid);
  if (found == clients_.end()) return;
  ClientTypes& client = found->second;
  client.only.clear();
  client.mixed = client.unknown;
  for (auto it = services_.lower_bound({pid, 0}); it != services_.end() && it->first.first == pid; ++it) {
    if (client.only.empty()) {
      client.only = it->second;
    } else if (client.only != it->second) {
      client.mixed = true;
    }
  }
  if (client.only.empty() && !client.unknown) clients_.erase(found);
}

std::string EngineCallTypes::TypeOf(pid_t pid, const rpc::RpcRecord& record, const std::vector<UniqueFd>& inputs,
                                    int code, const std::vector<rpc::RpcHandle>& replies) {
  if (record.kind != rpc::kRpcCall || record.name != kEngineHandlerName || inputs.empty()) return std::string();
  const int first = inputs[0].get();
  const bool answered = code == 0;
  switch (record.code) {
    case kEngineCommandInit:
    case kEngineCommandRegisterListener: {
      const Leading request = ReadLeading(first, sizeof(uint64_t), true, answered);
      if (!request.ok) return std::string();
      if (request.serviceId != 0) return Known(pid, request.serviceId);
      // A new service: its id is in the reply.
      if (answered) {
        const Leading reply =
            replies.size() == 1 ? ReadLeading(replies[0].fd, sizeof(uint64_t), false, false) : Leading{};
        MutexLock lock(&mu_);
        if (reply.ok && reply.serviceId != 0 && !request.second.empty()) {
          LearnLocked(pid, reply.serviceId, request.second);
        } else {
          // A service of a type this cannot tell: the client's calls are
          // read from now on.
          ClientTypes& client = clients_[pid];
          client.unknown = true;
          client.mixed = true;
        }
      }
      return request.second;
    }
    case kEngineCommandProcess: {
      // A process answered 0 was a call of one of the client's services:
      // while they are all of one type, that is its type, and nothing needs
      // reading.
      if (answered) {
        std::string only = OnlyType(pid);
        if (!only.empty()) return only;
      }
      const Leading request = ReadLeading(first, sizeof(FixedSizeInfo), false, answered);
      return request.ok ? Known(pid, request.serviceId) : std::string();
    }
    case kEngineCommandDeinit:
    case kEngineCommandDestroy: {
      const Leading request = ReadLeading(first, sizeof(uint64_t), false, answered);
      if (!request.ok) return std::string();
      MutexLock lock(&mu_);
      auto found = services_.find({pid, request.serviceId});
      if (found == services_.end()) return std::string();
      std::string type = found->second;
      if (record.code == kEngineCommandDestroy && answered) {
        services_.erase(found);
        RecountLocked(pid);
      }
      return type;
    }
    default:
      return std::string();
  }
}

void EngineCallTypes::Forget(pid_t pid) {
  MutexLock lock(&mu_);
  services_.erase(services_.lower_bound({pid, 0}), services_.upper_bound({pid, UINT64_MAX}));
  clients_.erase(pid);
}

}  // namespace host
}  // namespace krel
