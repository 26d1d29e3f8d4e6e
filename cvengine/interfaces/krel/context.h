// Context: the string-to-string parameter record that engines receive with an
// initialisation or a process request and fill for the reply.
//
// Keys are unique and ordered by unsigned byte comparison (std::string's
// ordering); keys and values are arbitrary bytes, either may be empty.
// A Context is a plain value with no synchronisation of its own.
#ifndef KREL_CONTEXT_H_
#define KREL_CONTEXT_H_

#include <map>
#include <string>

namespace krel {

struct Context {
  std::map<std::string, std::string> paramMap;
};

}  // namespace krel

#endif  // KREL_CONTEXT_H_
