/*
 * Checks object inspection on ELF32 images built in memory, both well formed and damaged. A
 * builder produces a valid object, a test alters header fields or bytes in a copy of it, and the
 * result goes to inspect_object, whose summary or exact error text is compared. The small header
 * helpers read and write raw structures at the offsets the object itself states, so a test can
 * move one table and leave the rest alone. The last two tests also call ElfObject::parse directly,
 * to reach the reader without the machine check in front of it.
 */
#include "ipu-elf/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <fmt/format.h>

#include "ipu-elf/elf_reader.h"
#include "stand-ins/sdk/elf_writer.h"

namespace ipu_elf {
namespace {
using stand_ins::sdk::ObjectBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The smallest useful object: eight zero bytes of code and one symbol in them. The machine is a
// parameter so that the machine check can be failed without touching the bytes afterwards.
std::vector<std::uint8_t> simple_object(std::uint16_t machine = kIpu21Machine) {
  ObjectBuilder b(machine);
  auto text = b.add_section({.name = ".text", .bytes = std::vector<std::uint8_t>(8, 0)});
  b.add_symbol({.name = "entry", .section = text});
  return b.build();
}

// Success becomes "ok", so a damaged object that is wrongly accepted shows up as a plain string
// mismatch against the expected message.
std::string error_of(const std::vector<std::uint8_t>& bytes) {
  auto r = inspect_object(bytes);
  return r ? std::string("ok") : r.error().message();
}

// Fixes the order of refusal: identification bytes first, then the machine number, then the full
// parse. Each object here has one defect, so the message tells which stage stopped it.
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
  // The machine number occupies bytes 18 and 19 of an ELF header. With 19 bytes its second half is
  // gone, so the length has to be checked before the field is read.
  short_header.resize(19);
  EXPECT_EQ(error_of(short_header), not_elf32);

  // Twenty good header bytes pass both checks and fail in the reader.
  auto header_only = simple_object();
  header_only.resize(20);
  auto r = inspect_object(header_only);
  ASSERT_FALSE(r.has_value());
  // The error kind matters as well as the text: failures of the reader are Object errors, whereas
  // the two header checks report link errors.
  EXPECT_TRUE(r.error().is<ElfError::Object>());
  EXPECT_THAT(r.error().message(), StartsWith("object error: "));

  // The machine is printed in hex without padding, so 3 appears as 0x3.
  EXPECT_EQ(error_of(simple_object(3)), "link error: ELF machine 0x3 is not IPU21");
  EXPECT_EQ(error_of(simple_object(0x3e)), "link error: ELF machine 0x3e is not IPU21");
}

// One symbol of each sort goes in, and the lists must hold just the ordinary ones. File and
// section symbols, the local "$d", the absolute "fixed" and the common "shared" appear in neither
// list.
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
  // Starts with a dollar sign like "$d" but is global, so the name alone must not be enough to
  // drop a symbol.
  b.add_symbol({.name = "$global_label", .binding = STB_GLOBAL, .type = STT_NOTYPE, .section = text});
  b.add_symbol({.name = "fixed", .type = STT_NOTYPE, .section = SHN_ABS});
  b.add_symbol({.name = "shared", .type = STT_OBJECT, .section = SHN_COMMON});
  // SHN_XINDEX lies in the reserved index range together with SHN_ABS and SHN_COMMON, yet it means
  // that the real section index is stored elsewhere. Such a symbol is defined, so treating the
  // whole reserved range as "no section" would lose it.
  b.add_symbol({.name = "escaped", .type = STT_FUNC, .section = SHN_XINDEX});
  auto missing = b.add_symbol({.name = "missing", .type = STT_NOTYPE, .section = SHN_UNDEF});
  // The same undefined name a second time: the list keeps both entries.
  b.add_symbol({.name = "missing", .type = STT_NOTYPE, .section = SHN_UNDEF});
  b.add_rela(text, {.offset = 0, .symbol = missing, .type = 5});
  // REL and RELA sections must both be scanned. Type 5 occurs in two sections and type 1 in a REL
  // section, which gives the sorted list 1, 5 with the repeat removed.
  b.add_rel(text, {.offset = 8, .symbol = missing, .type = 1});
  b.add_rela(data, {.offset = 0, .symbol = missing, .type = 5});

