// EngineCallTypes: which engine type (the service type a client named when it
// created the service) a call of the engine server's handler
// ("engine_rpc_handle") concerns, so that its figures can carry it. The
// dispatcher asks once per answered call, in the process that ran it (the
// host with --isolate=none, the client's worker otherwise).
//
// It reads what it needs from the call's regions itself, never more than a
// bounded prefix: the serviceId and serviceType of an init or register
// listener (and the new serviceId of its reply), the serviceId of a process
// (in its fixedSizeInfo), de-init or destroy. It keeps the type of every
// service a client process created, until the service is destroyed or the
// process's death notice has run. A call whose service it does not know (or
// whose regions do not say: not a memfd, too short, a type longer than
// kMaxEngineTypeBytes) concerns no type: "". A process call answered 0 of a
// client whose known services are all of one type (most clients: one service,
// or several of one engine) is of that type without a read: it was a call of
// one of them. A region is read only once it proves a memfd, or when the
// engine server has read it (the call was answered 0). The wire library's item
// reader wants a whole buffer up to its tail, and a process request may be
// megabytes of parameters, hence the few lines that read the leading items
// here.
//
// Threading: TypeOf and Forget may be called from any thread at once; one
// mutex guards the services. Descriptors: borrows the call's and the reply's
// descriptors for the duration of TypeOf, reads them with pread and keeps
// none.
#ifndef KREL_HOST_SRC_ENGINE_CALL_TYPES_H_
#define KREL_HOST_SRC_ENGINE_CALL_TYPES_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handle.h"
#include "krel/rpc/rpc_record.h"

namespace krel {
namespace host {

class EngineCallTypes {
 public:
  // The type of the call `record` of client `pid` with its request
  // descriptors `inputs`, answered `code` with `replies`; "" for calls of
  // other handlers and for SET_LISTENER. Learns and forgets services as
  // inits, register listeners and destroys succeed.
  std::string TypeOf(pid_t pid, const rpc::RpcRecord& record, const std::vector<UniqueFd>& inputs, int code,
                     const std::vector<rpc::RpcHandle>& replies) KREL_EXCLUDES(mu_);

  // The death notice of `pid` has run: its services are gone.
  void Forget(pid_t pid) KREL_EXCLUDES(mu_);

 private:
  // The types of one client's known services: `only` while they are all of
  // one type, `mixed` once they are not or one was made whose type is not
  // known (`unknown`, for the client's life).
  struct ClientTypes {
    std::string only;
    bool mixed = false;
    bool unknown = false;
  };

  std::string Known(pid_t pid, uint64_t serviceId) KREL_EXCLUDES(mu_);
  // The one type of all of `pid`'s known services, or "".
  std::string OnlyType(pid_t pid) KREL_EXCLUDES(mu_);
  void LearnLocked(pid_t pid, uint64_t serviceId, const std::string& type) KREL_REQUIRES(mu_);
  // After a destroy: `pid`'s ClientTypes from its services left.
  void RecountLocked(pid_t pid) KREL_REQUIRES(mu_);

  Mutex mu_;
  std::map<std::pair<pid_t, uint64_t>, std::string> services_ KREL_GUARDED_BY(mu_);
  std::map<pid_t, ClientTypes> clients_ KREL_GUARDED_BY(mu_);
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_ENGINE_CALL_TYPES_H_
