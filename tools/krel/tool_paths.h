// Where the krel tool finds the programs it starts and the libraries it
// loads itself: the engine server library (for --in-process), krel-host
// (for --private-host) and its own media module (media_module.h). The build tree's copies when this krel is the build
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
// libkrel_tool_media.so, as above: the build tree's, else the one in
// <libdir>/krel of the prefix krel is in, else the configured one. No
// variable names another: the module belongs to its krel.
std::string MediaModulePath();

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_TOOL_PATHS_H_
