#include "worker_main.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "handler_invocation.h"
#include "handler_loader.h"
#include "host_log.h"
#include "host_options.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_socket.h"
#include "worker_pool.h"

namespace krel {
namespace host {

namespace {

// What the worker's command line says: whom it serves, and the host's
// options it was given.
struct WorkerArguments {
  pid_t clientPid = 0;
  pid_t hostPid = 0;
  bool probe = false;
  HostOptions options;
};

bool ParseWorkerArguments(int argc, char** argv, WorkerArguments* out) {
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], kWorkerOptionsMark) != 0; ++i) {
    const std::string flag = argv[i];
    if (flag == "--probe") {
      out->probe = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const long long number = std::atoll(argv[++i]);
    if (flag == "--client-pid") {
      out->clientPid = static_cast<pid_t>(number);
    } else if (flag == "--host-pid") {
      out->hostPid = static_cast<pid_t>(number);
    } else {
      return false;
    }
  }
  if (i >= argc) return false;
  StatusOr<HostOptions> options = ParseHostArguments(argc, argv, i + 1);
  if (!options.ok()) return false;
  out->options = std::move(options).value();
  return out->clientPid > 0 && out->hostPid > 0;
}

// Sends one record with `handles`; 0 or -errno. Blocks while the channel is
// full (the host reads it at all times) for at most `timeoutMs`.
int SendRecord(uint16_t kind, uint64_t callId, int32_t code, const std::string& name,
               const std::vector<rpc::RpcHandle>& handles, int timeoutMs) {
  rpc::RpcRecord record;
  record.kind = kind;
  record.callId = callId;
  record.code = code;
  record.name = name;
  std::vector<int> fds;
  for (const rpc::RpcHandle& handle : handles) {
    record.sizes.push_back(static_cast<uint32_t>(handle.size));
    fds.push_back(handle.fd);
  }
  std::vector<uint8_t> bytes;
  if (!rpc::EncodeRpcRecord(record, &bytes).ok()) return -EINVAL;
  return rpc::SendRpcMessage(kWorkerChannelFd, bytes.data(), bytes.size(), fds.data(), fds.size(), timeoutMs);
}

// The listeners whose client connection the host has found gone.
class GoneListeners {
 public:
  void Add(uint64_t id) KREL_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    gone_.insert(id);
  }
  bool Has(uint64_t id) const KREL_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return gone_.count(id) != 0;
  }

 private:
  mutable Mutex mu_;
  std::set<uint64_t> gone_ KREL_GUARDED_BY(mu_);
};

// The listener a handler receives: its events go to the host as EVENT
// records that carry the id of the SET_LISTENER call, which tells the host
// the client connection they are for. 0 means handed to the host; once the
// host has said that the connection is gone, every later event fails.
class ChannelListener : public rpc::IRPCListener {
 public:
  ChannelListener(uint64_t id, std::string name, const GoneListeners* gone)
      : id_(id), name_(std::move(name)), gone_(gone) {}
  int OnEvent(int code, const std::vector<rpc::RpcHandle>& handles) override {
    if (gone_->Has(id_)) return 1;
    return SendRecord(rpc::kRpcEvent, id_, code, name_, handles, 10000) == 0 ? 0 : 1;
  }

 private:
  const uint64_t id_;
  const std::string name_;
  const GoneListeners* const gone_;  // lives as long as the process
};

// Never destroyed: an engine's thread may send an event while the process exits.
GoneListeners& Gone() {
  static GoneListeners* const gone = new GoneListeners();
  return *gone;
}

// A call of the worker: answered to the host on the channel, its reply
// handles destroyed once sent.
class WorkerRun : public RequestRunner {
 public:
  explicit WorkerRun(pid_t client) : client_(client) {}

 private:
  std::shared_ptr<rpc::IRPCListener> Listener(const rpc::RpcRecord& record) override {
    return std::make_shared<ChannelListener>(record.callId, record.name, &Gone());
  }

