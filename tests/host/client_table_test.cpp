// The host's client table on its own, without a server: which connections it
// serves, holds back or drops, and when it asks for a process's death
// notice. Processes are real forked children watched through real pidfds;
// the connections are pipes, whose other end shows whether the table has
// closed one.
#include "client_table.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "krel/platform/unique_fd.h"

namespace krel {
namespace host {
namespace {

UniqueFd OpenPidfd(pid_t pid) { return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }

// A child process that waits until it is killed. It closes every inherited
// descriptor first, so that only the test and the table hold the pipes.
class Child {
 public:
  Child() : pid_(Start()) {}
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  UniqueFd Pidfd() const { return OpenPidfd(pid_); }

  // Kills and reaps the child: from here on its pid may be given to another
  // process, and its pidfds are readable.
  void Kill() {
    if (reaped_ || pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  // Returns once the child has closed its descriptors: closing them closes
  // the write end of `ready` too, which the parent sees as the end of it.
  static pid_t Start() {
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      syscall(SYS_close_range, 3U, ~0U, 0U);
      for (;;) pause();
    }
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return pid;
  }

  const pid_t pid_;
  bool reaped_ = false;
};

// A stand-in for a client connection: the table gets the write end of a
// pipe, the test keeps the read end and sees a hang-up once the table (or
// whoever it handed the connection to) has closed it.
class Line {
 public:
  Line() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ours_.reset(fds[0]);
    theirs_.reset(fds[1]);
  }
  UniqueFd Give() {
    given_ = theirs_.get();
    return std::move(theirs_);
  }
  int given() const { return given_; }
  // The client's side closes: the table's end now reports a hang-up.
  void HangUp() { ours_.reset(); }
  bool Closed() const {
    pollfd pfd{ours_.get(), POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP) != 0;
  }

 private:
  UniqueFd ours_;
  UniqueFd theirs_;
  int given_ = -1;
};

// What the table asked for, in order; served connections are kept open here
// as the host's event loop would keep them.
class Recorder : public ClientTable::Delegate {
 public:
  struct Served {
    uint64_t id;
    Peer peer;
    UniqueFd connection;
  };

  uint64_t Serve(const Peer& peer, UniqueFd connection) override {
    const uint64_t id = served.size() + 1;
    served.push_back(Served{id, peer, std::move(connection)});
    return id;
  }
  void Close(uint64_t id) override {
    closed.push_back(id);
    for (Served& entry : served) {
      if (entry.id == id) entry.connection.reset();
    }
  }
  bool HungUp(uint64_t id) override {
    for (Served& entry : served) {
      if (entry.id != id || !entry.connection.valid()) continue;
      pollfd pfd{entry.connection.get(), POLLOUT, 0};
      return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP)) != 0;
    }
    return false;
  }
  bool WatchPidfd(pid_t pid, int pidfd) override {
    watched.push_back(pidfd);
    return true;
  }
  void UnwatchPidfd(int pidfd) override { unwatched.push_back(pidfd); }
  void DeliverDeath(pid_t pid) override { deaths.push_back(pid); }

