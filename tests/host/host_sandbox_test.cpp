// The workers' sandbox, against a real krel-host: an engine (the sandbox
// probe handler, tests/host/sandbox_probe_handler.cpp) that forks, execs,
// kills or traces its host gets an error and the host, a bystander client and
// the engine's own worker go on; with the filter off, what an engine leaves
// running ends with its worker; in the shared mode an engine's child does not
// keep the socket from a new host; workers run as --worker-user (as root);
// --max-workers-per-user turns a user's next client away with -3.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host_fixture.h"
#include "sandbox_probe_protocol.h"

namespace krel {
namespace test {
namespace {

using rpc::RpcClient;

UniqueFd OpenPidfd(pid_t pid) { return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }

// Whether the process of `pidfd` has ended within `ms`.
bool Ended(int pidfd, int ms = 10000) {
  pollfd ended{pidfd, POLLIN, 0};
  return poll(&ended, 1, ms) == 1;
}

// The processes a kLeaveProcesses left running, each with a pidfd; those
// still running when it goes are killed (SIGKILL), and reaped when they are
// this process's children by then, so that a failed test leaves nothing.
struct LeftProcesses {
  LeftProcesses() = default;
  LeftProcesses(LeftProcesses&&) = default;
  LeftProcesses& operator=(LeftProcesses&&) = default;
  ~LeftProcesses() {
    for (auto& [pid, pidfd] : processes) {
      if (!pidfd.valid()) continue;  // the pidfd, never the pid, which may be another's by now
      syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      siginfo_t info{};
      waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | __WALL);
    }
  }
  std::vector<std::pair<pid_t, UniqueFd>> processes;
};

class HostSandboxTest : public HostTest {
 protected:
  // A host serving the probe and the test handler (the bystander's), on
  // SocketPath(), plus `extra`.
  void StartProbeHost(const std::vector<std::string>& extra, const std::string& probe = SANDBOX_PROBE_PATH,
                      const std::string& handler = TEST_HANDLER_PATH, std::vector<std::string> env = {}) {
    HostLaunch launch;
    launch.args = {"--load", probe, "--load", handler, "--socket", SocketPath(), "--workers", "2"};
    launch.args.insert(launch.args.end(), extra.begin(), extra.end());
    launch.env = std::move(env);
    launch.gracefulStop = true;
    ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
  }

  // What a kTry of `attempt` answered: 0 when it went through, else its errno.
  static int32_t Try(RpcClient& rpc, SandboxAttempt attempt) {
    const int32_t value = attempt;
    UniqueFd region = MakeRegion(std::string(reinterpret_cast<const char*>(&value), sizeof(value)));
    StatusOr<rpc::RpcReply> reply = rpc.Call(kSandboxProbeName, kTry, {rpc::RpcHandle{region.get(), sizeof(value)}});
    return reply.ok() ? reply->code : -100;
  }

  static SandboxIdentity Identity(RpcClient& rpc) {
    SandboxIdentity identity{};
    identity.uid = -1;
    StatusOr<rpc::RpcReply> reply = rpc.Call(kSandboxProbeName, kIdentity, {});
    if (reply.ok() && reply->code == 0 && reply->handles.size() == 1) {
      pread(reply->handles[0].fd.get(), &identity, sizeof(identity), 0);
    }
    return identity;
  }