  auto summary = inspect_object(b.build());
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->machine, "IPU21");
  EXPECT_THAT(summary->defined_symbols, ElementsAre("$global_label", "alpha", "escaped", "zeta"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("missing", "missing"));
  EXPECT_THAT(summary->relocation_types, ElementsAre(1, 5));
  // Sections stay in file order, unlike the sorted symbols. The null section at index 0 is not
  // listed; the empty string here is the unnamed section added above.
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

// Damaged objects, made from a valid one by moving or cutting its tables.
Elf32_Ehdr elf_header(const std::vector<std::uint8_t>& bytes) {
  // Copied rather than cast, since a byte vector is not an Elf32_Ehdr object. The caller must pass
  // at least a whole header.
  Elf32_Ehdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}
void set_elf_header(std::vector<std::uint8_t>& bytes, const Elf32_Ehdr& h) { std::memcpy(bytes.data(), &h, sizeof h); }
// The index is not checked against e_shnum, and the table must lie inside the bytes, so this is
// meant for objects that are still intact at that place.
Elf32_Shdr section_header(const std::vector<std::uint8_t>& bytes, std::size_t i) {
  Elf32_Shdr sh;
  std::memcpy(&sh, bytes.data() + elf_header(bytes).e_shoff + i * sizeof sh, sizeof sh);
  return sh;
}
void set_section_header(std::vector<std::uint8_t>& bytes, std::size_t i, const Elf32_Shdr& sh) {
  std::memcpy(bytes.data() + elf_header(bytes).e_shoff + i * sizeof sh, &sh, sizeof sh);
}
// Index 0 is the null section, so the search starts at 1 and 0 is free to mean that there is no
// symbol table.
std::size_t symbol_table(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 1; i < elf_header(bytes).e_shnum; ++i) {
    if (section_header(bytes, i).sh_type == SHT_SYMTAB) return i;
  }
  return 0;
}

TEST(InspectObject, TablesOutsideTheFileAreRefused) {
  const auto valid = simple_object();
  const Elf32_Ehdr header = elf_header(valid);
  const std::size_t symtab = symbol_table(valid);
  ASSERT_NE(symtab, 0u);
  // For a symbol table, sh_link holds the index of the string table with its names.
  const std::size_t strtab = section_header(valid, symtab).sh_link;

  auto cut = valid;
  // One section header takes 40 bytes, so ten bytes past the start not even the first entry is
  // complete.
  cut.resize(header.e_shoff + 10);  // the section table is cut short
  auto past_end = valid;
  Elf32_Ehdr moved = header;
  // The table now starts exactly at the end of the file, the first offset at which none of it
  // exists.
  moved.e_shoff = static_cast<Elf32_Off>(valid.size());
  set_elf_header(past_end, moved);
  auto symbols_outside = valid;
  Elf32_Shdr sh = section_header(valid, symtab);
  // Eight bytes are left, but one ELF32 symbol takes 16, so the table runs past the end even
  // though it starts inside.
  sh.sh_offset = static_cast<Elf32_Off>(valid.size() - 8);
  set_section_header(symbols_outside, symtab, sh);
  auto names_outside = valid;  // the symbol names' table runs past the end
  sh = section_header(valid, strtab);
  sh.sh_size = 0x10000;
  set_section_header(names_outside, strtab, sh);
  auto unlinked = valid;
  sh = section_header(valid, symtab);
  sh.sh_link = 999;
  set_section_header(unlinked, symtab, sh);

  EXPECT_EQ(error_of(cut), "object error: section header table lies outside the file");
  EXPECT_EQ(error_of(past_end), "object error: section header table lies outside the file");
  // The index in the message is looked up in the object, so the test does not depend on the order
  // in which the builder lays out its sections.
  EXPECT_EQ(error_of(symbols_outside), fmt::format("object error: section {} lies outside the file", symtab));
  EXPECT_EQ(error_of(names_outside), fmt::format("object error: section {} lies outside the file", strtab));
  EXPECT_EQ(error_of(unlinked), fmt::format("object error: symbol table {} links to no section", symtab));
}

TEST(InspectObject, ASectionTableAtAnOddOffsetReadsLikeAnAlignedOne) {
  const auto valid = simple_object();
  const Elf32_Ehdr header = elf_header(valid);
  // Without an aligned start, adding 1, 2 or 3 could land on a multiple of four and the test would
  // prove nothing.
  ASSERT_EQ(header.e_shoff % 4, 0u);
  for (std::uint32_t shift : {1u, 2u, 3u}) {
    SCOPED_TRACE(shift);
    auto odd = valid;
    // The padding goes in right before the table. Whatever lies ahead of it keeps its offset, so
    // e_shoff is the one field that has to follow.
    odd.insert(odd.begin() + header.e_shoff, shift, 0);
    Elf32_Ehdr moved = header;
    moved.e_shoff += shift;
    set_elf_header(odd, moved);
    auto summary = inspect_object(odd);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_EQ(*summary, inspect_object(valid).value());
  }
}

