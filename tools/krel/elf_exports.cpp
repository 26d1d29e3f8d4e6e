/*
 * Reads the whole file into memory and walks it from the ELF header to the section headers, then
 * to the first SHT_DYNSYM section and the string table it links to, and collects the names of the
 * defined global symbols. Each range taken from the file passes Fits before Read copies from it,
 * since Read itself checks nothing. A failed check yields kMalformed with the path and the reason,
 * and no partial list.
 */
#include "elf_exports.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace krel {
namespace cli {

namespace {

Status Malformed(const std::string& path, const std::string& why) {
  return Status(StatusCode::kMalformed, path + ": " + why);
}

// `count` records of T at `offset`, if they lie inside `bytes`.
template <typename T>
bool Fits(const std::string& bytes, uint64_t offset, uint64_t count) {
  // Dividing the room left avoids the overflow that offset + count * sizeof(T) could suffer. With
  // 100 bytes, offset 64 and a 64-byte T, (100 - 64) / 64 is 0, so a count of 1 is refused.
  return offset <= bytes.size() && count <= (bytes.size() - offset) / sizeof(T);
}

template <typename T>
T Read(const std::string& bytes, uint64_t offset) {
  // Copied rather than cast, because an offset from the file need not be aligned for T.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

StatusOr<std::vector<std::string>> ReadExportedSymbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Status(StatusCode::kNotFound, path + ": cannot open");
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!Fits<Elf64_Ehdr>(bytes, 0, 1)) return Malformed(path, "too short for an ELF header");
  const auto header = Read<Elf64_Ehdr>(bytes, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return Malformed(path, "not an ELF file");
  const unsigned char ownOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ownOrder) {
    return Malformed(path, "not a 64-bit ELF file of this machine");
  }
  // The loop below steps by sizeof(Elf64_Shdr), so the file's own entry size has to equal it.
  if (header.e_shentsize != sizeof(Elf64_Shdr) || !Fits<Elf64_Shdr>(bytes, header.e_shoff, header.e_shnum)) {
    return Malformed(path, "section headers outside the file");
  }
  for (uint16_t i = 0; i < header.e_shnum; ++i) {
    const auto section = Read<Elf64_Shdr>(bytes, header.e_shoff + i * sizeof(Elf64_Shdr));
    if (section.sh_type != SHT_DYNSYM) continue;
    if (section.sh_link >= header.e_shnum) return Malformed(path, ".dynsym names no string table");
    const auto strings = Read<Elf64_Shdr>(bytes, header.e_shoff + section.sh_link * sizeof(Elf64_Shdr));
    if (!Fits<char>(bytes, strings.sh_offset, strings.sh_size)) return Malformed(path, "string table outside the file");
    const uint64_t count = section.sh_size / sizeof(Elf64_Sym);
    if (!Fits<Elf64_Sym>(bytes, section.sh_offset, count)) return Malformed(path, ".dynsym outside the file");
    std::vector<std::string> names;
    for (uint64_t s = 1; s < count; ++s) {  // entry 0 is the null symbol
      const auto symbol = Read<Elf64_Sym>(bytes, section.sh_offset + s * sizeof(Elf64_Sym));
      const unsigned bind = ELF64_ST_BIND(symbol.st_info);
      const bool global = bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE;
      if (!global || symbol.st_shndx == SHN_UNDEF) continue;
      // The start is checked here and strnlen stops at the table's end, so a last name without a
      // terminator does not run past it.
      if (symbol.st_name >= strings.sh_size) return Malformed(path, "a symbol name outside its table");
      const char* name = bytes.data() + strings.sh_offset + symbol.st_name;
      names.emplace_back(name, strnlen(name, strings.sh_size - symbol.st_name));
    }
    return names;
  }
  return Malformed(path, "no dynamic symbol table");
}

}  // namespace cli
}  // namespace krel
