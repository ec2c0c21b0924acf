/*
 * Checks the tile-image linker from whole links down to single relocation fields. Objects are
 * built in memory, linked with options that mirror the runtime's two memory regions, and the
 * resulting image, segments and symbol addresses are compared with values worked out by hand.
 * Sections are filled with distinct bytes or patched by relocations, so the image itself shows
 * what was placed where. The last test links a complete runtime routine and decodes it again from
 * the linked bytes.
 */
#include "ipu-elf/linker.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand-ins/sdk/elf_writer.h"
#include "stand-ins/sdk/expander.h"
#include "stand-ins/sdk/extract.h"
#include "stand-ins/sdk/routine.h"
#include "ipu-target/ipu21/tile_memory_map.h"
#include "support/log.h"

namespace ipu_elf {
namespace {
using stand_ins::sdk::ObjectBuilder;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace tile_memory = ipu_target::ipu21::tile_memory;
// In numbers, as the log test below spells out, the base is 0x4c000 and the first region starts
// 0x18 later, at 0x4c018. Base-relative values and placement addresses therefore differ, and
// mixing them up makes tests fail.
constexpr std::uint32_t kBase = tile_memory::kTileMemoryStart;
constexpr std::uint32_t kFirst = tile_memory::kFirstLinkRegion.start;
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kRuntimeRegions = {
    {kFirst, tile_memory::kFirstLinkRegion.end},
    {tile_memory::kExecutableRegion.start, tile_memory::kExecutableRegion.end}};

// Parentheses matter here: braces would build a two-byte vector from the size and the value.
Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// One global function per section, named after it; `entry` is the first.
Bytes functions(const std::vector<std::tuple<std::string, std::size_t, std::uint32_t>>& sections) {
  // The fill byte counts up from 1, so each section's bytes identify it in the image and differ
  // from zero padding. Giving every function its own section lets the linker keep or drop each one
  // separately.
  ObjectBuilder b;
  std::uint8_t fill = 1;
  for (const auto& [name, size, alignment] : sections) {
    auto index = b.add_section({.name = ".text." + name, .alignment = alignment, .bytes = filled(size, fill++)});
    b.add_symbol({.name = name, .section = index, .size = static_cast<std::uint32_t>(size)});
  }
  return b.build();
}

// The usual setup: runtime regions and base, with the entry and the retained names as roots. Tests
// that need other regions or absolute symbols change the returned copy.
LinkOptions options(std::string entry, std::vector<std::string> retained = {}) {
  LinkOptions o;
  o.regions = kRuntimeRegions;
  o.entry = std::move(entry);
  o.retained_symbols = std::move(retained);
  o.relocation_base = kBase;
  return o;
}

// A link that succeeds by mistake yields "linked", which then fails the comparison with the
// expected message.
std::string link_error(const std::vector<Bytes>& objects, const LinkOptions& o) {
  auto r = link(objects, o);
  return r ? std::string("linked") : r.error().message();
}

// Reads a little-endian word by tile address. The segment that holds the address turns it into an
// image offset; using the distance from the first address instead would go wrong once a link spans
// two regions, because the image has no gap there.
std::uint32_t word_at(const LinkedImage& image, std::uint32_t address) {
  for (const auto& s : image.segments) {
    // All four bytes must lie in one segment, so a word that reaches into padding counts as not
    // found.
    if (address >= s.address && address + 4 <= s.end) {
      std::uint64_t at = s.offset + (address - s.address);
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= std::uint32_t{image.image[at + i]} << (8 * i);
      return v;
    }
  }
  // Records the failure here, so callers can compare the result directly; the 0 merely ends the
  // function.
  ADD_FAILURE() << "no segment holds " << address;
  return 0;
}

// Section a covers 0x4c018 to 0x4c028. The next multiple of 16 is 0x4c030, so b starts 0x18 after
// the first address and eight zero bytes lie between them. The image holds 0x10 + 8 + 0x20 = 0x38
// bytes.
TEST(Link, PlacesNextFitWithPaddingAndSegments) {
  auto object = functions({{"a", 0x10, 4}, {"b", 0x20, 16}});
  auto image = link({object}, options("a", {"b"}));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->symbols.at("a"), kFirst);
  EXPECT_EQ(image->symbols.at("b"), kFirst + 0x18);
  EXPECT_EQ(image->entry, kFirst);
  ASSERT_EQ(image->image.size(), 0x38u);
  EXPECT_EQ(Bytes(image->image.begin() + 0x10, image->image.begin() + 0x18), Bytes(8, 0));
  EXPECT_EQ(image->image[0], 1);
  EXPECT_EQ(image->image[0x18], 2);
  // The padding is in the image but in neither segment, so alignment splits the run in two even
  // within one region.
  EXPECT_THAT(image->segments,
              ElementsAre(LinkedSegment{kFirst, kFirst + 0x10, 0}, LinkedSegment{kFirst + 0x18, kFirst + 0x38, 0x18}));
  EXPECT_EQ(image->relocation_base, kBase);
}

// Retaining a name does not force its section into the image. A section without SHF_ALLOC, a
// thread-local one and an empty one are passed over without an error, and their symbols are
// missing from the result.
TEST(Link, ZeroFillSectionsArePlacedAndOthersLeftOut) {
  ObjectBuilder b;
  auto text = b.add_section({.name = ".text", .bytes = filled(4, 7)});
  // A NOBITS section has a size but no bytes in the object file, so the linker has to supply the
  // zeros.
  auto bss = b.add_section({.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .nobits_size = 8});
  auto note = b.add_section({.name = ".comment", .type = SHT_PROGBITS, .flags = 0, .bytes = filled(4, 1)});
  auto tls = b.add_section(
      {.name = ".tdata", .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_WRITE | SHF_TLS, .bytes = filled(4, 1)});
  auto empty = b.add_section({.name = ".text.empty"});
  b.add_symbol({.name = "start", .section = text});
  for (auto [name, section] : {std::pair{"zeros", bss}, {"comment", note}, {"thread", tls}, {"nothing", empty}}) {
    b.add_symbol({.name = name, .type = STT_OBJECT, .section = section});
  }
  auto image = link({b.build()}, options("start", {"zeros", "comment", "thread", "nothing"}));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // Four code bytes, then eight zeros written out for .bss. As nothing separates the two sections,
  // they share one segment.
  EXPECT_EQ(image->image, (Bytes{7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_THAT(image->segments, ElementsAre(LinkedSegment{kFirst, kFirst + 0xc, 0}));
  EXPECT_THAT(image->symbols, ElementsAre(Pair("start", kFirst), Pair("zeros", kFirst + 0x4)));
}

// After a, eight bytes are left in the region at 0x1000. Section b needs 0x20, so it opens the
// region at 0x2000, and c follows at 0x2020. The image packs them as 8 + 0x20 + 4 = 0x2c bytes,
// which is why the second segment has offset 8.
TEST(Link, MovesOnToLaterRegionsAndNeverBack) {
  auto o = options("a", {"b", "c"});
  o.regions = {{0x2000, 0x3000}, {0x1000, 0x1010}};  // sorted by the linker
  auto image = link({functions({{"a", 0x8, 4}, {"b", 0x20, 4}, {"c", 0x4, 4}})}, o);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->symbols.at("a"), 0x1000u);
  EXPECT_EQ(image->symbols.at("b"), 0x2000u);
  EXPECT_EQ(image->symbols.at("c"), 0x2020u);  // would fit at 0x1008, but that region is left behind
  EXPECT_EQ(image->image.size(), 0x2cu);       // no padding across regions
  EXPECT_THAT(image->segments, ElementsAre(LinkedSegment{0x1000, 0x1008, 0}, LinkedSegment{0x2000, 0x2024, 8}));

  // With no regions given, placement starts at the relocation base itself rather than at the first
  // link region: a takes 8 bytes, b takes 0x20, and c lands at 0x28.
  o.regions.clear();
  image = link({functions({{"a", 0x8, 4}, {"b", 0x20, 4}, {"c", 0x4, 4}})}, o);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->symbols.at("a"), kBase);
  EXPECT_EQ(image->symbols.at("c"), kBase + 0x28);
}

TEST(Link, RegionAndAlignmentFailures) {
  // The regions hold 16360 and 147456 bytes, 163816 together. A section must fit into one region
  // whole, and 200000 exceeds either of them. The message prints addresses in decimal.
  auto big = functions({{"big", 200000, 4}});
  EXPECT_EQ(link_error({big}, options("big")),
            "link error: retained section .text.big (200000 bytes, alignment 4) cannot fit executable regions "
            "[(311320, 327680), (376832, 524288)] (163816 bytes total, 0 image bytes already placed)");
  // Here a is placed first, so the message counts its 0x100 bytes as 256 already placed.
  auto pair = functions({{"a", 0x100, 4}, {"b", 0x30000, 4}});
  EXPECT_THAT(link_error({pair}, options("a", {"b"})), ::testing::HasSubstr("(163816 bytes total, 256 image bytes"));

  auto o = options("a");
  // Overlapping regions are refused, as placing sections in both could give two of them the same
  // address. The empty region below is refused with the same message.
  o.regions = {{0x1000, 0x2000}, {0x1800, 0x3000}};
  EXPECT_EQ(link_error({functions({{"a", 4, 4}})}, o), "link error: invalid executable region");
  o.regions = {{0x1000, 0x1000}};
  EXPECT_EQ(link_error({functions({{"a", 4, 4}})}, o), "link error: invalid executable region");
  EXPECT_EQ(link_error({functions({{"a", 4, 12}})}, options("a")), "link error: non-power-of-two section alignment");
  // Rounding 0xfffffff0 up to a multiple of 0x80000000 gives 0x100000000, which no 32-bit address
  // can hold. That is reported as an overflow, not as a section that does not fit.
  o.regions = {{0xfffffff0, 0xffffffff}};
  EXPECT_EQ(link_error({functions({{"a", 4, 0x80000000}})}, o), "link error: aligned address overflow");
}

TEST(Link, KeepsOnlyWhatTheRootsReach) {
  // Object 0 calls into object 1; object 2 is reached by nothing and would
  // fail in every way if it were looked at.
  ObjectBuilder caller;
  auto text = caller.add_section({.name = ".text", .bytes = filled(8, 0)});
  caller.add_symbol({.name = "start", .section = text});
  auto callee_ref = caller.add_symbol({.name = "callee", .type = STT_NOTYPE});
  // The addend of 2 makes the stored word differ from the plain symbol address: callee lies at
  // offset 8 from the first address, so the word reads offset 0xa.
  caller.add_rela(text, {.offset = 4, .symbol = callee_ref, .type = 4, .addend = 2});
  // The unused function shares an object with callee but not a section. Reachability works by
  // section, so it has to disappear while its neighbour stays.
  auto callee = functions({{"callee", 8, 4}, {"unused", 8, 4}});
  ObjectBuilder unreached;
  auto bad = unreached.add_section({.name = ".text.bad", .bytes = filled(64, 9)});
  unreached.add_symbol({.name = "island", .section = bad});
  auto nowhere = unreached.add_symbol({.name = "nowhere", .type = STT_NOTYPE});
  // Both the undefined symbol and relocation type 12 would be errors if this section were kept.
  unreached.add_rela(bad, {.offset = 0, .symbol = nowhere, .type = 12});

  auto image = link({caller.build(), callee, unreached.build()}, options("start"));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // Eight bytes of the caller and eight of callee; anything more would mean an unreached section
  // was kept.
  EXPECT_EQ(image->image.size(), 16u);
  EXPECT_THAT(image->symbols, ElementsAre(Pair("callee", kFirst + 0x8), Pair("start", kFirst)));
  EXPECT_EQ(word_at(*image, kFirst + 0x4), kFirst + 0xa);

  EXPECT_EQ(link_error({callee}, options("absent")), "link error: missing retained symbol absent");
  EXPECT_EQ(link_error({callee}, options("callee", {"absent"})), "link error: missing retained symbol absent");
  ObjectBuilder local;
  auto t = local.add_section({.name = ".text", .bytes = filled(4, 0)});
  local.add_symbol({.name = "hidden", .binding = STB_LOCAL, .section = t});
  // A local symbol cannot serve as a root, so it is reported just like a name that does not exist.
  EXPECT_EQ(link_error({local.build()}, options("hidden")), "link error: missing retained symbol hidden");
}

// A weak definition does not give way to a strong one, contrary to what ELF linkers usually do:
// two definitions of a name are an error whichever binding they have.
TEST(Link, DuplicateDefinitions) {
  ObjectBuilder weak;
  auto t = weak.add_section({.name = ".text", .bytes = filled(4, 0)});
  weak.add_symbol({.name = "f", .binding = STB_WEAK, .section = t});
  EXPECT_EQ(link_error({functions({{"f", 4, 4}}), weak.build()}, options("f")), "link error: duplicate symbol f");

  // One local name in two placed sections.
  auto with_local = [](const std::string& global) {
    ObjectBuilder b;
    auto s = b.add_section({.name = ".text", .bytes = filled(4, 0)});
    b.add_symbol({.name = "helper", .binding = STB_LOCAL, .section = s});
    b.add_symbol({.name = global, .section = s});
    return b.build();
  };
  // Local names go into the same symbol map as global ones, so two placed sections with a "helper"
  // each collide.
  EXPECT_EQ(link_error({with_local("f"), with_local("g")}, options("f", {"g"})),
            "link error: duplicate symbol helper");
  // A local in a section that is not placed is no conflict.
  EXPECT_EQ(link_error({with_local("f"), with_local("g")}, options("f")), "linked");
}

// Covers both uses of the caller's absolute symbols. "program" is defined in the object at offset
// 8, and the caller's 0x60000 replaces that address; "tavrin_static_program" is undefined in the
// object and gets its address solely from the caller.
TEST(Link, AbsoluteSymbolsReplaceAndResolve) {
  ObjectBuilder b;
  auto text = b.add_section({.name = ".text", .bytes = filled(12, 0)});
  b.add_symbol({.name = "start", .section = text});
  b.add_symbol({.name = "program", .section = text, .value = 8});
  auto ext = b.add_symbol({.name = "tavrin_static_program", .type = STT_NOTYPE});
  // An SHN_ABS symbol carries its final value and has no section to be placed, so 0x1234 plus the
  // addend of 4 must be stored as 0x1238, with no load address added.
  auto fixed = b.add_symbol({.name = "fixed", .type = STT_NOTYPE, .section = SHN_ABS, .value = 0x1234});
  b.add_rela(text, {.offset = 0, .symbol = ext, .type = 4});
  b.add_rela(text, {.offset = 4, .symbol = fixed, .type = 4, .addend = 4});
  auto o = options("start");
  o.absolute_symbols = {{"program", 0x60000}, {"tavrin_static_program", 0x61000}};
  auto image = link({b.build()}, o);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->symbols.at("program"), 0x60000u);
  EXPECT_EQ(image->symbols.at("fixed"), 0x1234u);
  EXPECT_EQ(word_at(*image, kFirst), 0x61000u);
  EXPECT_EQ(word_at(*image, kFirst + 0x4), 0x1238u);
}

TEST(Link, RelocationTargetFailures) {
  // Builds one relocation whose target varies. The section number 0xfffe is a marker of this test
  // for the .note section, whose index is known only inside the lambda. A nonzero override points
  // the relocation at symbol 0, the null symbol.
  auto with_relocation = [](std::uint16_t symbol_section, std::uint32_t symbol_index_override, bool alloc_target) {
    ObjectBuilder b;
    auto text = b.add_section({.name = ".text", .bytes = filled(8, 0)});
    auto note = b.add_section({.name = ".note", .type = SHT_NOTE, .flags = alloc_target ? SHF_ALLOC : 0u,
                               .bytes = filled(4, 0)});
    b.add_symbol({.name = "start", .section = text});
    auto target = b.add_symbol({.name = "target",
                                .type = STT_OBJECT,
                                .section = symbol_section == 0xfffe ? note : symbol_section});
    b.add_rela(text, {.offset = 0, .symbol = symbol_index_override ? 0 : target, .type = 4});
    return b.build();
  };
  // Four targets that yield no address, each with its own message: an undefined name, the null
  // symbol, a symbol in a section that is not placed, and a common symbol, which has no section at
  // all.
  EXPECT_EQ(link_error({with_relocation(SHN_UNDEF, 0, false)}, options("start")),
            "link error: undefined symbol target");
  EXPECT_EQ(link_error({with_relocation(SHN_UNDEF, 1, false)}, options("start")),
            "link error: unsupported relocation target Absolute");
  EXPECT_EQ(link_error({with_relocation(0xfffe, 0, false)}, options("start")),
            "link error: symbol refers to discarded section");
  EXPECT_EQ(link_error({with_relocation(SHN_COMMON, 0, false)}, options("start")),
            "link error: relocation symbol has no section");

  ObjectBuilder negative;
  auto text = negative.add_section({.name = ".text", .bytes = filled(8, 0)});
  auto start = negative.add_symbol({.name = "start", .section = text});
  // The start symbol lies at the first address, so the sum is -4. It has to be refused while still
  // signed: apply_relocation takes an unsigned value, where -4 would turn into a huge number.
  const auto below_zero = -static_cast<std::int32_t>(kFirst + 0x4);
  negative.add_rela(text, {.offset = 0, .symbol = start, .type = 4, .addend = below_zero});
  EXPECT_EQ(link_error({negative.build()}, options("start")), "link error: negative relocation value");
}

// One call of apply_relocation on an eight-byte section and its outcome. An empty error means that
// the call must succeed, and only then is the expected content compared.
struct RelocationCase {
  std::uint32_t type;
  // The symbol address with its addend, before a base is subtracted or the value is scaled.
  std::uint64_t value;
  std::uint64_t offset;
  Bytes expected;  // the 8-byte section after patching, or empty when it fails
  std::string error;
};

TEST(ApplyRelocation, EveryTypeStoresItsFieldOrRefuses) {
  constexpr std::uint32_t base = kBase;
  // Starting from all ones makes the kept bits visible. Storing 0xABCDE in the 20-bit field of
  // type 3 gives the word 0xFFFABCDE, so a patch that cleared the upper twelve bits would be
  // caught.
  const Bytes ones = filled(8, 0xff);
  auto with = [&](std::initializer_list<std::uint8_t> front) {
    Bytes b = ones;
    std::copy(front.begin(), front.end(), b.begin());
    return b;
  };
  // The number in the message is not always the input. Once scaling has been done it is the scaled
  // value: type 7 with 0x100000 reports 40000, the count of 4-byte words, whereas the misaligned
  // 0x402 is reported as it came.
  auto unrep = [](std::uint32_t type, std::string value) {
    return "link error: unrepresentable relocation type " + std::to_string(type) + " value 0x" + value;
  };
  // Types 1 to 5 store the value itself in 8, 16, 20, 32 and 64 bits, and 17 does so in 21. Types
  // 7 and 8 store value / 4 in 18 and 19 bits; 14, 15 and 16 divide by 8, 16 and 32 for a 16-bit
  // field. Types 6 and 9 store (value - base) / 4. Type 9 splits its 16 bits: 0x1234 puts 0x234 in
  // the low twelve bits and 1 at bit 16, leaving bits 12 to 15 alone, hence 0xFFF1F234.
  const RelocationCase cases[] = {
      {0, 0xdeadbeef, 0, ones, ""},
      {1, 0x12, 0, with({0x12}), ""},
      {1, 0x100, 0, {}, unrep(1, "100")},
      {1, 0x12, 8, {}, unrep(1, "12")},  // past the end counts as unrepresentable
      {2, 0x1234, 0, with({0x34, 0x12}), ""},
      {2, 0x10000, 0, {}, unrep(2, "10000")},
      {2, 0x1234, 7, {}, "link error: relocation outside section"},
      {3, 0xABCDE, 0, with({0xDE, 0xBC, 0xFA, 0xFF}), ""},
      {3, 0x100000, 0, {}, unrep(3, "100000")},
      {4, 0x89ABCDEF, 4, Bytes{0xff, 0xff, 0xff, 0xff, 0xEF, 0xCD, 0xAB, 0x89}, ""},
      {4, 0x100000000, 0, {}, unrep(4, "100000000")},
      {4, 1, 5, {}, "link error: relocation outside section"},
      {5, 0x0102030405060708, 0, Bytes{8, 7, 6, 5, 4, 3, 2, 1}, ""},
      {6, base, 0, with({0, 0}), ""},
      {6, base + 8, 0, with({2, 0}), ""},
      {6, base - 4, 0, {}, unrep(6, "4bffc")},
      {6, base + 2, 0, {}, unrep(6, "2")},
      {6, base + 0x40000, 0, {}, unrep(6, "10000")},
      {7, 0xFFFFC, 0, with({0xFF, 0xFF, 0xFF, 0xFF}), ""},
      {7, 0x400, 0, with({0x00, 0x01, 0xFC, 0xFF}), ""},
      {7, 0x402, 0, {}, unrep(7, "402")},
      {7, 0x100000, 0, {}, unrep(7, "40000")},
      {8, 0x5c040, 0, with({0x10, 0x70, 0xF9, 0xFF}), ""},
      {8, 0x200000, 0, {}, unrep(8, "80000")},
      {8, 0x5c042, 0, {}, unrep(8, "5c042")},
      {9, base + 4 * 0xffff, 0, with({0xFF, 0xFF, 0xFF, 0xFF}), ""},
      {9, base + 4 * 0x1234, 0, with({0x34, 0xF2, 0xF1, 0xFF}), ""},
      {9, base + 0x40000, 0, {}, unrep(9, "10000")},
      {9, base - 4, 0, {}, unrep(9, "4bffc")},
      {9, base + 2, 0, {}, unrep(9, "4c002")},
      {14, 0x80, 0, with({0x10, 0x00}), ""},
      {14, 0x84, 0, {}, unrep(14, "84")},
      {14, 8 * 0x10000, 0, {}, unrep(14, "10000")},
      {15, 0x100, 0, with({0x10, 0x00}), ""},
      {15, 0x108, 0, {}, unrep(15, "108")},
      {16, 0x200, 0, with({0x10, 0x00}), ""},
      {16, 0x210, 0, {}, unrep(16, "210")},
      {16, 32 * 0x10000, 7, {}, unrep(16, "10000")},  // value check before bounds
      {17, 0x1FFFFF, 0, with({0xFF, 0xFF, 0xFF, 0xFF}), ""},
      {17, 0x12345, 0, with({0x45, 0x23, 0xE1, 0xFF}), ""},
      {17, 0x200000, 0, {}, unrep(17, "200000")},
      {10, 0, 0, {}, "link error: unknown IPU21 relocation 10"},
      {12, 4, 0, {}, "link error: unknown IPU21 relocation 12"},
      {13, 0, 0, {}, "link error: unknown IPU21 relocation 13"},
      {18, 0, 0, {}, "link error: unknown IPU21 relocation 18"},
      {255, 0, 0, {}, "link error: unknown IPU21 relocation 255"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no patch shows through in the next one.
    Bytes bytes = ones;
    auto r = apply_relocation(bytes, c.offset, c.type, c.value, base);
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " value 0x" << std::hex << c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(bytes, c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      // A refused relocation must leave the section untouched, so the checks have to come before
      // the first byte is written.
      EXPECT_EQ(bytes, ones);
    }
  }
}

TEST(Link, LogsItsFourEvents) {
  // The capture has to exist before the link starts, or the first event is missed.
  support::log::Capture capture;
  auto image = link({functions({{"a", 0x10, 4}})}, options("a"));
  ASSERT_TRUE(image.has_value());
  auto start = capture.find("linking tile image");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].field("objects"), "1");
  EXPECT_EQ(start[0].field("relocation_base"), "0x4c000");
  // The log prints regions in hex, while the error for a section that does not fit prints the same
  // bounds in decimal.
  EXPECT_EQ(start[0].field("regions"), "[(0x4c018, 0x50000), (0x5c000, 0x80000)]");
  EXPECT_EQ(start[0].field("entry"), "a");
  ASSERT_EQ(capture.find("retained reachable sections").size(), 1u);
  EXPECT_EQ(capture.find("retained reachable sections")[0].field("sections"), "1");
  ASSERT_EQ(capture.find("resolved linked symbols").size(), 1u);
  // The single function starts at the first link address, so the symbol and the entry logged below
  // agree. The byte count is decimal: 0x10 is logged as 16.
  EXPECT_EQ(capture.find("resolved linked symbols")[0].field("symbols"), "{a: 0x4c018}");
  auto done = capture.find("tile image linked");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("bytes"), "16");
  EXPECT_EQ(done[0].field("symbols"), "1");
  EXPECT_EQ(done[0].field("entry"), "0x4c018");
  EXPECT_EQ(done[0].target, "ipu_elf");
}

