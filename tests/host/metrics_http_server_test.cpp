// The HTTP server behind /metrics on its own, over real TCP connections on
// loopback: what each request is answered, keep-alive and pipelining, the
// bound on connections that evicts the oldest idle one, and the deadline of
// a request head however slowly it trickles.
#include "metrics_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "krel/platform/unique_fd.h"

namespace krel {
namespace host {
namespace {

using namespace std::chrono_literals;

// A blocking client connection; reads give up after 20 s, so that a server
// that never answers fails the test instead of hanging it.
UniqueFd Dial(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return UniqueFd();
  timeval limit{20, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One response: its head and as much body as its Content-Length says (or
// everything up to the end of the stream); "" when the stream ended first.
// What came after it (the next answers) stays in `pending`.
std::string ReadResponse(int fd, bool withBody, std::string* pending) {
  std::string& in = *pending;
  char buffer[4096];
  for (;;) {
    const size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t want = std::string::npos;
      const size_t length = in.find("Content-Length: ");
      if (!withBody) {
        want = head + 4;
      } else if (length != std::string::npos && length < head) {
        want = head + 4 + std::stoul(in.substr(length + 16));
      }
      if (want != std::string::npos && in.size() >= want) {
        std::string response = in.substr(0, want);
        in.erase(0, want);
        return response;
      }
    }
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) return head == std::string::npos ? std::string() : std::exchange(in, std::string());
    in.append(buffer, static_cast<size_t>(got));
  }
}

std::string ReadResponse(int fd, bool withBody = true) {
  std::string pending;
  return ReadResponse(fd, withBody, &pending);
}

// Whether the server has closed `fd` (end of stream or reset), without
// sending anything more first.
bool ClosedByServer(int fd) {
  char byte;
  const ssize_t got = recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

class MetricsHttpServerTest : public ::testing::Test {
 protected:
  void Serve(MetricsHttpServer::Limits limits = MetricsHttpServer::Limits()) {
    server_ = std::make_unique<MetricsHttpServer>(
        "/metrics", "text/plain; version=0.0.4", [this] { return "scrape " + std::to_string(++scrapes_) + "\n"; },
        limits);
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    ASSERT_GT(server_->port(), 0);
  }

  std::atomic<int> scrapes_{0};
  std::unique_ptr<MetricsHttpServer> server_;
};

TEST_F(MetricsHttpServerTest, RequestsAreAnsweredByMethodPathAndVersion) {
  Serve();
  struct Case {
    std::string request;
    const char* status;  // the status line's start
    bool closes;         // the server closes after the answer
    const char* body;    // in the answer, or null for no body
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false, "scrape "},
      {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false, "scrape "},
      {"GET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK", false, "scrape "},  // bare line feeds
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false, nullptr},
      {"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", true, "scrape "},
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true, "scrape "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false, "not found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true, "GET only"},
      {"GET /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", "HTTP/1.1 400 Bad Request", true, "body"},
      {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request", true, "body"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", true, "request line"},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505", true, "HTTP/1.1 only"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431", true, "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    UniqueFd fd = Dial(server_->port());
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(SendAll(fd.get(), c.request));
    const std::string response = ReadResponse(fd.get(), c.body != nullptr);
    EXPECT_EQ(response.rfind(c.status, 0), 0u) << response;
    if (c.body != nullptr) {
      EXPECT_NE(response.find(c.body, response.find("\r\n\r\n")), std::string::npos) << response;
    }
    EXPECT_EQ(response.find("Connection: close") != std::string::npos, c.closes) << response;
    if (c.closes) {
      EXPECT_TRUE(ClosedByServer(fd.get()));
    } else {
      // Still open: a second request on it is answered.
      ASSERT_TRUE(SendAll(fd.get(), "GET /metrics HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(ReadResponse(fd.get()).rfind("HTTP/1.1 200 OK", 0), 0u);
    }
  }
}

TEST_F(MetricsHttpServerTest, PipelinedRequestsAreAnsweredInOrderEachWithAFreshBody) {
  Serve();
  UniqueFd fd = Dial(server_->port());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(
      SendAll(fd.get(), "GET /metrics HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n"));
  std::string pending;
  const std::string first = ReadResponse(fd.get(), true, &pending);
  const std::string second = ReadResponse(fd.get(), true, &pending);
  const std::string third = ReadResponse(fd.get(), true, &pending);
  EXPECT_NE(first.find("\r\n\r\nscrape 1\n"), std::string::npos) << first;
  EXPECT_EQ(second.rfind("HTTP/1.1 404", 0), 0u) << second;
  EXPECT_NE(third.find("\r\n\r\nscrape 2\n"), std::string::npos) << third;
}

TEST_F(MetricsHttpServerTest, PastItsBoundTheConnectionIdleLongestMakesRoom) {
  MetricsHttpServer::Limits limits;
  limits.maxConnections = 3;
  Serve(limits);
  // Three silent connections fill the bound, each accepted before the next.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(Dial(server_->port()));
    ASSERT_TRUE(silent.back().valid());
    ASSERT_TRUE(SendAll(silent.back().get(), "GET /metrics HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(ReadResponse(silent.back().get()).rfind("HTTP/1.1 200 OK", 0), 0u);
  }
  // A scrape is still answered: the connection that has waited longest for
  // its next request goes.
  UniqueFd scrape = Dial(server_->port());
  ASSERT_TRUE(scrape.valid());
  ASSERT_TRUE(SendAll(scrape.get(), "GET /metrics HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadResponse(scrape.get()).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(ClosedByServer(silent[0].get()));
  EXPECT_EQ(server_->counters().evicted.load(), 1u);
  // The others are still served.
  ASSERT_TRUE(SendAll(silent[1].get(), "GET /metrics HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadResponse(silent[1].get()).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(MetricsHttpServerTest, AHeadNotCompleteByItsDeadlineIsClosedHoweverSlowlyItTrickles) {
  MetricsHttpServer::Limits limits;
  limits.headDeadline = 300ms;
  limits.maxHeadBytes = 1 << 20;  // not the bound that ends it
  Serve(limits);
  UniqueFd silent = Dial(server_->port());
  UniqueFd trickle = Dial(server_->port());
  ASSERT_TRUE(silent.valid() && trickle.valid());
  ASSERT_TRUE(SendAll(trickle.get(), "GET /metrics HTTP/1.1\r\nX-Slow: "));
  // A byte every 20 ms: never silent for long, never a whole head. The
  // server closes it; the bound on the loop only stops a broken server.
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    closed = !SendAll(trickle.get(), "a");
    pollfd ready{trickle.get(), POLLIN, 0};
    if (!closed && poll(&ready, 1, 20) == 1) closed = ClosedByServer(trickle.get());
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(ClosedByServer(silent.get()));
  EXPECT_EQ(server_->counters().timedOut.load(), 2u);
  EXPECT_EQ(scrapes_.load(), 0);
}

}  // namespace
}  // namespace host
}  // namespace krel
