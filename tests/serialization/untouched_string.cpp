#include "untouched_string.h"

namespace krel {
namespace test {

std::string MakeUntouchedString(size_t length) {
  std::string text;
  // The operation reports the whole length as written without touching it.
  text.resize_and_overwrite(length, [](char*, size_t count) { return count; });
  return text;
}

}  // namespace test
}  // namespace krel