  void Finish(Request& request, int32_t code, const std::vector<rpc::RpcHandle>& replies,
              std::function<void()> release) override {
    const rpc::RpcRecord& record = request.record;
    request.fds.clear();
    if (record.kind != rpc::kRpcCall) {
      SendRecord(rpc::kRpcListenerReply, record.callId, code, record.name, {}, -1);
      return;
    }
    int sent = SendRecord(rpc::kRpcReply, record.callId, code, record.name, replies, -1);
    // Handles that cannot travel turn the answer into kRpcMalformed, as in
    // the host.
    if (sent != 0 && !replies.empty()) {
      sent = SendRecord(rpc::kRpcReply, record.callId, rpc::kRpcMalformed, record.name, {}, -1);
    }
    if (sent != 0) {
      HOST_LOGE("answer of [%s] for client %d not sent to the host", record.name.c_str(), client_);
    }
    release();
  }

  const pid_t client_;
};

void LimitResource(int resource, long long soft, long long hard) {
  if (soft <= 0) return;
  rlimit limit{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
  setrlimit(resource, &limit);
}

}  // namespace

bool IsWorkerInvocation(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], kWorkerModeFlag) == 0; }

int RunWorker(int argc, char** argv) {
  WorkerArguments args;
  if (!ParseWorkerArguments(argc, argv, &args)) return 2;
  // Never outlive the host: the death signal, then the check that the host
  // had not already gone before it was set.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != args.hostPid) return 1;
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const IsolationOptions& limits = args.options.isolation;
  LimitResource(RLIMIT_AS, limits.rlimitAs, limits.rlimitAs);
  // SIGXCPU at the soft limit, SIGKILL a second later.
  LimitResource(RLIMIT_CPU, limits.rlimitCpu, limits.rlimitCpu + 1);

  StatusOr<std::vector<NamedHandler>> loaded = LoadHandlers(args.options.libraries);
  if (args.probe) {
    std::string text;
    if (loaded.ok()) {
      text = "ok ";
      for (size_t i = 0; i < loaded->size(); ++i) text += (i == 0 ? "" : ",") + (*loaded)[i].name;
    } else {
      text = "error " + loaded.status().message();
    }
    const ssize_t sent = send(kWorkerChannelFd, text.data(), text.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(text.size()) && loaded.ok() ? 0 : 1;
  }
  if (!loaded.ok()) {
    HOST_LOGE("worker for client %d: %s", args.clientPid, loaded.status().message().c_str());
    return 1;
  }
  std::vector<NamedHandler> handlers = std::move(loaded).value();
  std::map<std::string, rpc::IRpcRequestHandler*> index;
  for (NamedHandler& entry : handlers) index[entry.name] = entry.handler.get();

  {
    WorkerPool pool(args.options.workers);
    std::vector<uint8_t> buffer(rpc::kRpcMaxRecordSize);
    for (;;) {
      rpc::RpcMessage message;
      const int got = rpc::ReceiveRpcMessage(kWorkerChannelFd, buffer.data(), buffer.size(), &message);
      if (got == -EAGAIN) {
        pollfd readable{kWorkerChannelFd, POLLIN, 0};
        poll(&readable, 1, -1);
        continue;
      }
      if (got <= 0) break;  // the host ended the channel, or is gone
      auto call = std::make_shared<Request>();
      // The host forwards only records it has checked; anything else here is
      // a fault of the host's and is dropped.
      if (!rpc::ParseRpcRecord(buffer.data(), message.length, &call->record).ok() ||
          message.fds.size() != call->record.sizes.size() ||
          (call->record.kind != rpc::kRpcCall && call->record.kind != rpc::kRpcSetListener &&
           call->record.kind != rpc::kRpcListenerReply)) {
        HOST_LOGE("worker for client %d: unusable record from the host", args.clientPid);
        continue;
      }
      call->fds = std::move(message.fds);
      if (call->record.kind == rpc::kRpcListenerReply) {
        Gone().Add(call->record.callId);
        continue;
      }
      auto found = index.find(call->record.name);
      if (found == index.end()) {
        SendRecord(call->record.kind == rpc::kRpcCall ? rpc::kRpcReply : rpc::kRpcListenerReply, call->record.callId,
                   rpc::kRpcNoHandler, call->record.name, {}, -1);
        continue;
      }
      rpc::IRpcRequestHandler* handler = found->second;
      const pid_t client = args.clientPid;
      pool.Submit([client, handler, call] { WorkerRun(client).Run(handler, client, *call); });
    }
  }  // the pool finishes what was read
  DeliverClientDeath(handlers, args.clientPid);
  handlers.clear();
  return 0;
}

}  // namespace host
}  // namespace krel