// An end-to-end check: the runtime source is expanded, its object extracted and linked, and the
// image decoded again. The words decoded from it must equal the absolute symbols passed in, which
// shows that relocations wrote them where the decoder looks.
TEST(Link, StandInRuntimeFillsItsSymbolTable) {
  using namespace stand_ins::sdk;
  auto program = expand({"ipu21", {}, {}, {}, std::filesystem::path(KORVEL_STAND_IN_DEVICE_DIR) / "static_runtime.S"});
  ASSERT_TRUE(program.has_value()) << program.error();
  // The completion word opens the runtime state; host staging lies in the host exchange aperture.
  constexpr std::uint32_t kCompletion = tile_memory::kRuntimeState.start;
  constexpr std::uint32_t kStaging = tile_memory::kHostExchangeAperture.start + 0x1000;
  auto o = options("tavrin_static_start");
  // The map sorts these by name, but the expected words below follow another order, set by the
  // runtime's own references, so a new symbol has to be added there at its matching place.
  o.absolute_symbols = {{"tavrin_static_worker_sync_context", 40}, {"tavrin_static_worker_stack_base", 0x580e0},
                        {"tavrin_static_prng_seed", 48},          {"tavrin_static_program", 0x60000},
                        {"tavrin_static_completion", kCompletion}, {"tavrin_static_host_staging", kStaging}};
  auto image = link({extract_object(*program)}, o);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->entry, kFirst);
  // With one segment there is neither padding nor a jump to the second region, so the whole image
  // can be decoded as one continuous block.
  ASSERT_EQ(image->segments.size(), 1u);
  auto body = decode_routine(std::span(image->image));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->body.name, "tavrin_static_start");
  EXPECT_THAT(body->reference_words, ElementsAre(40, 0x580e0, 48, 0x60000, kCompletion, kStaging));
  // None of these names is the entry or explicitly retained; they must be present because their
  // code was kept along with the entry.
  for (const char* routine : {"tavrin_static_complete", "static_worker_delay", "copy_strided_u64"}) {
    EXPECT_TRUE(image->symbols.contains(routine)) << routine;
  }
}

}  // namespace
}  // namespace ipu_elf
