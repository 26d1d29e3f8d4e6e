// The soak: many client processes at once against one real krel-host with
// the real engine server and the scripted engine, each running mixed
// init / re-init / process / de-init / destroy rounds for a while and
// checking every reply against what it sent itself (soak_client.cpp). The
// host must answer all of them, stay up, log no sanitizer report (the
// harness fails the test on one), and end with the descriptors it started
// with once the clients are gone.
//
// KREL_SOAK_CLIENTS and KREL_SOAK_SECONDS (set by CMake per preset) size it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "krel/test/child_process.h"
#include "krel/test/host_process.h"
#include "krel/test/os_probe.h"
#include "krel/test/temp_dir.h"

namespace krel {
namespace test {
namespace {

struct Client {
  pid_t pid = -1;
  std::string outPath;
};

TEST(SoakTest, ManyClientsMixedCommandsEveryReplyTheirOwn) {
  std::string failure;
  std::unique_ptr<HostProcess> host = HostProcess::Start({"--workers", "8"}, failure);
  ASSERT_NE(host, nullptr) << failure;
  // The harness's readiness probe may still hold a connection (and its
  // client's pidfd) in the host for a moment: count once that has settled.
  const int baseline = SettledFdCountOf(host->pid());
  ASSERT_GT(baseline, 0);

  TempDir dir;
  std::vector<Client> clients(KREL_SOAK_CLIENTS);
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i].outPath = dir.path() + "/client-" + std::to_string(i) + ".log";
    ExecStrings argv({SOAK_CLIENT_EXE, host->SocketPath(), SCRIPTED_ENGINE_PATH, std::to_string(KREL_SOAK_SECONDS),
                      std::to_string(1000 + i)});
    ExecStrings env(ChildEnvironment({}, "error"));
    const int out = open(clients[i].outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out, 1);
      dup2(out, 2);
      execve(argv.front(), argv.get(), env.get());
      _exit(127);
    }
    close(out);
    clients[i].pid = pid;
  }

  long calls = 0;
  for (Client& client : clients) {
    int status = 0;
    ASSERT_EQ(waitpid(client.pid, &status, 0), client.pid);
    const std::string log = ReadFile(client.outPath);
    EXPECT_EQ(DecodeWaitStatus(status), 0) << "client " << client.pid << ": " << log;
    const size_t at = log.find(" calls ");
    if (at != std::string::npos) calls += std::stol(log.substr(at + 7));
  }
  EXPECT_GT(calls, static_cast<long>(clients.size()));
  std::printf("soak: %zu clients, %ld calls in %d s\n", clients.size(), calls, KREL_SOAK_SECONDS);

  // Every client is gone: once their death notices have run, the host holds
  // what it held before they came.
  EXPECT_TRUE(WaitUntil([&] { return CountFdsOf(host->pid()) == baseline; }, std::chrono::seconds(20)))
      << "host descriptors: " << CountFdsOf(host->pid()) << ", before the clients: " << baseline;
  EXPECT_TRUE(host->Running());
}

}  // namespace
}  // namespace test
}  // namespace krel
