// MetricsHttpServer: the HTTP/1.1 server behind --metrics-address. It
// answers GET (and HEAD) of one path with a body made fresh for each request,
// 404 for any other path and 405 for any other method, and holds while local
// users open connections and say nothing, or trickle a request byte by byte:
//
//   - one thread, epoll over the listening socket, a wake-up eventfd and
//     every connection; nothing it does for one connection waits for another;
//   - at most Limits::maxConnections connections. One more evicts the
//     connection that has waited longest for its request (or, when every
//     connection is sending an answer, the one that has been sending
//     longest), so a new scrape is never refused;
//   - a request head must be complete within Limits::headDeadline of the
//     moment the connection began to wait for it (accepted, or its previous
//     answer sent), however slowly it trickles, and within
//     Limits::maxHeadBytes (431 past that); an answer must be taken by the
//     client within Limits::sendDeadline. Past a deadline the connection is
//     closed. After an answer that closes the connection the server shuts
//     its side and drops what the client still sends until the client
//     closes (within headDeadline), so that the answer is not lost to a
//     reset;
//   - keep-alive as HTTP/1.1 has it (Connection: close, and HTTP/1.0, close
//     after the answer); requests are answered one at a time in order. A
//     request that announces a body (Content-Length other than 0,
//     Transfer-Encoding) is answered 400 and the connection closed. The
//     head is read by ReadHttpRequestHead (metrics_http_head.h), a pure
//     function of the bytes in and the bound.
//
// Why not the HTTP server of prometheus-cpp's pull exposer (civetweb): it
// serves each connection on a thread of a fixed pool for the connection's
// whole life, so as many silent peers as there are threads make every scrape
// wait for their request timeout, and a few hundred keep it unavailable for
// as long as they like; it has no bound that evicts an idle connection for a
// new one, and its stop waits for the poll interval of its threads (a host
// with metrics took 1.7 s to stop, 52 ms without).
// No HTTP library among Debian's is both single-threaded and able to evict
// idle connections and bound a whole request head (libmicrohttpd refuses
// connections past its limit and times out inactivity only), and a server of
// GET for one path is small; the body is still prometheus-cpp's text format.
//
// Threading: Start and Stop (and the destructor, which stops) belong to the
// owner thread; everything else runs on the server's own thread, which calls
// `body` there for each request (so `body` must be safe from a thread of its
// own). counters() may be read from any thread.
// Descriptors: the server owns its listening socket, its epoll instance, its
// eventfd and every connection it accepted, and a spare descriptor on
// /dev/null that it gives up for an instant to refuse a connection when the
// process has no descriptor left; all are closed by Stop.
#ifndef KREL_HOST_SRC_METRICS_HTTP_SERVER_H_
#define KREL_HOST_SRC_METRICS_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"

namespace krel {
namespace host {

class MetricsHttpServer {
 public:
  struct Limits {
    int maxConnections = 256;
    std::chrono::milliseconds headDeadline{2000};
    std::chrono::milliseconds sendDeadline{10000};
    size_t maxHeadBytes = 8192;
  };
  // What the server did with connections it closed on its own.
  struct Counters {
    std::atomic<uint64_t> evicted{0};   // for a newer connection, past maxConnections
    std::atomic<uint64_t> timedOut{0};  // past headDeadline or sendDeadline
    std::atomic<uint64_t> refused{0};   // no descriptor left in the process
  };

  // Serves `body()` at `path` ("/metrics") with `contentType`.
  MetricsHttpServer(std::string path, std::string contentType, std::function<std::string()> body, Limits limits);
  ~MetricsHttpServer();
  MetricsHttpServer(const MetricsHttpServer&) = delete;
  MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

  // Binds `address` (HOST:PORT, [IPV6]:PORT; port 0 takes a free one),
  // listens and starts the thread. The failure's message() says why.
  Status Start(const std::string& address);
  // The bound port, 0 before Start.
  int port() const { return port_; }
  // Closes every connection and the socket; at once, whatever the clients do.
  void Stop();

  const Counters& counters() const { return counters_; }

 private:
  class Loop;

  const std::string path_;
  const std::string contentType_;
  const std::function<std::string()> body_;
  const Limits limits_;
  int port_ = 0;
  UniqueFd listener_;
  UniqueFd wake_;
  Counters counters_;
  std::thread thread_;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_METRICS_HTTP_SERVER_H_
