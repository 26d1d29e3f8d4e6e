// The /metrics server's request-head reader on its own: the edges of the
// bound on a head, where a head ends (also when it trickles in), what the
// request line and headers make of it, and that the bytes after a head are
// left for the next one.
// What each outcome is answered, over real connections, is
// metrics_http_server_test.cpp's.
#include "metrics_http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace krel {
namespace host {
namespace {

const char* Name(HttpHeadOutcome outcome) {
  switch (outcome) {
    case HttpHeadOutcome::kIncomplete:
      return "incomplete";
    case HttpHeadOutcome::kRequest:
      return "request";
    case HttpHeadOutcome::kTooLarge:
      return "too large";
    case HttpHeadOutcome::kBadRequestLine:
      return "bad request line";
    case HttpHeadOutcome::kVersion:
      return "version";
    case HttpHeadOutcome::kBody:
      return "body";
  }
  return "?";
}

TEST(MetricsHttpHeadTest, AHeadIsTakenWithinItsBoundAndRefusedPastIt) {
  const std::string scrape = "GET /metrics HTTP/1.1\r\n\r\n";  // 25 bytes
  struct Case {
    std::string in;
    size_t bound;
    HttpHeadOutcome outcome;
    size_t consumed;
  };
  const Case cases[] = {
      {scrape, 25, HttpHeadOutcome::kRequest, 25},                          // exactly the bound
      {scrape, 24, HttpHeadOutcome::kTooLarge, 0},                          // one past it
      {scrape.substr(0, 24), 25, HttpHeadOutcome::kIncomplete, 0},          // the last byte still to come
      {scrape.substr(0, 24), 24, HttpHeadOutcome::kTooLarge, 0},            // the bound reached without an end
      {scrape + std::string(100, 'x'), 25, HttpHeadOutcome::kRequest, 25},  // what follows is not the head's
      {scrape + scrape, 25, HttpHeadOutcome::kRequest, 25},                 // pipelined: the first one
      {"GET / HTTP/1.1\n\nGET", 8192, HttpHeadOutcome::kRequest, 16},       // bare line feeds
      {"GET / HTTP/1.1\n\r\n", 8192, HttpHeadOutcome::kRequest, 17},
      {"GET / HTTP/1.1\r\n\r", 8192, HttpHeadOutcome::kIncomplete, 0},
      {"", 8192, HttpHeadOutcome::kIncomplete, 0},
      {"", 0, HttpHeadOutcome::kTooLarge, 0},
      {"\n\n", 8192, HttpHeadOutcome::kBadRequestLine, 2},
      {"GET /metrics\r\n\r\n", 8192, HttpHeadOutcome::kBadRequestLine, 16},
      {"GET /a b HTTP/1.1\r\n\r\n", 8192, HttpHeadOutcome::kBadRequestLine, 21},
      {"GET /metrics HTTP/2.0\r\n\r\n", 8192, HttpHeadOutcome::kVersion, 25},
      {"GET /metrics http/1.1\r\n\r\n", 8192, HttpHeadOutcome::kVersion, 25},
      {"GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 8192, HttpHeadOutcome::kBody, 37},
      {"GET / HTTP/1.1\r\ncontent-length:  0 \r\n\r\n", 8192, HttpHeadOutcome::kRequest, 39},
      {"GET / HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\n\r\n", 8192, HttpHeadOutcome::kBody, 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " / " + std::to_string(c.bound));
    const HttpHeadReading reading = ReadHttpRequestHead(c.in, c.bound);
    EXPECT_STREQ(Name(reading.outcome), Name(c.outcome));
    EXPECT_EQ(reading.consumed, c.consumed);
  }
}

// A head trickled one byte at a time, each reading going on from where the
// last one stopped searching, is found where it is found at once: also an
// end split across two readings, and a head of little but line feeds.
TEST(MetricsHttpHeadTest, ATrickledHeadIsSearchedOnFromWhereTheLastReadingStopped) {
  std::string feeds = "GET / HTTP/1.1";
  while (feeds.size() < 200) feeds += "\nX";
  const std::string heads[] = {
      "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metrics HTTP/1.1\n\n",
      "GET /metrics HTTP/1.1\n\r\n",
      "GET /metrics HTTP/1.1\r\nX: a\n\r\r\n\r\n",
      feeds + "\n\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    const std::string in = head + "GET /next HTTP/1.1\r\n\r\n";
    const HttpHeadReading atOnce = ReadHttpRequestHead(in, 8192);
    ASSERT_EQ(atOnce.outcome, HttpHeadOutcome::kRequest);
    ASSERT_EQ(atOnce.consumed, head.size());
    size_t searched = 0;
    for (size_t size = 1;; ++size) {
      const HttpHeadReading reading = ReadHttpRequestHead(std::string_view(in).substr(0, size), 8192, searched);
      if (reading.outcome == HttpHeadOutcome::kIncomplete) {
        ASSERT_LT(size, head.size());
        EXPECT_EQ(reading.searched, size < 2 ? 0 : size - 2);
        searched = reading.searched;
        continue;
      }
      EXPECT_EQ(size, head.size());
      EXPECT_EQ(reading.outcome, HttpHeadOutcome::kRequest);
      EXPECT_EQ(reading.consumed, head.size());
      EXPECT_EQ(reading.searched, 0u);
      break;
    }
  }
}

TEST(MetricsHttpHeadTest, TheRequestLineAndConnectionHeaderMakeTheHead) {
  struct Case {
    const char* in;
    const char* method;
    const char* target;
    bool http10;
    bool close;
  };
  const Case cases[] = {
      {"GET /metrics?name[]=x HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/metrics?name[]=x", false, false},
      {"head /metrics HTTP/1.1\r\n\r\n", "head", "/metrics", false, false},
      {" /metrics HTTP/1.1\r\n\r\n", "", "/metrics", false, false},
      {"GET  HTTP/1.1\r\n\r\n", "GET", "", false, false},
      {"GET / HTTP/1.1\r\nConnection: Close \r\n\r\n", "GET", "/", false, true},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "GET", "/", false, false},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", true, true},
      {"GET / HTTP/1.0\r\nconnection:\tKeep-Alive\r\n\r\n", "GET", "/", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const HttpHeadReading reading = ReadHttpRequestHead(c.in, 8192);
    ASSERT_EQ(reading.outcome, HttpHeadOutcome::kRequest);
    EXPECT_EQ(reading.request.method, c.method);
    EXPECT_EQ(reading.request.target, c.target);
    EXPECT_EQ(reading.request.http10, c.http10);
    EXPECT_EQ(reading.request.close, c.close);
  }
}

}  // namespace
}  // namespace host
}  // namespace krel
