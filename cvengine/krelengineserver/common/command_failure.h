// CommandFailure: why one command of the engine server failed, in the words
// its client is sent (the failure reply of krel/engine_command_schema.h).
//
// The request handler opens one around every command it runs
// (engine_rpc_handler.cpp); while it is open, the reason is, in this order:
//
//   1. the first reason given with Refuse on the command's thread: the
//      server's own account of a failure it found ("engine library [PATH]: No
//      such file or directory", "Init threw std::runtime_error: ..."), or the
//      engine's, where the engine said why (process's outPara "error");
//   2. else the text of the first error line logged on the command's thread
//      during the command (AI_Log_StartErrorCapture): what the engine logged
//      when it refused ("invalid minNeighbors [abc], expected an integer from
//      0 to 100"), or the engine library loader's or the server's line;
//   3. else nothing.
//
// Only text the server or the engine wrote while running this command, on
// this command's thread, can become its reason. The reply cuts it to
// kEngineErrorMaxBytes (BoundFailureReason).
//
// Threading: one open CommandFailure per thread at a time; Refuse acts on
// the calling thread's, and does nothing without one. Owns no descriptor.
#ifndef KREL_KRELENGINESERVER_COMMON_COMMAND_FAILURE_H_
#define KREL_KRELENGINESERVER_COMMON_COMMAND_FAILURE_H_

#include <string>

namespace krel {

class CommandFailure {
 public:
  CommandFailure();
  ~CommandFailure();
  CommandFailure(const CommandFailure&) = delete;
  CommandFailure& operator=(const CommandFailure&) = delete;

  // The reason of the calling thread's command, unless it has one already.
  static void Refuse(const std::string& reason);
  // The reason as it stands (see above); "" when there is none. Closes the
  // capture of error lines: call it once, when the command has returned.
  std::string Reason();

 private:
  CommandFailure* previous_;
  std::string given_;
  bool closed_ = false;
  std::string captured_;
};

// The text of a log line's message: what stands between the quotes after
// the "<file> <function>(<line>)::" prefix of the system's macros (and the
// engine server's "[CV]::" marker); the message itself when it has no such
// prefix.
std::string LogLineText(const std::string& message);

// Inside a catch block: the exception's type, demangled, and its what()
// when it is a std::exception ("std::runtime_error: no cascade"); "an
// exception of unknown type" when not even the type is known.
std::string CurrentExceptionText();

}  // namespace krel

#endif  // KREL_KRELENGINESERVER_COMMON_COMMAND_FAILURE_H_