  // What a kLeaveProcesses left running; none when the call failed.
  static LeftProcesses Leave(RpcClient& rpc) {
    LeftProcesses left;
    StatusOr<rpc::RpcReply> reply = rpc.Call(kSandboxProbeName, kLeaveProcesses, {});
    if (!reply.ok() || reply->code != 0 || reply->handles.size() != 1) return left;
    int32_t pids[3] = {};
    if (pread(reply->handles[0].fd.get(), pids, sizeof(pids), 0) != sizeof(pids)) return left;
    for (int32_t pid : pids) left.processes.emplace_back(pid, OpenPidfd(pid));
    return left;
  }
};

TEST_F(HostSandboxTest, AnEngineCannotMakeProcessesNorReachItsHost) {
  StartProbeHost({"--isolate=client"});
  ChildClient bystander;
  ASSERT_TRUE(bystander.Start());
  ASSERT_EQ(bystander.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(bystander.Command("set kept"), "0");

  RpcClient rpc;
  Connect(rpc);
  struct Case {
    const char* what;
    SandboxAttempt attempt;
    int32_t expected;  // 0: it goes through
  };
  const Case cases[] = {
      {"fork", kAttemptFork, EPERM},
      {"vfork", kAttemptVfork, EPERM},
      {"clone without CLONE_THREAD", kAttemptCloneProcess, EPERM},
      {"clone3 (the C library falls back to clone)", kAttemptClone3, ENOSYS},
      {"execve", kAttemptExec, EPERM},
      {"kill of the host", kAttemptKillHost, EPERM},
      {"ptrace of the host", kAttemptTraceHost, EPERM},
      {"process_vm_readv of the host", kAttemptReadHost, EPERM},
      {"clearing the death signal", kAttemptClearDeathSignal, EPERM},
      {"a user namespace", kAttemptUnshare, EPERM},
      {"signals to itself", kAttemptSignalSelf, 0},
      {"a thread", kAttemptThread, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Try(rpc, c.attempt), c.expected) << c.what << "\n" << host_.Log();
  }
  const SandboxIdentity identity = Identity(rpc);
  EXPECT_EQ(identity.seccompMode, 2);
  EXPECT_EQ(identity.noNewPrivs, 1);

  // Every try failed in the engine's own worker, which serves on; the host
  // and the bystander never noticed, and no process was made.
  EXPECT_TRUE(host_.Running());
  EXPECT_EQ(bystander.Command("get"), "0 kept");
  const std::vector<pid_t> workers = ChildrenOf(host_.pid());
  EXPECT_EQ(workers.size(), 2u);
  for (pid_t worker : workers) EXPECT_TRUE(ChildrenOf(worker).empty()) << "worker " << worker;
  EXPECT_FALSE(host_.LogHas("ended with")) << host_.Log();
}

// With --worker-seccomp=off an engine can fork, and its children may leave
// the worker's process group: whichever way the worker ends, they end too.
TEST_F(HostSandboxTest, WithoutTheFilterWhatAnEngineLeavesEndsWithItsWorker) {
  enum class End { kClientLeaves, kWorkerAborts, kHostStops };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {
      {"its client leaves", End::kClientLeaves},
      {"it aborts", End::kWorkerAborts},
      {"the host stops", End::kHostStops},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartProbeHost({"--isolate=client", "--worker-seccomp=off"});
    RpcClient rpc;
    Connect(rpc);
    LeftProcesses left = Leave(rpc);
    ASSERT_EQ(left.processes.size(), 3u) << host_.Log();
    const std::vector<pid_t> workers = ChildrenOf(host_.pid());
    ASSERT_EQ(workers.size(), 1u);
    // The escaped one is in a session of its own, beyond the group's kill.
    EXPECT_NE(getpgid(left.processes[1].first), workers[0]);
    switch (c.end) {
      case End::kClientLeaves:
        rpc.Close();
        break;
      case End::kWorkerAborts: {
        StatusOr<rpc::RpcReply> aborted = rpc.Call(kSandboxProbeName, kAbort, {});
        ASSERT_TRUE(aborted.ok());
        EXPECT_EQ(aborted->code, rpc::kRpcWorkerEnded);
        break;
      }
      case End::kHostStops:
        EXPECT_EQ(host_.Stop(), 0) << host_.Log();
        break;
    }
    for (const auto& [pid, pidfd] : left.processes) {
      ASSERT_TRUE(pidfd.valid());
      EXPECT_TRUE(Ended(pidfd.get())) << "process " << pid << " outlived its worker\n" << host_.Log();
    }
    EXPECT_TRUE(host_.LogHas("processes behind: killed", std::chrono::seconds(10))) << host_.Log();
    if (c.end != End::kHostStops) {
      EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(host_.pid()).empty(); })) << host_.Log();
      EXPECT_EQ(host_.Stop(), 0) << host_.Log();
    }
  }
}

// --isolate=none: the engine runs in the host, and a child it forks there
// inherits the host's descriptors. Neither the socket nor its lock stays
// with the child: a new host starts on the path however the old one ended.
TEST_F(HostSandboxTest, InTheSharedModeAnEnginesChildDoesNotKeepTheSocket) {
  // The host's orphans come to this process, which kills and reaps them
  // (LeftProcesses, in the order they were made: a child before its own).
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    StartProbeHost({"--isolate=none"});
    LeftProcesses left;
    {
      RpcClient rpc;
      Connect(rpc);
      left = Leave(rpc);
    }
    ASSERT_EQ(left.processes.size(), 3u) << host_.Log();
    if (signal == SIGTERM) {
      EXPECT_EQ(host_.Stop(), 0) << host_.Log();
    } else {
      host_.Signal(SIGKILL);
      EXPECT_EQ(host_.WaitExit(), 128 + SIGKILL);
    }
    for (const auto& [pid, pidfd] : left.processes) EXPECT_FALSE(Ended(pidfd.get(), 0)) << "process " << pid;

    HostProcess next;
    HostLaunch launch;
    launch.args = {"--load", TEST_HANDLER_PATH, "--socket", SocketPath(), "--isolate=none"};
    launch.gracefulStop = true;
    EXPECT_TRUE(next.Start(launch, dir_.File("next.log"))) << next.Log();
    RpcClient again;
    ASSERT_TRUE(again.Connect(SocketPath()).ok()) << next.Log();
    EXPECT_EQ(Echo(again, "a new host"), "a new host");
    again.Close();
    EXPECT_EQ(next.Stop(), 0) << next.Log();
  }
}

