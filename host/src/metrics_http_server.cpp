/*
 * Runs a small HTTP server on one thread around an epoll loop. Start binds the socket, registers
 * it and the wake-up eventfd, and hands the epoll instance to a Loop that lives as long as the
 * thread. A connection goes from Accept through Read, Serve, Answer and Send, then back to waiting
 * for input, and each move also changes its list and its epoll interest. Both lists are kept
 * oldest first, which is what Timeout, Expire and Evict rely on. Close destroys the Connection, so
 * a caller must not touch its reference after a call that may have closed it.
 */
#include "metrics_http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "epoll_control.h"
#include "host_log.h"
#include "metrics_http_head.h"

namespace krel {
namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// The tags travel in epoll's 64-bit user data and tell the event sources apart. Connections count
// up from 2, so they never collide with the listener or the wake-up.
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kFirstConnectionTag = 2;
// Connections accepted per wake-up, so that a flood of new ones does not
// hold up the requests of those already open.
constexpr int kAcceptsPerWake = 64;
// The most one recv takes per wake-up; what is left in the socket is reported again by the next
// epoll_wait, so a busy client cannot hold the thread.
constexpr size_t kReadChunk = 4096;

// Content-Length is taken from the body even when `head` leaves the body out, so HEAD announces
// the size GET would send. With the body "GET only\n" it is 9. A non-empty `extra` must bring its
// own CRLF, since the blank line that ends the head follows directly.
std::string Response(const char* status, const std::string& contentType, const std::string& body, bool head, bool close,
                     const char* extra = "") {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + contentType +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += body;
  return out;
}

}  // namespace

// The server's thread and everything only it touches.
class MetricsHttpServer::Loop {
 public:
  Loop(MetricsHttpServer* server, int epoll) : server_(server), epoll_(epoll) {}