  std::vector<Served> served;
  std::vector<uint64_t> closed;
  std::vector<int> watched;
  std::vector<int> unwatched;
  std::vector<pid_t> deaths;
};

Peer PeerOf(pid_t pid) { return Peer{pid, getuid(), getgid()}; }

TEST(ClientTableTest, DeathNoticeComesAfterTheLastConnectionAndItsCallsAreGone) {
  Child child;
  Recorder host;
  ClientTable table(&host);
  const pid_t pid = child.pid();

  Line lines[3];
  for (Line& line : lines) {
    EXPECT_EQ(table.Admit(PeerOf(pid), child.Pidfd(), line.Give()), ClientTable::Decision::kServed);
  }
  ASSERT_EQ(host.served.size(), 3u);
  EXPECT_EQ(host.served[2].connection.get(), lines[2].given());
  EXPECT_EQ(host.served[1].peer.pid, pid);
  EXPECT_EQ(host.served[1].peer.uid, getuid());
  ASSERT_EQ(host.watched.size(), 1u) << "one pidfd watch per process, not per connection";
  const int firstPidfd = host.watched[0];
  EXPECT_FALSE(lines[0].Closed());

  // Two connections end and are let go; the third is closed but a call
  // still holds it.
  table.ConnectionClosed(pid, 1);
  table.ConnectionGone(pid);
  table.ConnectionClosed(pid, 2);
  table.ConnectionGone(pid);
  table.ConnectionClosed(pid, 3);
  EXPECT_TRUE(host.deaths.empty());

  // The call finishes and lets go of it: now the process is gone.
  table.ConnectionGone(pid);
  EXPECT_EQ(host.deaths, std::vector<pid_t>{pid});
  EXPECT_FALSE(table.empty()) << "until the notice has run";

  // The same process connects again while its notice runs: held back, then
  // served as a new client once the notice has run.
  Line again;
  EXPECT_EQ(table.Admit(PeerOf(pid), child.Pidfd(), again.Give()), ClientTable::Decision::kHeldBack);
  EXPECT_EQ(host.served.size(), 3u);
  EXPECT_FALSE(again.Closed());
  table.DeathDelivered(pid);
  EXPECT_EQ(host.unwatched, std::vector<int>{firstPidfd});
  ASSERT_EQ(host.served.size(), 4u);
  EXPECT_EQ(host.served[3].connection.get(), again.given());
  EXPECT_EQ(host.watched.size(), 2u);

  // Its end; a connection held back when the host stops is dropped at once.
  table.ConnectionClosed(pid, 4);
  table.ConnectionGone(pid);
  EXPECT_EQ(host.deaths.size(), 2u);
  Line late;
  EXPECT_EQ(table.Admit(PeerOf(pid), child.Pidfd(), late.Give()), ClientTable::Decision::kHeldBack);
  table.Stop();
  EXPECT_TRUE(late.Closed());
  table.DeathDelivered(pid);
  EXPECT_EQ(host.served.size(), 4u);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(host.deaths.size(), 2u) << "one notice per process life";
}

TEST(ClientTableTest, AConnectionHungUpOnCountsAsGoneBeforeTheNextOneCounts) {
  // The process closed its only connection and connected again before the
  // host read the end of the first: the new connection waits for the death
  // notice, exactly as when the host had been quicker.
  Child child;
  Recorder host;
  ClientTable table(&host);
  const pid_t pid = child.pid();
  Line first, second;
  ASSERT_EQ(table.Admit(PeerOf(pid), child.Pidfd(), first.Give()), ClientTable::Decision::kServed);
  ASSERT_EQ(table.Admit(PeerOf(pid), child.Pidfd(), second.Give()), ClientTable::Decision::kServed);
  first.HangUp();
  second.HangUp();
  Line again;
  EXPECT_EQ(table.Admit(PeerOf(pid), child.Pidfd(), again.Give()), ClientTable::Decision::kHeldBack);
  EXPECT_EQ(host.closed, (std::vector<uint64_t>{1, 2}));
  table.ConnectionGone(pid);
  EXPECT_TRUE(host.deaths.empty()) << "one connection is still held";
  table.ConnectionGone(pid);
  EXPECT_EQ(host.deaths, std::vector<pid_t>{pid});
  table.DeathDelivered(pid);
  ASSERT_EQ(host.served.size(), 3u);
  EXPECT_EQ(host.served[2].connection.get(), again.given());

  // One connection still open: a new one is served at once, next to it.
  Line another;
  EXPECT_EQ(table.Admit(PeerOf(pid), child.Pidfd(), another.Give()), ClientTable::Decision::kServed);
  EXPECT_EQ(host.closed.size(), 2u);
  EXPECT_TRUE(host.deaths.size() == 1u);
}

// Whether distinct processes' pidfds have distinct inodes (pidfs, Linux
// 6.9): then even two live processes behind one pid are told apart.
bool PidfdsHaveTheirOwnInodes(int first, int second) {
  struct stat a {
  }, b{};
  return fstat(first, &a) == 0 && fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino != b.st_ino;
}

TEST(ClientTableTest, ANewProcessBehindAReusedPidWaitsForTheOldOnesNotice) {
  Child old;
  const pid_t pid = old.pid();
  Recorder host;
  ClientTable table(&host);
  Line oldLine;
  ASSERT_EQ(table.Admit(PeerOf(pid), old.Pidfd(), oldLine.Give()), ClientTable::Decision::kServed);
  const int oldPidfd = host.watched.at(0);

  // The old process dies and is reaped; before the table hears of it, a new
  // process connects with the same pid (the kernel may hand a freed pid out
  // again at once). Its pidfd is that of a real, different process.
  old.Kill();
  Child successor;
  Line newLine;
  EXPECT_EQ(table.Admit(PeerOf(pid), successor.Pidfd(), newLine.Give()), ClientTable::Decision::kHeldBack);
  EXPECT_EQ(host.closed, std::vector<uint64_t>{1}) << "the old process's connections are closed first";
  EXPECT_TRUE(oldLine.Closed());
  EXPECT_EQ(host.served.size(), 1u);

  // Its last connection goes: the notice is asked for, and the successor
  // still waits until it has run.
  table.ConnectionClosed(pid, 1);
  table.ConnectionGone(pid);
  EXPECT_EQ(host.deaths, std::vector<pid_t>{pid});
  EXPECT_EQ(host.served.size(), 1u);
  EXPECT_FALSE(newLine.Closed());
  table.DeathDelivered(pid);
  EXPECT_EQ(host.unwatched, std::vector<int>{oldPidfd});
  ASSERT_EQ(host.served.size(), 2u);
  EXPECT_EQ(host.served[1].connection.get(), newLine.given());
  EXPECT_EQ(host.served[1].peer.pid, pid);
  ASSERT_EQ(host.watched.size(), 2u);
  EXPECT_FALSE(PidfdSaysExited(host.watched[1])) << "the successor's own pidfd is watched now";

  // A third process behind the pid that exits while it is held back is
  // never served.
  Child third;
  UniqueFd thirdPidfd = third.Pidfd();
  if (PidfdsHaveTheirOwnInodes(host.watched[1], thirdPidfd.get())) {
    // Both alive, yet told apart by their pidfds.
    Line thirdLine;
    EXPECT_EQ(table.Admit(PeerOf(pid), std::move(thirdPidfd), thirdLine.Give()), ClientTable::Decision::kHeldBack);
    EXPECT_EQ(host.closed.back(), 2u);
    third.Kill();
    table.ConnectionGone(pid);
    table.DeathDelivered(pid);
    EXPECT_EQ(host.served.size(), 2u);
    EXPECT_TRUE(thirdLine.Closed());
    EXPECT_TRUE(table.empty());
  }
}

TEST(ClientTableTest, AProcessThatHasExitedLosesItsConnections) {
  Child child;
  const pid_t pid = child.pid();
  Recorder host;
  ClientTable table(&host);
  Line first, second;
  ASSERT_EQ(table.Admit(PeerOf(pid), child.Pidfd(), first.Give()), ClientTable::Decision::kServed);
  ASSERT_EQ(table.Admit(PeerOf(pid), child.Pidfd(), second.Give()), ClientTable::Decision::kServed);
  const int pidfd = host.watched.at(0);
  UniqueFd takenBeforeTheExit = child.Pidfd();

  // A child of it may still hold the sockets; the exit alone closes them.
  child.Kill();
  ASSERT_TRUE(PidfdSaysExited(pidfd));
  table.PidfdExited(pid);
  EXPECT_EQ(host.closed, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(host.unwatched, std::vector<int>{pidfd}) << "a readable pidfd is watched no longer";
  EXPECT_TRUE(first.Closed());
  EXPECT_TRUE(second.Closed());
  EXPECT_TRUE(host.deaths.empty()) << "not before the connections are gone";
  table.ConnectionGone(pid);
  table.ConnectionGone(pid);
  EXPECT_EQ(host.deaths, std::vector<pid_t>{pid});
  table.DeathDelivered(pid);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(host.unwatched.size(), 1u);

  // A connection whose process has exited by the time it is admitted is
  // dropped, and its descriptor closed.
  Line late;
  EXPECT_EQ(table.Admit(PeerOf(pid), std::move(takenBeforeTheExit), late.Give()), ClientTable::Decision::kDropped);
  EXPECT_TRUE(late.Closed());
  EXPECT_EQ(host.served.size(), 2u);
  EXPECT_TRUE(table.empty());
}

TEST(ClientTableTest, WithoutAPidfdThePidIsTrusted) {
  Child child;
  const pid_t pid = child.pid();
  Recorder host;
  ClientTable table(&host);

  Line first, second;
  EXPECT_EQ(table.Admit(PeerOf(pid), UniqueFd(), first.Give()), ClientTable::Decision::kServed);
  EXPECT_TRUE(host.watched.empty()) << "nothing to watch";
  // With nothing to compare against, even a pidfd of another process is no
  // reason to hold a connection back.
  Child other;
  EXPECT_EQ(table.Admit(PeerOf(pid), other.Pidfd(), second.Give()), ClientTable::Decision::kServed);
  EXPECT_TRUE(host.closed.empty());
  EXPECT_TRUE(host.watched.empty());

  // The death notice still waits for the last connection, and still holds
  // back whoever comes meanwhile.
  table.ConnectionClosed(pid, 1);
  table.ConnectionGone(pid);
  EXPECT_TRUE(host.deaths.empty());
  table.ConnectionClosed(pid, 2);
  table.ConnectionGone(pid);
  EXPECT_EQ(host.deaths, std::vector<pid_t>{pid});
  Line third;
  EXPECT_EQ(table.Admit(PeerOf(pid), UniqueFd(), third.Give()), ClientTable::Decision::kHeldBack);
  table.DeathDelivered(pid);
  ASSERT_EQ(host.served.size(), 3u);
  EXPECT_EQ(host.served[2].connection.get(), third.given());
  EXPECT_TRUE(host.unwatched.empty());
}

TEST(ClientTableTest, AnAcceptedSocketIsKnownByThePidTheKernelReports) {
  int pair[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  Recorder host;
  ClientTable table(&host);
  EXPECT_EQ(table.AdmitSocket(UniqueFd(pair[1])), ClientTable::Decision::kServed);
  ASSERT_EQ(host.served.size(), 1u);
  EXPECT_EQ(host.served[0].connection.get(), pair[1]);
  EXPECT_EQ(host.served[0].peer.pid, getpid());
  EXPECT_EQ(host.served[0].peer.uid, getuid());
  EXPECT_EQ(host.served[0].peer.gid, getgid());
  // The peer's pidfd (SO_PEERPIDFD, else pidfd_open) is watched: it names
  // this very process.
  ASSERT_EQ(host.watched.size(), 1u);
  UniqueFd self = OpenPidfd(getpid());
  struct stat watched {
  }, mine{};
  ASSERT_EQ(fstat(host.watched[0], &watched), 0);
  ASSERT_EQ(fstat(self.get(), &mine), 0);
  EXPECT_EQ(watched.st_ino, mine.st_ino);
  EXPECT_FALSE(PidfdSaysExited(host.watched[0]));
}

}  // namespace
}  // namespace host
}  // namespace krel
