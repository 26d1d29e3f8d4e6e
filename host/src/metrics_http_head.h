// ReadHttpRequestHead: how the /metrics HTTP server (metrics_http_server.h)
// reads the request at the front of a connection's input. Bytes in, a
// parsed head or a refusal out; the server turns a refusal into its answer
// (431, 400, 505) and a head into 200, 404 or 405 by method and path.
//
//   - The head ends at its first blank line, CRLF or bare LF ("\n\n",
//     "\n\r\n"). Only the first maxHeadBytes bytes are looked at: a head
//     longer than that (blank line included) is never taken, and once that
//     many bytes are in without a blank line the answer is kTooLarge, so a
//     connection never buffers more than the bound for a head.
//   - The request line is METHOD SP TARGET SP VERSION, up to its first CR or
//     LF; VERSION is HTTP/1.1 or HTTP/1.0.
//   - Header names are matched without case, values trimmed of spaces and
//     tabs: Content-Length other than 0, or any Transfer-Encoding, announce a
//     body, which is refused; Connection decides whether the connection
//     closes after the answer (HTTP/1.1: only "close" closes; HTTP/1.0: all
//     but "keep-alive" close).
//   - A decision once made does not change with bytes that arrive later: a
//     head (or refusal) read from a prefix of the input is the one the whole
//     input gives, and nothing after the head is looked at. The bytes after
//     it are the next request's, as a pipelining client sends them.
//   - A head that trickles in is not searched again from its start each
//     time: a reading that waits for more says how far it searched, and the
//     next call, with more bytes of the same head, goes on from there. So a
//     client that sends a head of n bytes one byte at a time costs O(n) in
//     all, not O(n^2), whatever the bytes (a head made of line feeds costs
//     the most to search).
//
// Threading: a stateless function, safe from any thread. Descriptors: none.
#ifndef KREL_HOST_SRC_METRICS_HTTP_HEAD_H_
#define KREL_HOST_SRC_METRICS_HTTP_HEAD_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace krel {
namespace host {

enum class HttpHeadOutcome {
  kIncomplete,      // no blank line yet, fewer than maxHeadBytes bytes in: read more
  kRequest,         // a head the server answers by method and path: `request` holds it
  kTooLarge,        // maxHeadBytes bytes in and no blank line within them (431)
  kBadRequestLine,  // not METHOD SP TARGET SP VERSION (400)
  kVersion,         // neither HTTP/1.1 nor HTTP/1.0 (505)
  kBody,            // Content-Length other than 0, or Transfer-Encoding (400)
};

struct HttpRequestHead {
  std::string method;   // as sent (case kept); no SP, CR or LF in it
  std::string target;   // as sent, query included; no SP, CR or LF in it
  bool http10 = false;  // HTTP/1.0, else HTTP/1.1
  bool close = false;   // the connection closes after the answer
};

struct HttpHeadReading {
  HttpHeadOutcome outcome = HttpHeadOutcome::kIncomplete;
  // The head's length, blank line included, when a whole head was found
  // (kRequest, kBadRequestLine, kVersion, kBody); at most maxHeadBytes. 0
  // for kIncomplete and kTooLarge.
  size_t consumed = 0;
  HttpRequestHead request;  // kRequest only
  // kIncomplete: how many bytes at the front of `in` are known to hold no
  // start of the head's end; 0 otherwise.
  size_t searched = 0;
};

// Reads the head at the front of `in`. `searched` is the `searched` of the
// last reading of this same head (`in` then held fewer of its bytes), or 0;
// the search for the head's end starts there. Reads no byte of `in` past
// its first maxHeadBytes (only in.size() beyond them).
HttpHeadReading ReadHttpRequestHead(std::string_view in, size_t maxHeadBytes, size_t searched = 0);

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_METRICS_HTTP_HEAD_H_
