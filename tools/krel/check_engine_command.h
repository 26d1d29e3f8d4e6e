// krel check-engine: runs an engine library through the checklist of its
// contract under a private krel-host (private_host.h) and reports one line
// per check. The checks, in order (names as printed):
//
//   creator          a service can be created: Create_TYPE exists and fills
//                    the pointer (made with register-listener, so Init has not
//                    run yet and the listener is in place for "events")
//   init             Init accepts the --config entries
//   init-empty       Init with an empty configuration is refused, or accepted
//                    (the engine needs none); either way the host lives
//   process          Process with a valid input succeeds, and its reply holds
//                    every --expect key
//   no-description   Process without "inputDescription" fails, host alive
//   short-tensor     Process with a tensor smaller than its description fails
//   zero-tensors     Process with a description but no tensor fails
//   deinit           Deinit succeeds, and a Process after it fails
//   threads          8 threads x 200 Process calls on one service all succeed
//                    and answer what one call answers (which holds every
//                    --expect key)
//   resources        after every service is destroyed, the host's open
//                    descriptors and mappings of memfd regions are back to
//                    what they were after a first service had come and gone
//                    (within --settle seconds, 5 by default); if not, what is
//                    left by descriptor target and memfd name, and how much
//                    per Process call since the baseline
//   exports          the library's dynamic symbols are Create_TYPE alone
//   events           events the engine sent reached the client
//
// A check that ends the host fails with its exit status; a new host is
// started for the checks after it. Exit 0 only when every check passed.
//
// Threading: runs on the calling thread, with 8 workers for "threads" (joined
// before it returns) and the client's event thread. Ownership: the private
// host, its socket directory and every region live only for the command.
#ifndef KREL_TOOLS_KREL_CHECK_ENGINE_COMMAND_H_
#define KREL_TOOLS_KREL_CHECK_ENGINE_COMMAND_H_

#include <string>
#include <vector>

namespace krel {
namespace cli {

int CheckEngineCommand(const std::vector<std::string>& args);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_CHECK_ENGINE_COMMAND_H_
