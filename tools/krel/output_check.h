// The check krel run makes of --output before it connects: the extension
// names an image format OpenCV can write (asked of the media module,
// media_module.h), and the file can be created or replaced. A bad name fails
// at once, not after the engine has run.
//
// Stateless and thread-safe; opens no descriptor that outlives the call.
#ifndef KREL_TOOLS_KREL_OUTPUT_CHECK_H_
#define KREL_TOOLS_KREL_OUTPUT_CHECK_H_

#include <string>

#include "krel/platform/status.h"

namespace krel {
namespace cli {

// Ok, or kInvalidArgument "--output PATH: reason". Creates nothing: an
// existing file must be a writable regular file, a new one needs a writable
// directory.
Status CheckOutputImagePath(const std::string& path);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_OUTPUT_CHECK_H_
