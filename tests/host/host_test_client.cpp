// host_test_client: a client process for the host tests, driven by one
// command per line on standard input, one answer line on standard output.
//
//   connect PATH   -> "ok" | "error <status>"
//   set VALUE      -> "<code>"              kSetState with VALUE
//   get            -> "<code> <value>"      kGetState
//   whoami         -> "<code> <pid seen by the handler> <own pid>"
//   sleep MS       -> "started"             a kSleep call left running on a thread
//   listen         -> "<code>"              SetListener
//   fork-hold      -> "<pid>"               a child that inherits the connection and pauses
//   exit           -> (no answer)           _exit(0) without closing anything first
//
// Against the engine server ("engine_rpc_handle"), built with the client
// request builders:
//   engine-init PATH         -> "<code> <serviceId>"  new HostE2E service of the engine library PATH
//   engine-process ID MSG    -> "<code> <echo>"       process with inPara msg=MSG
//   engine-destroy ID        -> "<code>"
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
#endif
#include "krel/rpc/rpc_client.h"
#include "test_handler_protocol.h"

using krel::rpc::ReceivedHandle;
using krel::rpc::RpcCallResult;
using krel::rpc::RpcClient;
using krel::rpc::RpcHandle;
using krel::rpc::RpcStatus;

namespace {

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test waits for it
}

std::string Failure(const RpcCallResult& result) {
  return std::string("error ") + krel::rpc::RpcStatusText(result.status);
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
      RpcStatus status = client.Connect(argument);
      Say(status == RpcStatus::kOk ? "ok" : std::string("error ") + krel::rpc::RpcStatusText(status));
    } else if (verb == "set") {
      krel::UniqueFd region = krel::test::MakeRegion(argument);
      RpcCallResult result = client.Call(krel::test::kTestHandlerName, krel::test::kSetState,
                                         {RpcHandle{region.get(), static_cast<uint32_t>(argument.size())}}, outputs);
      Say(result.status == RpcStatus::kOk ? std::to_string(result.code) : Failure(result));
    } else if (verb == "get") {
      RpcCallResult result = client.Call(krel::test::kTestHandlerName, krel::test::kGetState, {}, outputs);
      std::string value = outputs.empty() ? std::string("-") : krel::test::RegionText(outputs[0].fd.get());
      Say(result.status == RpcStatus::kOk ? std::to_string(result.code) + " " + value : Failure(result));
    } else if (verb == "whoami") {
      RpcCallResult result = client.Call(krel::test::kTestHandlerName, krel::test::kWhoAmI, {}, outputs);
      int32_t seen = -1;
      if (!outputs.empty()) pread(outputs[0].fd.get(), &seen, sizeof(seen), 0);
      Say(result.status == RpcStatus::kOk
              ? std::to_string(result.code) + " " + std::to_string(seen) + " " + std::to_string(getpid())
              : Failure(result));
    } else if (verb == "sleep") {
      uint32_t ms = static_cast<uint32_t>(std::stoul(argument));
      krel::UniqueFd region = krel::test::MakeRegion(std::string(reinterpret_cast<const char*>(&ms), 4), 8);
      const int fd = region.get();
      sleepRegions.push_back(std::move(region));
      sleepers.emplace_back([&client, fd] {
        std::vector<ReceivedHandle> ignored;
        client.Call(krel::test::kTestHandlerName, krel::test::kSleep, {RpcHandle{fd, 8}}, ignored);
      });
      uint8_t started = 0;
      while (pread(fd, &started, 1, 4) == 1 && started == 0) usleep(1000);
      Say("started");
    } else if (verb == "listen") {
      RpcCallResult result =
          client.SetListener(krel::test::kTestHandlerName, {}, [](int32_t, std::vector<ReceivedHandle>&) {});
      Say(result.status == RpcStatus::kOk ? std::to_string(result.code) : Failure(result));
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
      RpcCallResult result =
          client.Call(krel::client::kEngineHandlerName, krel::client::kEngineCommandInit, {request.handle()}, outputs);
      uint64_t id = 0;
      if (!outputs.empty()) krel::client::ReadServiceIdReply(outputs[0].View(), id);
      Say(result.status == RpcStatus::kOk ? std::to_string(result.code) + " " + std::to_string(id) : Failure(result));
    } else if (verb == "engine-process") {
      const size_t blank = argument.find(' ');
      krel::Context inPara;
      inPara.paramMap["msg"] = blank == std::string::npos ? std::string() : argument.substr(blank + 1);
      krel::client::Region request =
          krel::client::BuildProcessRequest(std::stoull(argument.substr(0, blank)), 0, 0, inPara);
      RpcCallResult result = client.Call(krel::client::kEngineHandlerName, krel::client::kEngineCommandProcess,
                                         {request.handle()}, outputs);
      krel::Context outPara;
      if (!outputs.empty()) krel::client::ReadContextReply(outputs[0].View(), outPara);
      Say(result.status == RpcStatus::kOk ? std::to_string(result.code) + " " + outPara.paramMap["echo"]
                                          : Failure(result));
    } else if (verb == "engine-destroy") {
      krel::client::Region request = krel::client::BuildServiceIdRequest(std::stoull(argument));
      RpcCallResult result = client.Call(krel::client::kEngineHandlerName, krel::client::kEngineCommandDestroy,
                                         {request.handle()}, outputs);
      Say(result.status == RpcStatus::kOk ? std::to_string(result.code) : Failure(result));
#endif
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
