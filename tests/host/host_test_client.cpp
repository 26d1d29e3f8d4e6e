// host_test_client: a client process for the host tests, driven by one
// command per line on standard input, one answer line on standard output.
//
//   connect PATH   -> "ok" | "error <status>"
//   set VALUE      -> "<code>"              kSetState with VALUE
//   get            -> "<code> <value>"      kGetState
//   whoami         -> "<code> <pid seen by the handler> <own pid>"
//   sleep MS       -> "started"             a kSleep call left running on a thread
//   listen         -> "<code>"              SetListener
//   dead           -> "<code> <pids>"       kDeadPids: the pids the handler has seen die, "p1,p2,"
//   open-gate      -> "<code>"              kOpenGate: every kWaitGate call returns
//   fork-hold      -> "<pid>"               a child that inherits the connection and pauses
//   exit           -> (no answer)           _exit(0) without closing anything first
//   relive PATH N  -> "<kept> <failed>"     N times: connect, set a value, close, connect again at
//                                           once, get; <kept> counts the times the value survived,
//                                           <failed> the calls that did not succeed as expected
//
// Against the engine server ("engine_rpc_handle"), built with the client
// request builders:
//   engine-init PATH         -> "<code> <serviceId>"  new HostE2E service of the engine library PATH
//   engine-process ID MSG    -> "<code> <echo>"       process with inPara msg=MSG
//   engine-destroy ID        -> "<code>"
//   engine-invert ID N       -> "<code> <right>"     N process calls that invert one 256x256 GRAY8 image
//                                                    into another, both in sealed regions named
//                                                    "cache-e2e-in"/"-out" made once and kept until exit;
//                                                    <code> of the last call, <right> the calls whose
//                                                    output was right
//
// A transport failure answers "error <status>".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "host_harness.h"
#ifdef HOST_TEST_ENGINE_VERBS
#include "krel/client/request_builder.h"
#include "krel/client/tensor_description.h"
#include "krel/platform/sealed_memfd.h"
#endif
#include "krel/rpc/rpc_client.h"
#include "test_handler_protocol.h"

using krel::Status;
using krel::StatusOr;
using krel::rpc::ReceivedHandle;
using krel::rpc::RpcClient;
using krel::rpc::RpcHandle;
using krel::rpc::RpcReply;

namespace {

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test waits for it
}

std::string Failure(const Status& status) { return "error " + status.message(); }

// The answer code, or -1 when the transport failed; `outputs` gets the
// reply's regions.
int32_t Answer(StatusOr<RpcReply>& result, std::vector<ReceivedHandle>& outputs) {
  if (!result.ok()) return -1;
  outputs = std::move(result->handles);
  return result->code;
}

}  // namespace

