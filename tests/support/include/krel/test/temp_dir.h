// TempDir: a fresh directory under /tmp for one test, removed with all its
// content when the object goes; and the two file helpers the tests use to
// put bytes into it and read them back.
//
// Ownership: a TempDir owns its directory (no descriptor is kept open).
// Threading: not synchronised; one owner. The file helpers are stateless.
#ifndef KREL_TEST_TEMP_DIR_H_
#define KREL_TEST_TEMP_DIR_H_

#include <string>

namespace krel {
namespace test {

class TempDir {
 public:
  // A new directory /tmp/krel-test-XXXXXX; a test failure when none can be made
  // (path() is then empty).
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `bytes` to `path`, replacing what was there; false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);
// The whole content of `path` ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace test
}  // namespace krel

#endif  // KREL_TEST_TEMP_DIR_H_
