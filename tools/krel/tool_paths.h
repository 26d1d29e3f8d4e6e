// Where the krel tool finds the programs it starts and the libraries it
// loads itself: the engine server library (for --in-process) and krel-host
// (for --private-host). The build tree's copies when this krel is the build
// tree's executable (a build never picks up an installation, an installation
// never a later build), else the installed ones next to bin/ (a relocated
// prefix), else the configured install directories.
//
// Stateless and thread-safe; owns nothing.
#ifndef KREL_TOOLS_KREL_TOOL_PATHS_H_
#define KREL_TOOLS_KREL_TOOL_PATHS_H_

#include <string>

namespace krel {
namespace cli {

// KREL_SERVER_LIBRARY when set, else as above.
std::string EngineServerLibraryPath();
// KREL_HOST_BINARY when set, else as above.
std::string HostExecutablePath();

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_TOOL_PATHS_H_
