/*
 * Creates and removes a test's directory and moves whole files in and out as byte strings.
 */
#include "krel/test/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace krel {
namespace test {

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/krel-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) {
    path_ = pattern;
  } else {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload reports errors instead of throwing, as an exception leaving a
  // destructor would end the program.
  std::filesystem::remove_all(path_, ignored);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file.good();
}

std::string ReadFile(const std::string& path) {
  // An unopened stream yields no characters, hence the empty string.
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace test
}  // namespace krel
