#include "metrics_http_head.h"

#include <algorithm>
#include <cctype>

namespace krel {
namespace host {

namespace {

// The text between `name:` and the end of its line in `head` (lower-cased
// names, as `lowerHead` holds them), trimmed; "" when absent.
std::string_view HeaderValue(std::string_view lowerHead, std::string_view name) {
  const std::string key = "\n" + std::string(name) + ":";
  const size_t at = lowerHead.find(key);
  if (at == std::string_view::npos) return std::string_view();
  size_t begin = at + key.size();
  size_t end = lowerHead.find('\n', begin);
  if (end == std::string_view::npos) end = lowerHead.size();
  while (begin < end && (lowerHead[begin] == ' ' || lowerHead[begin] == '\t')) ++begin;
  while (end > begin && (lowerHead[end - 1] == ' ' || lowerHead[end - 1] == '\t' || lowerHead[end - 1] == '\r')) {
    --end;
  }
  return lowerHead.substr(begin, end - begin);
}

// Where the head in `in` ends (one past its blank line), or npos; the
// search starts at `from`, before which no end starts. Bare LF line ends
// are taken too. The first LF that a blank line follows gives the earliest
// end, so a longer `in` never moves it.
size_t HeadEnd(std::string_view in, size_t from) {
  for (size_t i = in.find('\n', from); i != std::string_view::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

HttpHeadReading ReadHttpRequestHead(std::string_view in, size_t maxHeadBytes, size_t searched) {
  HttpHeadReading reading;
  const std::string_view window = in.substr(0, maxHeadBytes);
  const size_t end = HeadEnd(window, std::min(searched, window.size()));
  if (end == std::string_view::npos) {
    if (in.size() >= maxHeadBytes) {
      reading.outcome = HttpHeadOutcome::kTooLarge;
    } else {
      // An LF among the last two bytes may yet start the end: "\n\r\n"
      // needs two more bytes, "\n\n" one.
      reading.searched = window.size() < 2 ? 0 : window.size() - 2;
    }
    return reading;
  }
  reading.consumed = end;
  const std::string_view head = in.substr(0, end);
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });

  // The request line: METHOD SP TARGET SP VERSION.
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? std::string_view::npos : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    reading.outcome = HttpHeadOutcome::kBadRequestLine;
    return reading;
  }
  const std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    reading.outcome = HttpHeadOutcome::kVersion;
    return reading;
  }
  const std::string_view length = HeaderValue(lower, "content-length");
  if ((!length.empty() && length != "0") || !HeaderValue(lower, "transfer-encoding").empty()) {
    reading.outcome = HttpHeadOutcome::kBody;
    return reading;
  }
  const std::string_view connection = HeaderValue(lower, "connection");
  reading.outcome = HttpHeadOutcome::kRequest;
  reading.request.method = std::string(line.substr(0, first));
  reading.request.target = std::string(line.substr(first + 1, second - first - 1));
  reading.request.http10 = version == "HTTP/1.0";
  reading.request.close = reading.request.http10 ? connection != "keep-alive" : connection == "close";
  return reading;
}

}  // namespace host
}  // namespace krel