// Index 0 is the null section whatever its header says: one that claims
// file bytes, inside the file or far past it, is refused rather than read.
TEST(InspectObject, ANullSectionClaimingBytesIsRefused) {
  const auto valid = simple_object();
  struct Case {
    const char* what;
    Elf32_Word type;
    Elf32_Off offset;
    Elf32_Word size;
  };
  // Offset 0x34 is the first byte after the ELF header. The 16 bytes at offset 0 do exist, so a
  // bounds check alone would let those cases through.
  for (const Case& c : {Case{"past the end", SHT_PROGBITS, 0x34, 0x1000}, Case{"4 GB", SHT_PROGBITS, 0, 0xf0000000},
                        Case{"inside the file", SHT_PROGBITS, 0, 16}, Case{"a symbol table", SHT_SYMTAB, 0, 16}}) {
    SCOPED_TRACE(c.what);
    auto bytes = valid;
    Elf32_Shdr sh = section_header(bytes, 0);
    sh.sh_type = c.type;
    sh.sh_offset = c.offset;
    sh.sh_size = c.size;
    set_section_header(bytes, 0, sh);
    auto object = ElfObject::parse(bytes);
    ASSERT_FALSE(object.has_value()) << "parsed with " << object->section_count() << " sections";
    EXPECT_EQ(object.error().message(), fmt::format("object error: section 0 is not the null section (type {})", c.type));
    EXPECT_EQ(error_of(bytes), object.error().message());
  }
  // The null section's size field may carry the section count; it is never contents.
  auto object = ElfObject::parse(valid);
  ASSERT_TRUE(object.has_value());
  EXPECT_THAT(object->contents(0).value(), IsEmpty());
}

// Seeded random damage: every mutant is refused or summarised, never read
// outside its bytes (the sanitizer build watches the reads); every section's
// symbols, relocations and contents are read from each one that parses.
TEST(InspectObject, RandomlyDamagedObjectsAreRefusedOrRead) {
  ObjectBuilder b;
  auto text = b.add_section({.name = ".text", .bytes = std::vector<std::uint8_t>(16, 0)});
  auto data = b.add_section({.name = ".data", .bytes = std::vector<std::uint8_t>(8, 1)});
  b.add_symbol({.name = "entry", .section = text});
  b.add_symbol({.name = "table", .section = data, .value = 4});
  const auto valid = b.build();
  // The fixed seed makes a failure repeatable with the same standard library; the distribution's
  // mapping may differ between libraries.
  std::mt19937 random(20261213);
  std::size_t refused = 0, parsed = 0;
  for (int round = 0; round < 4000; ++round) {
    auto bytes = valid;
    std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
    switch (round % 4) {
      case 0:  // one byte anywhere
        // The mask runs from 1 to 255 and is never zero, so the byte is sure to change.
        bytes[at(random)] ^= static_cast<std::uint8_t>(1 + random() % 255);
        break;
      case 1: {  // a 32-bit field overwritten, offsets and sizes included
        // Rounding down to a multiple of four hits one whole field: position 0x22 becomes 0x20,
        // which is e_shoff. The loop's second condition covers a file whose length is not a
        // multiple of four.
        const std::size_t i = at(random) & ~std::size_t{3};
        const std::uint32_t value = random();
        for (std::size_t k = 0; k < 4 && i + k < bytes.size(); ++k) bytes[i + k] = static_cast<std::uint8_t>(value >> (8 * k));
        break;
      }
      case 2:  // cut short
        // The new length is between 0 and one less than the old, so the empty file is possible
        // too.
        bytes.resize(at(random));
        break;
      default:  // several bytes of the header and the tables
        for (int k = 0; k < 4; ++k) bytes[at(random)] = static_cast<std::uint8_t>(random());
    }
    auto summary = inspect_object(bytes);
    if (!summary) {
      ++refused;
      EXPECT_FALSE(summary.error().message().empty());
    }
    auto object = ElfObject::parse(bytes);
    // Refusal is a valid outcome; the reads below need a parsed object.
    if (!object) continue;
    ++parsed;
    (void)object->symbols();
    for (std::size_t i = 0; i < object->section_count(); ++i) {
      (void)object->relocations(i);
      if (auto contents = object->contents(i)) {
        EXPECT_LE(contents->size(), bytes.size()) << "section " << i;
      }
    }
  }
  // Both counters must have moved, or the damage was too mild or too harsh to exercise both paths.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace ipu_elf
