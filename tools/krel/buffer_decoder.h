// What `krel inspect` prints: a human reading of an item buffer (the content
// of a request or reply region, or a tensor description string), with every
// Context inside an item decoded, and the reader's own error text when the
// bytes do not decode.
//
// Without a layout the items are found by walking the length fields, and each
// item is shown by what it looks like (integer, Context, text, description,
// bytes). With a layout (init-request, process-request, ...) the bytes are
// read with the very item list the engine server reads them with (the
// command schema's, krel/engine_command_schema.h, built by
// krel/protocol/engine_command_items.h), so an error is reported
// with the text the server would log.
//
// Stateless and thread-safe; works on bytes in memory, owns no descriptors.
#ifndef KREL_TOOLS_KREL_BUFFER_DECODER_H_
#define KREL_TOOLS_KREL_BUFFER_DECODER_H_

#include <ostream>
#include <string>
#include <vector>

namespace krel {
namespace cli {

// Names accepted by InspectBuffer's `layout`: "auto", "init-request",
// "listener-request", "process-request", "id-request", "id-reply",
// "context-reply", "failure-reply", "description", "context" (a bare Context
// encoding, not inside an item buffer).
const std::vector<std::string>& InspectLayouts();

// Writes the reading of `bytes` to `out`. true when the bytes decode; false
// with the reader's error text in `error` (what was decoded before the
// failure is still written to `out`). An unknown layout is a precondition
// failure for the caller to check with InspectLayouts().
bool InspectBuffer(const std::string& bytes, const std::string& layout, std::ostream& out, std::string& error);

// `text` with printable ASCII as is and every other byte as \xNN, '"' and '\'
// escaped, in double quotes.
std::string QuoteBytes(const std::string& text);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_BUFFER_DECODER_H_