int main() {
  RpcClient client;
  std::vector<std::thread> sleepers;
  std::vector<krel::UniqueFd> sleepRegions;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::vector<ReceivedHandle> outputs;
    if (verb == "connect") {
      Status status = client.Connect(argument);
      Say(status.ok() ? "ok" : Failure(status));
    } else if (verb == "set") {
      krel::UniqueFd region = krel::test::MakeRegion(argument);
      StatusOr<RpcReply> result = client.Call(krel::test::kTestHandlerName, krel::test::kSetState,
                                              {RpcHandle{region.get(), static_cast<uint32_t>(argument.size())}});
      const int32_t code = Answer(result, outputs);
      Say(result.ok() ? std::to_string(code) : Failure(result.status()));
    } else if (verb == "get") {
      StatusOr<RpcReply> result = client.Call(krel::test::kTestHandlerName, krel::test::kGetState, {});
      const int32_t code = Answer(result, outputs);
      std::string value = outputs.empty() ? std::string("-") : krel::test::RegionText(outputs[0].fd.get());
      Say(result.ok() ? std::to_string(code) + " " + value : Failure(result.status()));
    } else if (verb == "whoami") {
      StatusOr<RpcReply> result = client.Call(krel::test::kTestHandlerName, krel::test::kWhoAmI, {});
      const int32_t code = Answer(result, outputs);
      int32_t seen = -1;
      if (!outputs.empty()) pread(outputs[0].fd.get(), &seen, sizeof(seen), 0);
      Say(result.ok() ? std::to_string(code) + " " + std::to_string(seen) + " " + std::to_string(getpid())
                      : Failure(result.status()));
    } else if (verb == "sleep") {
      uint32_t ms = static_cast<uint32_t>(std::stoul(argument));
      krel::UniqueFd region = krel::test::MakeRegion(std::string(reinterpret_cast<const char*>(&ms), 4), 8);
      const int fd = region.get();
      sleepRegions.push_back(std::move(region));
      sleepers.emplace_back([&client, fd] {
        client.Call(krel::test::kTestHandlerName, krel::test::kSleep, {RpcHandle{fd, 8}}).status().IgnoreError();
      });
      uint8_t started = 0;
      while (pread(fd, &started, 1, 4) == 1 && started == 0) usleep(1000);
      Say("started");
    } else if (verb == "dead") {
      StatusOr<RpcReply> result = client.Call(krel::test::kTestHandlerName, krel::test::kDeadPids, {});
      const int32_t code = Answer(result, outputs);
      std::string pids = outputs.empty() ? std::string("-") : krel::test::RegionText(outputs[0].fd.get());
      Say(result.ok() ? std::to_string(code) + " " + pids : Failure(result.status()));
    } else if (verb == "open-gate") {
      StatusOr<RpcReply> result = client.Call(krel::test::kTestHandlerName, krel::test::kOpenGate, {});
      Say(result.ok() ? std::to_string(result->code) : Failure(result.status()));
    } else if (verb == "listen") {
      StatusOr<int32_t> result =
          client.SetListener(krel::test::kTestHandlerName, {}, [](int32_t, std::vector<ReceivedHandle>&) {});
      Say(result.ok() ? std::to_string(*result) : Failure(result.status()));
    } else if (verb == "fork-hold") {
      pid_t child = fork();
      if (child == 0) {
        for (;;) pause();  // keeps every inherited descriptor, the connection included
      }
      Say(std::to_string(child));
#ifdef HOST_TEST_ENGINE_VERBS
    } else if (verb == "engine-init") {
      krel::Context configuration;
      configuration.paramMap["mode"] = "child";
      krel::client::Region request = krel::client::BuildInitRequest(0, "HostE2E", argument, configuration);
      StatusOr<RpcReply> result =
          client.Call(krel::client::kEngineHandlerName, krel::client::kEngineCommandInit, {request.handle()});
      const int32_t code = Answer(result, outputs);
      uint64_t id = 0;
      if (!outputs.empty()) krel::client::ReadServiceIdReply(outputs[0].View(), id);
      Say(result.ok() ? std::to_string(code) + " " + std::to_string(id) : Failure(result.status()));
    } else if (verb == "engine-process") {
      const size_t blank = argument.find(' ');
      krel::Context inPara;
      inPara.paramMap["msg"] = blank == std::string::npos ? std::string() : argument.substr(blank + 1);
      krel::client::Region request =
          krel::client::BuildProcessRequest(std::stoull(argument.substr(0, blank)), 0, 0, inPara);
      StatusOr<RpcReply> result =
          client.Call(krel::client::kEngineHandlerName, krel::client::kEngineCommandProcess, {request.handle()});
      const int32_t code = Answer(result, outputs);
      krel::Context outPara;
      if (!outputs.empty()) krel::client::ReadContextReply(outputs[0].View(), outPara);
      Say(result.ok() ? std::to_string(code) + " " + outPara.paramMap["echo"] : Failure(result.status()));
    } else if (verb == "engine-invert") {
      constexpr int32_t kSide = 256;
      constexpr size_t kBytes = static_cast<size_t>(kSide) * kSide;
      static krel::UniqueFd input;
      static krel::UniqueFd output;
      if (!input.valid()) {
        krel::StatusOr<krel::UniqueFd> in = krel::CreateSealedMemfd("cache-e2e-in", kBytes);
        krel::StatusOr<krel::UniqueFd> out = krel::CreateSealedMemfd("cache-e2e-out", kBytes);
        if (in.ok() && out.ok()) {
          input = std::move(in).value();
          output = std::move(out).value();
        }
      }
      const size_t blank = argument.find(' ');
      const uint64_t id = std::stoull(argument.substr(0, blank));
      const int calls = std::stoi(argument.substr(blank + 1));
      const krel::ImageBufferSerializeInfo record{kSide, kSide, kSide, static_cast<int32_t>(krel::PixelFormat::GRAY8),
                                                  0,     0};
      krel::Context inPara;
      krel::client::BuildImageTensorDescription({record}, inPara.paramMap["inputDescription"]);
      inPara.paramMap["outputDescription"] = inPara.paramMap["inputDescription"];
      inPara.paramMap["quiet"] = "1";
      int32_t code = -1;
      int right = 0;
      for (int call = 0; call < calls && input.valid(); ++call) {
        const std::vector<uint8_t> frame(kBytes, static_cast<uint8_t>(call));
        if (pwrite(input.get(), frame.data(), kBytes, 0) != static_cast<ssize_t>(kBytes)) break;
        krel::client::Region request = krel::client::BuildProcessRequest(id, 1, 1, inPara);
        StatusOr<RpcReply> result =
            client.Call(krel::client::kEngineHandlerName, krel::client::kEngineCommandProcess,
                        {request.handle(), RpcHandle{input.get(), static_cast<uint32_t>(kBytes)},
                         RpcHandle{output.get(), static_cast<uint32_t>(kBytes)}});
        code = Answer(result, outputs);
        uint8_t last = 0;
        if (code == 0 && pread(output.get(), &last, 1, kBytes - 1) == 1 && last == static_cast<uint8_t>(~call)) {
          ++right;
        }
      }
      Say(std::to_string(code) + " " + std::to_string(right));
    } else if (verb == "engine-destroy") {
      krel::client::Region request = krel::client::BuildServiceIdRequest(std::stoull(argument));
      StatusOr<RpcReply> result =
          client.Call(krel::client::kEngineHandlerName, krel::client::kEngineCommandDestroy, {request.handle()});
      const int32_t code = Answer(result, outputs);
      Say(result.ok() ? std::to_string(code) : Failure(result.status()));
#endif
    } else if (verb == "relive") {
      const size_t blank = argument.find(' ');
      const std::string path = argument.substr(0, blank);
      const int rounds = std::stoi(argument.substr(blank + 1));
      int kept = 0, failed = 0;
      for (int i = 0; i < rounds; ++i) {
        RpcClient once;
        const std::string value = "round " + std::to_string(i);
        krel::UniqueFd region = krel::test::MakeRegion(value);
        if (!once.Connect(path).ok()) {
          ++failed;
          continue;
        }
        StatusOr<RpcReply> set = once.Call(krel::test::kTestHandlerName, krel::test::kSetState,
                                           {RpcHandle{region.get(), static_cast<uint32_t>(value.size())}});
        if (!set.ok() || set->code != 0) ++failed;
        once.Close();
        RpcClient again;
        if (!again.Connect(path).ok()) {
          ++failed;
          continue;
        }
        StatusOr<RpcReply> get = again.Call(krel::test::kTestHandlerName, krel::test::kGetState, {});
        if (!get.ok()) {
          ++failed;
        } else if (get->code == 0) {
          ++kept;
        }
      }
      Say(std::to_string(kept) + " " + std::to_string(failed));
    } else if (verb == "exit") {
      _exit(0);
    } else {
      Say("error unknown command");
    }
  }
  client.Close();
  for (std::thread& sleeper : sleepers) sleeper.join();
  return 0;
}
