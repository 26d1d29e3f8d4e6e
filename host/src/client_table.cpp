#include "client_table.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host_log.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; the C library headers may predate it
#endif

namespace krel {
namespace host {

namespace {

// Whether two pidfds name one process. On kernels whose pidfds have their
// own inodes (pidfs) distinct inodes mean distinct processes; otherwise only
// "the first one has exited" can tell them apart.
bool SameProcess(int first, int second) {
  if (first < 0 || second < 0) return true;  // nothing to compare: trust the pid
  if (PidfdSaysExited(first)) return false;
  struct stat a {
  }, b{};
  if (fstat(first, &a) == 0 && fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino != b.st_ino) return false;
  return true;
}

UniqueFd PeerPidfd(int socket, pid_t pid) {
  int pidfd = -1;
  socklen_t length = sizeof(pidfd);
  if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) return UniqueFd(pidfd);
  if (errno != ENOPROTOOPT && errno != EINVAL) return UniqueFd();
  // Older kernels: a pidfd taken now; the pid could in theory have been
  // reused between connect and accept, but it still catches every later
  // reuse while the connection lives.
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

bool PidfdSaysExited(int pidfd) {
  if (pidfd < 0) return false;
  pollfd pfd{pidfd, POLLIN, 0};
  return poll(&pfd, 1, 0) > 0;
}

ClientTable::Decision ClientTable::AdmitSocket(UniqueFd socket) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    HOST_LOGE("connection dropped: no peer credentials: %s", std::strerror(errno));
    return Decision::kDropped;
  }
  if (credentials.pid <= 0) {
    // A peer in a pid namespace that this one cannot see: with no pid of
    // its own it would share state with every other such peer.
    HOST_LOGE("connection dropped: the peer's pid is not visible here (uid %u)",
              static_cast<unsigned>(credentials.uid));
    return Decision::kDropped;
  }
  UniqueFd pidfd = PeerPidfd(socket.get(), credentials.pid);
  return Admit(Peer{credentials.pid, credentials.uid, credentials.gid}, std::move(pidfd), std::move(socket));
}

ClientTable::Decision ClientTable::Admit(const Peer& peer, UniqueFd pidfd, UniqueFd connection) {
  if (PidfdSaysExited(pidfd.get())) {
    HOST_LOGI("connection from pid %d dropped: the process has already exited", peer.pid);
    return Decision::kDropped;
  }
  return Place(Pending{peer, std::move(pidfd), std::move(connection)});
}

ClientTable::Decision ClientTable::Place(Pending pending) {
  const pid_t pid = pending.peer.pid;
  auto it = clients_.find(pid);
  if (it == clients_.end()) {
    Client& client = clients_[pid];
    client.pidfd = std::move(pending.pidfd);
    if (client.pidfd.valid()) client.watched = delegate_->WatchPidfd(pid, client.pidfd.get());
    return Activate(client, std::move(pending));
  }
  Client& client = it->second;
  if (client.dying) {
    client.waiting.push_back(std::move(pending));
    return Decision::kHeldBack;
  }
  if (!SameProcess(client.pidfd.get(), pending.pidfd.get())) {
    HOST_LOGI("pid %d belongs to a new process: closing the old one's connections first", pid);
    CloseAll(client);
    client.waiting.push_back(std::move(pending));
    return Decision::kHeldBack;
  }
  // The process may have closed its other connections an instant ago, with
  // the host yet to read their end: those count as gone before this one
  // counts, or whether it keeps its state would depend on timing.
  std::vector<uint64_t> hungUp;
  for (uint64_t id : client.open) {
    if (delegate_->HungUp(id)) hungUp.push_back(id);
  }
  for (uint64_t id : hungUp) {
    client.open.erase(id);
    delegate_->Close(id);
  }
  if (client.open.empty()) {
    // None of its connections is left open, only ones that calls still
    // hold: the process is dead once they let go, and this connection is
    // served after its death notice.
    client.waiting.push_back(std::move(pending));
    return Decision::kHeldBack;
  }
  return Activate(client, std::move(pending));
}

ClientTable::Decision ClientTable::Activate(Client& client, Pending pending) {
  const Peer peer = pending.peer;
  ++client.live;  // from here on the Delegate reports the connection gone
  const uint64_t id = delegate_->Serve(peer, std::move(pending.connection));
  if (id == 0) return Decision::kDropped;
  client.open.insert(id);
  HOST_LOGI("client connected: pid %d uid %u gid %u", peer.pid, static_cast<unsigned>(peer.uid),
            static_cast<unsigned>(peer.gid));
  return Decision::kServed;
}

void ClientTable::CloseAll(Client& client) {
  const std::set<uint64_t> ids = std::move(client.open);
  client.open.clear();
  for (uint64_t id : ids) delegate_->Close(id);
}

void ClientTable::ConnectionClosed(pid_t pid, uint64_t id) {
  auto it = clients_.find(pid);
  if (it != clients_.end()) it->second.open.erase(id);
}

void ClientTable::ConnectionGone(pid_t pid) {
  auto it = clients_.find(pid);
  if (it == clients_.end()) return;
  Client& client = it->second;
  if (--client.live > 0) {
    HOST_LOGI("connection of pid %d closed, %d left", pid, client.live);
    return;
  }
  if (client.dying) return;
  client.dying = true;
  HOST_LOGI("client gone: pid %d", pid);
  // Only now, after its last call: a call still running would otherwise
  // recreate state for a process that has been declared dead.
  delegate_->DeliverDeath(pid);
}

void ClientTable::DeathDelivered(pid_t pid) {
  auto it = clients_.find(pid);
  if (it == clients_.end()) return;
  if (it->second.watched) delegate_->UnwatchPidfd(it->second.pidfd.get());
  std::vector<Pending> waiting = std::move(it->second.waiting);
  clients_.erase(it);
  if (stopping_) return;  // `waiting` closes
  for (Pending& pending : waiting) {
    if (PidfdSaysExited(pending.pidfd.get())) continue;
    Place(std::move(pending));
  }
}

void ClientTable::PidfdExited(pid_t pid) {
  auto it = clients_.find(pid);
  if (it == clients_.end()) return;
  Client& client = it->second;
  // Level-triggered and it stays readable: watch it no longer.
  if (client.watched) delegate_->UnwatchPidfd(client.pidfd.get());
  client.watched = false;
  if (!client.open.empty()) {
    // A child may have inherited the socket; requests from it would carry
    // a pid that no longer names their sender.
    HOST_LOGI("pid %d has exited: closing its connections", pid);
    CloseAll(client);
  }
}

void ClientTable::Stop() {
  stopping_ = true;
  for (auto& entry : clients_) entry.second.waiting.clear();
}

}  // namespace host
}  // namespace krel
