// libFuzzer target for the request-head reader of the /metrics HTTP server
// (host/src/metrics_http_head.h), which reads what any local user sends to
// the metrics port.
//
// Input: byte 0 the bound on a head (0: the server's default, 8192; else
// that many bytes), byte 1 how the rest is split into the chunks a client
// trickles (low 4 bits k: each chunk 1 to 2^k bytes, k = 0 one byte at a
// time; high 4 bits seed the draw of the sizes), then the bytes the client
// sends: one request head or several, pipelined.
//
// The stream is read as the server reads a connection: after each chunk
// the reader is asked about what is buffered, going on from where its last
// reading of the same head stopped searching; a head it takes is dropped
// from the front and the next one is read, until a refusal or a head that
// closes the connection. Beyond the sanitizers, it aborts when
//   - the reader touches a byte past what it was given, or past the bound
//     (both kept poisoned under ASan while it runs);
//   - a head it takes, or a head it refuses, is longer than the bound or
//     than what was given; it waits for more with the bound reached, or
//     says the bound is reached below it;
//   - a head, read again on its own (under its own length as the bound
//     too), is not read the same; a head it takes, written out again
//     plainly, does not read back as the same method, target, version and
//     close; a method or target holds SP, CR or LF;
//   - it says it searched more than it was given; a decision it makes
//     going on from an earlier search is not the one it makes searching
//     afresh; the heads read from the chunks are not those read from the
//     whole stream at once (a decision changed with bytes that came later,
//     or a search that went on from an earlier one missed the end).
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics_http_head.h"

namespace {

using krel::host::HttpHeadOutcome;
using krel::host::HttpHeadReading;
using krel::host::HttpRequestHead;
using krel::host::ReadHttpRequestHead;

constexpr size_t kServerBound = 8192;  // MetricsHttpServer::Limits::maxHeadBytes

bool Same(const HttpHeadReading& a, const HttpHeadReading& b) {
  return a.outcome == b.outcome && a.consumed == b.consumed && a.searched == b.searched &&
         a.request.method == b.request.method && a.request.target == b.request.target &&
         a.request.http10 == b.request.http10 && a.request.close == b.request.close;
}

// The client's bytes in a buffer of their own, where the reader may touch
// only the part it is given and only up to the bound: the rest is poisoned
// while it runs.
class Stream {
 public:
  explicit Stream(std::string_view bytes) : size_(bytes.size()), bytes_(new char[std::max<size_t>(size_, 1)]) {
    std::copy(bytes.begin(), bytes.end(), bytes_.get());
  }
  ~Stream() { ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), size_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  size_t size() const { return size_; }
  std::string_view View(size_t begin, size_t end) const { return std::string_view(bytes_.get() + begin, end - begin); }

  // ReadHttpRequestHead over bytes [begin, end).
  HttpHeadReading Read(size_t begin, size_t end, size_t bound, size_t searched = 0) const {
    const size_t allowed = begin + std::min(end - begin, bound);
    ASAN_POISON_MEMORY_REGION(bytes_.get(), begin);
    ASAN_POISON_MEMORY_REGION(bytes_.get() + allowed, size_ - allowed);
    HttpHeadReading reading = ReadHttpRequestHead(View(begin, end), bound, searched);
    ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), size_);
    return reading;
  }

 private:
  const size_t size_;
  const std::unique_ptr<char[]> bytes_;
};

bool Plain(const std::string& field) { return field.find_first_of(" \r\n") == std::string::npos; }

