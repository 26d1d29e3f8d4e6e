// The symbols a shared library exports: the defined, globally bound entries
// of its dynamic symbol table (.dynsym), as `nm -D --defined-only` lists
// them. Read from the file with the ELF structures of <elf.h> (64-bit,
// host byte order); every offset and size is checked against the file.
//
// Stateless and thread-safe; the file is opened and closed within the call.
#ifndef KREL_TOOLS_KREL_ELF_EXPORTS_H_
#define KREL_TOOLS_KREL_ELF_EXPORTS_H_

#include <string>
#include <vector>

#include "krel/platform/status.h"

namespace krel {
namespace cli {

// The exported names in table order; kMalformed for a file that is not a
// 64-bit ELF object of this machine's byte order or has no dynamic symbols.
StatusOr<std::vector<std::string>> ReadExportedSymbols(const std::string& path);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_ELF_EXPORTS_H_
