#pragma once
// The ELF object reader: a thin, lazy view of a 32-bit little-endian ELF
// object over libelf. Parsing checks the file and section headers, that
// section 0 is the null section, and that the section table and every other
// section's bytes lie inside the file; symbols, relocations and contents are
// read when asked for, so a linker that never looks at an object's
// relocations never fails on them.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-elf/error.h"

namespace ipu_elf {

struct ElfSectionHeader {
  std::optional<std::string> name;  // nothing when the name cannot be read
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
};

struct ElfSymbol {
  std::optional<std::string> name;  // nothing when the name cannot be read
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t binding = 0;
  std::uint8_t type = 0;
  std::uint16_t section = 0;  // st_shndx as stored
};

struct ElfRelocation {
  std::uint32_t offset = 0;
  std::uint32_t symbol = 0;  // index into the symbol table; 0 is none
  std::uint32_t type = 0;
  std::optional<std::int32_t> addend;  // RELA entries only
};

class ElfObject {
 public:
  // Parses the bytes (copied); failures are `Object`.
  static std::expected<ElfObject, ElfError> parse(std::span<const std::uint8_t> bytes);

  ElfObject(ElfObject&&) noexcept;
  ElfObject& operator=(ElfObject&&) noexcept;
  ~ElfObject();

  std::uint16_t machine() const { return machine_; }
  // Number of section headers, the null section included.
  std::size_t section_count() const { return headers_.size(); }
  const ElfSectionHeader& section(std::size_t index) const { return headers_.at(index); }

  // The symbol table (index 0, the null symbol, included); empty without one.
  // Read once and kept.
  std::expected<const std::vector<ElfSymbol>*, ElfError> symbols() const;
  // The entries of every REL and RELA section that applies to the section, in
  // section-table order, then table order.
  std::expected<std::vector<ElfRelocation>, ElfError> relocations(std::size_t section) const;
  // The section's uncompressed contents.
  std::expected<std::vector<std::uint8_t>, ElfError> contents(std::size_t section) const;

 private:
  struct Handle;
  ElfObject() = default;
  // The bytes of a section that has them in the file; checked to lie inside it.
  std::span<const std::uint8_t> file_bytes(std::size_t section) const;

  std::unique_ptr<Handle> handle_;
  std::uint16_t machine_ = 0;
  std::vector<ElfSectionHeader> headers_;
  std::vector<std::uint32_t> offsets_;  // sh_offset of each section
  mutable std::optional<std::vector<ElfSymbol>> symbols_;
};

// Symbol classes shared by inspection and linking.
inline constexpr std::uint16_t kReservedLow = 0xff00, kReservedHigh = 0xfffe;
// A real section index: neither undefined nor one of the reserved indices
// (0xffff, the extended-index escape, counts as real).
bool in_real_section(const ElfSymbol& symbol);
// A definition: in a real section, and typed object or function, or untyped
// and either not local or not named "$...".
bool is_definition(const ElfSymbol& symbol);

}  // namespace ipu_elf