// The head `request` stands for, written out as a client would.
std::string Written(const HttpRequestHead& request) {
  std::string out = request.method + " " + request.target + (request.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  if (request.http10 && !request.close) out += "Connection: keep-alive\r\n";
  if (!request.http10 && request.close) out += "Connection: close\r\n";
  return out + "\r\n";
}

// What one reading of bytes [begin, end), searched from `searched` on,
// must hold.
void Check(const Stream& stream, size_t begin, size_t end, size_t bound, size_t searched,
           const HttpHeadReading& reading) {
  const size_t buffered = end - begin;
  if (searched != 0 && reading.outcome != HttpHeadOutcome::kIncomplete &&
      !Same(stream.Read(begin, end, bound), reading)) {
    std::abort();
  }
  switch (reading.outcome) {
    case HttpHeadOutcome::kIncomplete:
      if (buffered >= bound || reading.consumed != 0 || reading.searched > buffered) std::abort();
      return;
    case HttpHeadOutcome::kTooLarge:
      if (buffered < bound || reading.consumed != 0 || reading.searched != 0) std::abort();
      return;
    case HttpHeadOutcome::kRequest:
    case HttpHeadOutcome::kBadRequestLine:
    case HttpHeadOutcome::kVersion:
    case HttpHeadOutcome::kBody:
      break;
  }
  if (reading.consumed == 0 || reading.consumed > buffered || reading.consumed > bound || reading.searched != 0) {
    std::abort();
  }
  // The head alone, under the same bound and under its own length.
  if (!Same(stream.Read(begin, begin + reading.consumed, bound), reading)) std::abort();
  if (!Same(stream.Read(begin, begin + reading.consumed, reading.consumed), reading)) std::abort();
  if (reading.outcome != HttpHeadOutcome::kRequest) return;
  if (!Plain(reading.request.method) || !Plain(reading.request.target)) std::abort();
  const std::string written = Written(reading.request);
  const Stream again(written);
  const HttpHeadReading reread = again.Read(0, written.size(), written.size());
  if (reread.outcome != HttpHeadOutcome::kRequest || reread.consumed != written.size()) std::abort();
  HttpHeadReading expected = reading;
  expected.consumed = written.size();
  if (!Same(reread, expected)) std::abort();
}

// The readings a connection makes of `stream` arriving in chunks of
// `chunks` bytes (the last one takes what is left), up to a refusal or a
// head that closes the connection; then the incomplete rest, if any.
std::vector<HttpHeadReading> Serve(const Stream& stream, size_t bound, const std::vector<size_t>& chunks) {
  std::vector<HttpHeadReading> readings;
  size_t begin = 0;     // the front of what is buffered
  size_t end = 0;       // one past the last byte received
  size_t searched = 0;  // of the head at `begin`
  for (size_t i = 0; end < stream.size(); ++i) {
    end = i < chunks.size() ? std::min(stream.size(), end + chunks[i]) : stream.size();
    for (;;) {
      const HttpHeadReading reading = stream.Read(begin, end, bound, searched);
      Check(stream, begin, end, bound, searched, reading);
      searched = reading.searched;
      if (reading.outcome == HttpHeadOutcome::kIncomplete) break;
      readings.push_back(reading);
      if (reading.outcome != HttpHeadOutcome::kRequest || reading.request.close) return readings;
      begin += reading.consumed;
    }
  }
  if (begin < end) readings.push_back(stream.Read(begin, end, bound));
  return readings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t bound = data[0] == 0 ? kServerBound : data[0];
  const Stream stream(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));

  std::vector<size_t> chunks;
  const unsigned widest = data[1] & 0x0f;
  uint32_t draw = 0x9e3779b9u ^ (static_cast<uint32_t>(data[1] >> 4) * 0x85ebca6bu);
  for (size_t sent = 0; sent < stream.size();) {
    draw ^= draw << 13;
    draw ^= draw >> 17;
    draw ^= draw << 5;
    chunks.push_back(1 + (draw & ((1u << widest) - 1)));
    sent += chunks.back();
  }

  const std::vector<HttpHeadReading> whole = Serve(stream, bound, {});
  const std::vector<HttpHeadReading> trickled = Serve(stream, bound, chunks);
  if (whole.size() != trickled.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    if (!Same(whole[i], trickled[i])) std::abort();
  }
  return 0;
}
