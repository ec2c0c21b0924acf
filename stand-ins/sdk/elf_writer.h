#pragma once
// A small ELF32 little-endian writer over libelf: relocatable objects with any sections,
// symbols and REL/RELA entries, and executables made of load segments. The
// stand-in extractor writes its kernel objects with it, the bootloader image
// is made with it, and tests build their fixture objects with it (including
// objects a real toolchain would never produce: odd alignments, reserved
// section indices, symbols of any binding and type).
#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace stand_ins::sdk {

// The tile processor's ELF machine number.
inline constexpr std::uint16_t kTileMachine = 0xf8;

struct SectionSpec {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint32_t flags = SHF_ALLOC | SHF_EXECINSTR;
  std::uint32_t alignment = 4;  // written as sh_addralign, whatever it is
  std::vector<std::uint8_t> bytes;
  std::uint32_t nobits_size = 0;  // sh_size of a SHT_NOBITS section
};

struct SymbolSpec {
  std::string name;
  std::uint8_t binding = STB_GLOBAL;
  std::uint8_t type = STT_FUNC;
  std::uint16_t section = SHN_UNDEF;  // an index from `add_section`, or a reserved index
  std::uint32_t value = 0;
  std::uint32_t size = 0;
};

struct RelocationSpec {
  std::uint32_t offset = 0;
  std::uint32_t symbol = 0;  // an index from `add_symbol`; 0 is "no symbol"
  std::uint32_t type = 0;
  std::int32_t addend = 0;  // written only into RELA entries
};

class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::uint16_t machine = kTileMachine) : machine_(machine) {}

  // The ELF index of the new section (user sections come first, from 1).
  std::uint16_t add_section(SectionSpec section);
  // The symbol table index of the new symbol (from 1; 0 is the null symbol).
  // Symbols keep the order they are added in.
  std::uint32_t add_symbol(SymbolSpec symbol);
  // Entries for one target section, in the order given; each target gets one
  // ".rela<name>" and one ".rel<name>" section when it has entries of that kind.
  void add_rela(std::uint16_t section, RelocationSpec relocation);
  void add_rel(std::uint16_t section, RelocationSpec relocation);

  std::vector<std::uint8_t> build() const;

 private:
  struct Relocations {
    std::uint16_t section;
    bool explicit_addend;
    std::vector<RelocationSpec> entries;
  };
  void add(std::uint16_t section, bool explicit_addend, RelocationSpec relocation);

  std::uint16_t machine_;
  std::vector<SectionSpec> sections_;
  std::vector<SymbolSpec> symbols_;
  std::vector<Relocations> relocations_;
};

struct SegmentSpec {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;  // the file contents
  std::uint32_t memory_size = 0;    // at least the file size
  std::uint32_t flags = PF_R | PF_X;
};

// An ELF32 executable whose program headers are the given PT_LOAD segments,
// in order, with no section headers.
std::vector<std::uint8_t> build_executable(std::uint16_t machine, std::uint32_t entry,
                                           const std::vector<SegmentSpec>& segments);

}  // namespace stand_ins::sdk
