// IEngineAdapter: the interface every engine library implements, one adapter
// per service instance. The library's creator function
//
//   extern "C" void Create_<type>(std::shared_ptr<krel::IEngineAdapter>& out);
//
// stores a new adapter (with the library's own deleter) into `out`.
//
// Threading: calls into one adapter are NOT serialised. Two requests on the
// same service may run its operations at the same time; an engine that cannot
// bear that protects itself.
//
// Lifetimes: every reference argument is valid only during the call. The
// Contexts and tensor vectors belong to the calling command; the listener
// reference is the server's own entry for the client. An engine that keeps
// something (a listener, a parameter) copies it. Tensor descriptors are
// valid only during Process.
//
// Failure: an operation returns 0 for success, anything else for a refusal.
// The client is told why (the failure reply of krel/engine_command_schema.h):
// what Process put under kEngineErrorKey in `outPara`, else the type and
// what() of an exception the operation threw (the server catches it where it
// calls the engine; nothing thrown reaches the host), else the first error
// line the operation logged on its thread (krel/engine_sdk.h).
#ifndef KREL_ENGINE_ADAPTER_H_
#define KREL_ENGINE_ADAPTER_H_

#include <memory>
#include <vector>

#include "krel/context.h"
#include "krel/rpc/rpc_listener.h"
#include "krel/tensor.h"

namespace krel {

class IEngineAdapter {
 public:
  virtual ~IEngineAdapter() {}

  // The init command (kEngineCommandInit): (re-)initialise with the client's
  // configuration.
  virtual int Init(Context& configuration) = 0;

  // Reserved for hosts that ask an engine to describe itself; the engine
  // server never calls it. The default answers "not supported".
  virtual int Query(Context& description) { return 1; }

  // The de-init command (kEngineCommandDeinit).
  virtual int Deinit() = 0;

  // The register listener command (kEngineCommandRegisterListener):
  // `listener` may hold no object when the client has not supplied one yet.
  virtual int RegisterListener(std::shared_ptr<rpc::IRPCListener>& listener) = 0;

  // The process command (kEngineCommandProcess): results go straight into
  // the client's output regions and into `outPara`.
  virtual int Process(Context& inPara, std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                      std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors, Context& outPara) = 0;
};

// The type of the "Create_" + type function an engine library exports.
using EngineAdapterCreator = void(std::shared_ptr<IEngineAdapter>&);

}  // namespace krel

#endif  // KREL_ENGINE_ADAPTER_H_