TEST_F(HostSandboxTest, PastMaxWorkersPerUserAUsersNextClientGetsMinusThree) {
  StartProbeHost({"--isolate=client", "--max-workers", "4", "--max-workers-per-user", "1"});
  RpcClient first;
  Connect(first);
  EXPECT_EQ(Echo(first, "one"), "one");
  // A second process of the same uid: one worker runs, three places are
  // left under --max-workers, but none for this uid.
  ChildClient second;
  ASSERT_TRUE(second.Start());
  ASSERT_EQ(second.Command("connect " + SocketPath()), "ok");
  EXPECT_EQ(second.Command("set two"), std::to_string(rpc::kRpcTooManyCalls));
  EXPECT_TRUE(host_.LogHas("1 worker processes of uid " + std::to_string(getuid()) + " run (--max-workers-per-user)"))
      << host_.Log();
  // Once the first client has gone, its place is free.
  first.Close();
  EXPECT_TRUE(WaitUntil([&] { return second.Command("set two") == "0"; })) << host_.Log();
}

// Run as root: workers switch to nobody, keep no capability and cannot
// signal, trace or read the host even without the filter.
TEST_F(HostSandboxTest, WorkersRunAsTheWorkerUser) {
  if (geteuid() != 0) GTEST_SKIP() << "--worker-user needs a host run as root (or with CAP_SETUID, CAP_SETGID)";
  OtherUser nobody;
  const std::string probe = nobody.Copy(SANDBOX_PROBE_PATH);
  const std::string handler = nobody.Copy(TEST_HANDLER_PATH);
  ASSERT_FALSE(probe.empty());
  ASSERT_FALSE(handler.empty());
  for (const char* filter : {"on", "off"}) {
    SCOPED_TRACE(std::string("--worker-seccomp=") + filter);
    StartProbeHost({"--isolate=client", "--worker-user", std::to_string(OtherUser::kNobody),
                    std::string("--worker-seccomp=") + filter},
                   probe, handler, {"LD_LIBRARY_PATH=" + nobody.directory()});
    RpcClient rpc;
    Connect(rpc);
    const SandboxIdentity identity = Identity(rpc);
    EXPECT_EQ(identity.uid, static_cast<int32_t>(OtherUser::kNobody));
    EXPECT_EQ(identity.gid, static_cast<int32_t>(OtherUser::kNogroup));
    EXPECT_EQ(identity.supplementaryGroups, 0);
    EXPECT_EQ(identity.effectiveCaps, 0u);
    EXPECT_EQ(identity.permittedCaps, 0u);
    EXPECT_EQ(identity.ambientCaps, 0u);
    EXPECT_EQ(identity.noNewPrivs, 1);
    EXPECT_EQ(identity.seccompMode, std::strcmp(filter, "on") == 0 ? 2 : 0);
    EXPECT_EQ(Try(rpc, kAttemptKillHost), EPERM);
    EXPECT_EQ(Try(rpc, kAttemptTraceHost), EPERM);
    EXPECT_EQ(Try(rpc, kAttemptReadHost), EPERM);
    EXPECT_TRUE(host_.Running());
    EXPECT_EQ(Echo(rpc, "served as nobody"), "served as nobody");
    rpc.Close();
    EXPECT_EQ(host_.Stop(), 0) << host_.Log();
  }
}

TEST_F(HostSandboxTest, AWorkerUserThatCannotApplyFailsTheStart) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
    bool asNobody = false;  // the host itself runs as nobody (root only)
  };
  std::vector<Case> cases = {
      {{"--worker-user", "no-such-user-here"}, 2, "krel-host: unknown user 'no-such-user-here' for --worker-user"},
      {{"--worker-user", "65534", "--isolate=none"}, 2, "krel-host: --worker-user needs --isolate=client"},
  };
  std::shared_ptr<OtherUser> nobody;
  std::string handler = TEST_HANDLER_PATH;
  if (geteuid() == 0) {
    nobody = std::make_shared<OtherUser>();
    handler = nobody->Copy(TEST_HANDLER_PATH);
    // A library only root may read (its directory is root's, mode 0700).
    const std::string hidden = dir_.File("hidden_handler.so");
    std::filesystem::copy_file(TEST_HANDLER_PATH, hidden);
    cases.push_back({{"--load", hidden, "--worker-user", "65534"}, 1,
                     "engine library " + hidden + " is not readable by the worker user (uid 65534)"});
    cases.push_back({{"--worker-user", "0"}, 1,
                     "cannot run workers as user 0 (uid 0): the host runs as uid 65534 without CAP_SETUID CAP_SETGID"
                     " CAP_KILL",
                     true});
  } else {
    cases.push_back({{"--worker-user", "0"}, 1, "cannot run workers as user 0 (uid 0): the host runs as uid"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HostLaunch launch;
    launch.args = {"--load", handler, "--socket", SocketPath()};
    launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
    launch.waitForListening = false;
    if (c.asNobody) launch.user = nobody;
    ASSERT_TRUE(host_.Start(launch, LogPath()));
    EXPECT_EQ(host_.WaitExit(), c.status);
    EXPECT_TRUE(host_.LogHas(c.text)) << host_.Log();
  }
}

}  // namespace
}  // namespace test
}  // namespace krel