  // Returns only when Stop wakes it or epoll_wait fails for a reason other than a signal. Expire
  // runs after every batch, also after one that is empty because Timeout ran out.
  void Run() {
    spare_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    epoll_event events[64];
    for (;;) {
      const int ready = epoll_wait(epoll_.get(), events, 64, Timeout());
      if (ready < 0 && errno != EINTR) {
        HOST_LOGE("metrics: epoll_wait failed: %s; no more scrapes", std::strerror(errno));
        return;
      }
      for (int i = 0; i < ready; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) return;  // Stop
        if (tag == kListenerTag) {
          Accept();
          continue;
        }
        auto found = connections_.find(tag);
        // A tag is looked up rather than a pointer stored in the event, because an earlier event
        // of the batch may have closed this connection, for instance by an eviction in Accept.
        // Tags are not reused, so a stale event cannot reach a newer connection that got the same
        // descriptor number.
        if (found == connections_.end()) continue;  // closed earlier in this batch
        Connection& connection = *found->second;
        // A connection that is draining commonly ends here too: once both directions are shut,
        // epoll reports EPOLLHUP.
        if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          Close(connection);
        } else if (connection.sending) {
          Send(connection);
        } else {
          Read(connection);
        }
      }
      Expire();
    }
  }

 private:
  struct Connection {
    uint64_t tag = 0;
    UniqueFd fd;
    bool sending = false;
    bool closeAfter = false;
    bool draining = false;    // answered and shut for writing: waits for the client's end
    // Set when the connection enters a list and not moved by partial reads or sends, so trickling
    // bytes does not extend a deadline.
    Clock::time_point since;  // the head's start, or the answer's
    std::string in;
    size_t searched = 0;  // of the head at the front of `in`: ReadHttpRequestHead's
    std::string out;
    size_t sent = 0;
    // Lets the connection be taken out of the middle of its list without a search; it must be
    // renewed at each move to another list.
    std::list<Connection*>::iterator place;  // in waiting_ or sending_
  };

  // Goes by `sending`, so the entry must be erased before that flag is changed, as Answer does.
  std::list<Connection*>& Queue(const Connection& connection) { return connection.sending ? sending_ : waiting_; }

  // Milliseconds until the earliest deadline, or -1 to sleep without limit when no connection is
  // open. Only the fronts need looking at, since each list is ordered by `since`.
  int Timeout() const {
    Clock::time_point next = Clock::time_point::max();
    if (!waiting_.empty()) next = waiting_.front()->since + server_->limits_.headDeadline;
    if (!sending_.empty()) next = std::min(next, sending_.front()->since + server_->limits_.sendDeadline);
    if (next == Clock::time_point::max()) return -1;
    // Rounded up, so that the loop does not wake just short of a deadline and spin with a zero
    // timeout: 0.4 ms left gives 1. The cap of 60000 keeps the value within int; waking early only
    // leads to a new calculation.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60000));
  }

  // Close takes the front off its list, which is what moves these loops on. A draining connection
  // is closed by the same head deadline but not counted, as its answer has already been sent.
  void Expire() {
    const Clock::time_point now = Clock::now();
    while (!waiting_.empty() && waiting_.front()->since + server_->limits_.headDeadline <= now) {
      if (!waiting_.front()->draining) ++server_->counters_.timedOut;
      Close(*waiting_.front());
    }
    while (!sending_.empty() && sending_.front()->since + server_->limits_.sendDeadline <= now) {
      ++server_->counters_.timedOut;
      Close(*sending_.front());
    }
  }

  // Makes room for one more connection: the one that has waited longest
  // for its request goes, else the one that has been sending longest.
  void Evict() {
    std::list<Connection*>& queue = waiting_.empty() ? sending_ : waiting_;
    if (queue.empty()) return;
    ++server_->counters_.evicted;
    Close(*queue.front());
  }

  void Accept() {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      int fd = accept4(server_->listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Evict frees a descriptor by closing a connection, so it also runs below maxConnections
        // when the process or the system is out of descriptors.
        if ((errno == EMFILE || errno == ENFILE) && !connections_.empty()) {
          Evict();  // its descriptor serves the next try
          continue;
        }
        if ((errno == EMFILE || errno == ENFILE) && spare_.valid()) {
          // Nothing of ours to give up: take the connection off the queue
          // with the spare descriptor and close it, or it would wake us
          // again and again.
          spare_.reset();
          const int refused = accept4(server_->listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (refused >= 0) close(refused);
          ++server_->counters_.refused;
          spare_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
          continue;
        }
        return;  // EAGAIN, or nothing to be done about it now
      }
      // Done before the new connection enters a list, so it cannot evict itself. With a limit of
      // 256 and 256 open, one goes and the count returns to 256.
      if (static_cast<int>(connections_.size()) >= server_->limits_.maxConnections) Evict();
      auto connection = std::make_unique<Connection>();
      connection->tag = nextTag_++;
      connection->fd.reset(fd);
      connection->since = Clock::now();
      // Registered before it enters the list and the map: on failure the unique_ptr simply closes
      // the descriptor and nothing else refers to the connection.
      if (EpollControl(epoll_.get(), EPOLL_CTL_ADD, fd, EPOLLIN, connection->tag) != 0) continue;
      waiting_.push_back(connection.get());
      connection->place = std::prev(waiting_.end());
      Connection& added = *connection;
      // The map owns the Connection on the heap, so the raw pointers in the lists and `added` stay
      // good when the map rehashes.
      connections_.emplace(connection->tag, std::move(connection));
      // A scraper sends its request with the connection: answer it now.
      Read(added);
    }
  }

  void Read(Connection& connection) {
    if (connection.draining) {
      char discard[kReadChunk];
      const ssize_t got = recv(connection.fd.get(), discard, sizeof(discard), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) Close(connection);
      return;
    }
    // Allows one byte past the bound and is never 0, because a recv of length 0 would return 0 and
    // look like the client's end of stream. With a bound of 8192 and 8000 bytes held, room is 193.
    const size_t room =
        server_->limits_.maxHeadBytes + 1 - std::min(connection.in.size(), server_->limits_.maxHeadBytes);
    char buffer[kReadChunk];
    const ssize_t got = recv(connection.fd.get(), buffer, std::min(room, sizeof(buffer)), 0);
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close(connection);
      return;
    }
    // Complete heads are served as soon as they are read, so at most an unfinished one is dropped
    // here.
    if (got == 0) {
      Close(connection);
      return;
    }
    connection.in.append(buffer, static_cast<size_t>(got));
    Serve(connection);
  }

  // Answers the request at the front of `in` once its head is complete.
  void Serve(Connection& connection) {
    const HttpHeadReading reading =
        ReadHttpRequestHead(connection.in, server_->limits_.maxHeadBytes, connection.searched);
    // Back to 0 for any outcome but kIncomplete, which the next head needs, as its bytes move to
    // the front of `in`.
    connection.searched = reading.searched;
    switch (reading.outcome) {
      case HttpHeadOutcome::kIncomplete:
        return;
      case HttpHeadOutcome::kTooLarge:
        Answer(connection,
               Response("431 Request Header Fields Too Large", "text/plain", "request head too large\n", false, true),
               true);
        return;
      case HttpHeadOutcome::kBadRequestLine:
        Answer(connection, Response("400 Bad Request", "text/plain", "bad request line\n", false, true), true);
        return;
      case HttpHeadOutcome::kVersion:
        Answer(connection, Response("505 HTTP Version Not Supported", "text/plain", "HTTP/1.1 only\n", false, true),
               true);
        return;
      case HttpHeadOutcome::kBody:
        Answer(connection, Response("400 Bad Request", "text/plain", "a request body is not taken\n", false, true),
               true);
        return;
      case HttpHeadOutcome::kRequest:
        break;
    }
    // Must come before Answer, because Send may go straight on to Serve whatever is left in `in`.
    // The request's strings are copies and survive the erase.
    connection.in.erase(0, reading.consumed);
    const HttpRequestHead& request = reading.request;
    const bool headOnly = request.method == "HEAD";
    if (request.method != "GET" && !headOnly) {
      Answer(connection,
             Response("405 Method Not Allowed", "text/plain", "GET only\n", false, true, "Allow: GET, HEAD\r\n"), true);
      return;
    }
    // Without a '?' find gives npos and the whole target is kept; "/metrics?x=1" becomes
    // "/metrics".
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path != server_->path_) {
      Answer(
          connection,
          Response("404 Not Found", "text/plain", "not found; try " + server_->path_ + "\n", headOnly, request.close),
          request.close);
      return;
    }
    Answer(connection, Response("200 OK", server_->contentType_, server_->body_(), headOnly, request.close),
           request.close);
  }

  // Sends `response`, now as far as the socket takes it, the rest when it
  // has room.
  void Answer(Connection& connection, std::string response, bool closeAfter) {
    Queue(connection).erase(connection.place);
    connection.sending = true;
    connection.closeAfter = closeAfter;
    connection.out = std::move(response);
    connection.sent = 0;
    connection.since = Clock::now();
    sending_.push_back(&connection);
    connection.place = std::prev(sending_.end());
    // Input is not polled while an answer is being sent, so further requests stay in the socket
    // and answers keep their order. Send switches back to EPOLLIN when it is done.
    EpollControl(epoll_.get(), EPOLL_CTL_MOD, connection.fd.get(), EPOLLOUT, connection.tag);
    Send(connection);
  }

  // Called from Answer and again for each EPOLLOUT. On a full socket it returns with `sent` kept:
  // if 4096 of 10000 bytes were taken, the next call starts at offset 4096. MSG_NOSIGNAL turns a
  // write to a closed peer into an error instead of a SIGPIPE.
  void Send(Connection& connection) {
    while (connection.sent < connection.out.size()) {
      const ssize_t sent = send(connection.fd.get(), connection.out.data() + connection.sent,
                                connection.out.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) Close(connection);
        return;
      }
      connection.sent += static_cast<size_t>(sent);
    }
    // Waiting for the next request from now on, or, after an answer that
    // closes, for the client to close: what it still sends is read and
    // dropped, since closing with unread bytes would reset the connection
    // and could take the answer with it.
    sending_.erase(connection.place);
    connection.sending = false;
    connection.out.clear();
    connection.out.shrink_to_fit();
    connection.since = Clock::now();
    waiting_.push_back(&connection);
    connection.place = std::prev(waiting_.end());
    EpollControl(epoll_.get(), EPOLL_CTL_MOD, connection.fd.get(), EPOLLIN, connection.tag);
    // Pipelined requests are dropped with `in`. The connection is already in waiting_ with a new
    // `since`, so the head deadline also bounds the drain.
    if (connection.closeAfter) {
      connection.draining = true;
      connection.in.clear();
      shutdown(connection.fd.get(), SHUT_WR);
      return;
    }
    if (!connection.in.empty()) Serve(connection);  // a request sent before this answer
  }

  // The list entry and the epoll registration go first, as both need the Connection that the last
  // line destroys.
  void Close(Connection& connection) {
    Queue(connection).erase(connection.place);
    EpollControl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), 0, 0);
    connections_.erase(connection.tag);  // closes the descriptor
  }

  MetricsHttpServer* const server_;
  UniqueFd epoll_;
  UniqueFd spare_;
  uint64_t nextTag_ = kFirstConnectionTag;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  // Oldest first: those waiting for a request head, those sending an answer.
  std::list<Connection*> waiting_;
  // Between events a connection is in exactly one of the two lists; draining ones are in waiting_.
  std::list<Connection*> sending_;
};

