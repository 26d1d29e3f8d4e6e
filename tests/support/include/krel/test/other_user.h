// OtherUser: the tree's programs run by a root test as another user (nobody,
// 65534), from a copy that user can reach.
//
// A build tree may lie where only root may enter (a checkout in /root, mode
// 0700); the other user can then neither exec a program from it nor load
// the libraries the program needs. An OtherUser copies each program or
// library a test names, with every library it needs from outside the
// system's library directories (as ldd resolves them), into one fresh
// directory under /tmp that everybody may enter (0755), and runs the copies
// through setpriv as the user with LD_LIBRARY_PATH on that directory. Every
// test that runs a program as another user goes through it, so the tests
// behave the same from any checkout.
//
// Ownership: an OtherUser owns its directory and removes it with the copies
// when destroyed; keep it alive while a program started from it runs (a
// HostLaunch holds it for the host's run). No descriptor is kept open.
// Threading: not synchronised; one owner.
#ifndef KREL_TEST_OTHER_USER_H_
#define KREL_TEST_OTHER_USER_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "krel/test/temp_dir.h"

namespace krel {
namespace test {

class OtherUser {
 public:
  // nobody and nogroup, as every Debian system has them.
  static constexpr uid_t kNobody = 65534;
  static constexpr gid_t kNogroup = 65534;

  explicit OtherUser(uid_t uid = kNobody, gid_t gid = kNogroup);
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // The directory of the copies.
  const std::string& directory() const { return dir_.path(); }

  // The copy of the program or library at `path`, made with the libraries
  // it needs on the first call for that path. "" and a test failure when it
  // cannot be made.
  std::string Copy(const std::string& path);

  // What runs a copied program as the user: setpriv to its ids (no
  // supplementary groups), then env with LD_LIBRARY_PATH on directory().
  // Each part execs the next in the same process.
  std::vector<std::string> Wrapper() const;

  // Wrapper(), the copy of `program`, then `args`: an argv for RunProgram.
  std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args = {});

 private:
  // Copies `from` to `name` in directory(), readable and executable by all.
  bool Place(const std::string& from, const std::string& name);
  // Copies the libraries ldd resolves for `path` outside the system's
  // library directories, under the names the program asks for.
  bool PlaceNeededLibraries(const std::string& path);

  uid_t uid_;
  gid_t gid_;
  TempDir dir_;
  std::map<std::string, std::string> copies_;  // original path -> copy
};

}  // namespace test
}  // namespace krel

#endif  // KREL_TEST_OTHER_USER_H_
