// A std::string of a given length whose bytes are never written, so that its
// pages stay unbacked (reading them maps the kernel's zero page). Lets a test
// build a Context whose encoding passes 4 GiB without 4 GiB of memory.
#ifndef KREL_TESTS_SERIALIZATION_UNTOUCHED_STRING_H_
#define KREL_TESTS_SERIALIZATION_UNTOUCHED_STRING_H_

#include <cstddef>
#include <string>

namespace krel {
namespace test {

std::string MakeUntouchedString(size_t length);

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_SERIALIZATION_UNTOUCHED_STRING_H_