MetricsHttpServer::MetricsHttpServer(std::string path, std::string contentType, std::function<std::string()> body,
                                     Limits limits)
    : path_(std::move(path)), contentType_(std::move(contentType)), body_(std::move(body)), limits_(limits) {}

// A std::thread still joinable at destruction would end the process, so the thread is joined
// first.
MetricsHttpServer::~MetricsHttpServer() { Stop(); }

Status MetricsHttpServer::Start(const std::string& address) {
  // The last colon splits off the port, so "[::1]:9100" gives "[::1]" and "9100"; the brackets are
  // then removed for getaddrinfo. An empty host, as in ":9100", becomes null and, with AI_PASSIVE,
  // the wildcard address.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Status(StatusCode::kInvalidArgument, "no port in " + address);
  std::string host = address.substr(0, colon);
  const std::string service = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    return Status(StatusCode::kFailedPrecondition,
                  "cannot serve metrics on " + address + ": " + gai_strerror(resolved));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  int error = 0;
  // The first address that can be bound and listened on is used; `error` keeps the last failure
  // for the message.
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    UniqueFd fd(socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol));
    if (!fd.valid()) {
      error = errno;
      continue;
    }
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd.get(), at->ai_addr, at->ai_addrlen) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
      error = errno;
      continue;
    }
    // Asks the socket for its port, since with port 0 the kernel picked it.
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listener_ = std::move(fd);
    break;
  }
  if (!listener_.valid()) {
    return Status(StatusCode::kFailedPrecondition,
                  "cannot serve metrics on " + address + ": " + std::strerror(error != 0 ? error : EADDRNOTAVAIL));
  }
  UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll.valid() || !wake_.valid() ||
      EpollControl(epoll.get(), EPOLL_CTL_ADD, listener_.get(), EPOLLIN, kListenerTag) != 0 ||
      EpollControl(epoll.get(), EPOLL_CTL_ADD, wake_.get(), EPOLLIN, kWakeTag) != 0) {
    // Saved first, because closing the descriptors may overwrite errno.
    const int failed = errno;
    listener_.reset();
    wake_.reset();
    return SystemError("cannot serve metrics on " + address, failed);
  }
  // The thread's lambda holds the last reference once Start returns, so the Loop is destroyed with
  // the thread, and with it the epoll instance and the connections.
  auto loop = std::make_shared<Loop>(this, epoll.release());
  thread_ = std::thread([loop] { loop->Run(); });
  return Status();
}

// May be called repeatedly or without a Start: the thread is then not joinable and the resets find
// nothing to close. The listener and the eventfd are closed only after the join, as the loop uses
// them until then.
void MetricsHttpServer::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof(one));
    thread_.join();  // the loop and its connections go with it
  }
  listener_.reset();
  wake_.reset();
}

}  // namespace host
}  // namespace krel
