// The commands of the test handler library (test_handler.cpp) that the host
// tests load into a real krel-host. Region layouts are given per command;
// integers are native (the tests and the handler run on one machine).
//
// Only constants: no state, no threads. Descriptors: the handler reads the
// request regions the host gives it and leaves them to the host; the reply
// regions it creates go back through its DestroyFd, which closes them.
#ifndef KREL_TESTS_HOST_TEST_HANDLER_PROTOCOL_H_
#define KREL_TESTS_HOST_TEST_HANDLER_PROTOCOL_H_

#include <cstdint>

namespace krel {
namespace test {

constexpr char kTestHandlerName[] = "host_test";
constexpr char kTestHandlerBName[] = "host_test_b";
constexpr int kTestHandlerModuleId = 77;

enum TestCommand : int32_t {
  kEcho = 1,          // one new region per input, same size and bytes; result 0
  kSleep = 2,         // inputs[0]: uint32 milliseconds at 0; writes byte 1 at offset 4 on entry; result 0
  kFail = 3,          // result 7, no outputs
  kSetState = 4,      // inputs[0]'s bytes become the value kept for the caller's pid; result 0
  kGetState = 5,      // one region with the caller's value; result 0, or 1 (no region) when it has none
  kDeadPids = 6,      // one region: the pids given to OnClientDie, as text "p1,p2,"; result 0
  kEmit = 7,          // inputs[0]: int32 event code; inputs[1..] go with the event through the caller's
                      // listener; result: OnEvent's result, or 2 without a listener
  kCheckCloexec = 8,  // result 0 when every input descriptor has FD_CLOEXEC, else 1
  kBadOutputs = 9,    // leaves one handle with fd -1 in outputs; result 0
  kManyOutputs = 10,  // inputs[0]: uint32 count; that many 1-byte regions; result 0
  kWhoAmI = 11,       // one region: the pid the host passed, as int32; result 0
  kLiveOutputs = 12,  // result: reply regions made and not yet given back through DestroyFd
  kEmitTo = 13,       // inputs[0]: int32 pid, int32 code; sends through the last listener that pid ever
                      // set, even after its death; result: OnEvent's result, or 2 without one
  kWaitGate = 14,     // blocks until kOpenGate (at most 20 s); result 0, or 1 on the time limit. With
                      // inputs[0] of 8 bytes or more: writes byte 1 at offset 4 on entry, as kSleep does
  kOpenGate = 15,     // releases every kWaitGate, present and future, until kCloseGate; result 0
  kCloseGate = 16,    // result 0
  kBarrier = 17,      // inputs[0]: uint32 n; returns 0 once n calls are inside at once (1 after 20 s)
  kThrow = 18,        // throws from Execute
  kGetEnv = 19,       // inputs[0]: a variable name; one region with its value in the host's environment;
                      // result 0, or 1 (no region) when it is not set
  kThreadId = 20,     // one region: the kernel thread id of the thread running the call, as int32; result 0
};

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_HOST_TEST_HANDLER_PROTOCOL_H_
