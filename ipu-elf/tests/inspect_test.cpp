#include "ipu-elf/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand-ins/sdk/elf_writer.h"

namespace ipu_elf {
namespace {
using stand_ins::sdk::ObjectBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::vector<std::uint8_t> simple_object(std::uint16_t machine = kIpu21Machine) {
  ObjectBuilder b(machine);
  auto text = b.add_section({.name = ".text", .bytes = std::vector<std::uint8_t>(8, 0)});
  b.add_symbol({.name = "entry", .section = text});
  return b.build();
}

std::string error_of(const std::vector<std::uint8_t>& bytes) {
  auto r = inspect_object(bytes);
  return r ? std::string("ok") : r.error().message();
}

TEST(InspectObject, HeaderChecksComeBeforeParsing) {
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  auto wide = simple_object();
  wide[EI_CLASS] = ELFCLASS64;
  auto big = simple_object();
  big[EI_DATA] = ELFDATA2MSB;
  auto magic = simple_object();
  magic[1] = 'e';
  EXPECT_EQ(error_of(wide), not_elf32);  // machine 0xf8 notwithstanding
  EXPECT_EQ(error_of(big), not_elf32);
  EXPECT_EQ(error_of(magic), not_elf32);
  auto short_header = simple_object();
  short_header.resize(19);
  EXPECT_EQ(error_of(short_header), not_elf32);

  // Twenty good header bytes pass both checks and fail in the reader.
  auto header_only = simple_object();
  header_only.resize(20);
  auto r = inspect_object(header_only);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<ElfError::Object>());
  EXPECT_THAT(r.error().message(), StartsWith("object error: "));

  EXPECT_EQ(error_of(simple_object(3)), "link error: ELF machine 0x3 is not IPU21");
  EXPECT_EQ(error_of(simple_object(0x3e)), "link error: ELF machine 0x3e is not IPU21");
}

TEST(InspectObject, ClassifiesSymbolsAndCollectsRelocationTypes) {
  ObjectBuilder b;
  auto text = b.add_section({.name = ".text", .bytes = std::vector<std::uint8_t>(16, 0)});
  auto data = b.add_section({.name = ".data", .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_WRITE,
                             .bytes = std::vector<std::uint8_t>(4, 0)});
  b.add_section({.name = "", .type = SHT_PROGBITS, .flags = 0});  // an empty name stays listed
  b.add_symbol({.name = "k.S", .binding = STB_LOCAL, .type = STT_FILE, .section = SHN_ABS});
  b.add_symbol({.name = ".text", .binding = STB_LOCAL, .type = STT_SECTION, .section = text});
  b.add_symbol({.name = "$d", .binding = STB_LOCAL, .type = STT_NOTYPE, .section = data});
  b.add_symbol({.name = "zeta", .type = STT_FUNC, .section = text});
  b.add_symbol({.name = "alpha", .type = STT_OBJECT, .section = data});
  b.add_symbol({.name = "$global_label", .binding = STB_GLOBAL, .type = STT_NOTYPE, .section = text});
  b.add_symbol({.name = "fixed", .type = STT_NOTYPE, .section = SHN_ABS});
  b.add_symbol({.name = "shared", .type = STT_OBJECT, .section = SHN_COMMON});
  b.add_symbol({.name = "escaped", .type = STT_FUNC, .section = SHN_XINDEX});
  auto missing = b.add_symbol({.name = "missing", .type = STT_NOTYPE, .section = SHN_UNDEF});
  b.add_symbol({.name = "missing", .type = STT_NOTYPE, .section = SHN_UNDEF});
  b.add_rela(text, {.offset = 0, .symbol = missing, .type = 5});
  b.add_rel(text, {.offset = 8, .symbol = missing, .type = 1});
  b.add_rela(data, {.offset = 0, .symbol = missing, .type = 5});

  auto summary = inspect_object(b.build());
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->machine, "IPU21");
  EXPECT_THAT(summary->defined_symbols, ElementsAre("$global_label", "alpha", "escaped", "zeta"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("missing", "missing"));
  EXPECT_THAT(summary->relocation_types, ElementsAre(1, 5));
  EXPECT_THAT(summary->sections, ElementsAre(".text", ".data", "", ".rela.text", ".rel.text", ".rela.data",
                                             ".symtab", ".strtab", ".shstrtab"));
}

TEST(InspectObject, ObjectWithoutSymbolsHasEmptyLists) {
  ObjectBuilder b;
  b.add_section({.name = ".text", .bytes = {1, 2, 3, 4}});
  auto summary = inspect_object(b.build());
  ASSERT_TRUE(summary.has_value());
  EXPECT_THAT(summary->defined_symbols, IsEmpty());
  EXPECT_THAT(summary->relocation_types, IsEmpty());
}

}  // namespace
}  // namespace ipu_elf
