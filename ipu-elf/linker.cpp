/*
 * Links relocatable objects into one flat tile image. `link` parses the objects, maps non-local
 * names to their defining sections, keeps what the entry and retained names reach, and gives each
 * kept loadable section an image offset and a tile address. It then copies the bytes, resolves the
 * symbols and patches the relocations in place. Layout is what ties the later steps together: it
 * turns an object and section index into a place. The first error ends the link, and no partial
 * image is returned.
 */
#include "ipu-elf/linker.h"

#include <elf.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "ipu-elf/elf_reader.h"
#include "support/log.h"

namespace ipu_elf {
namespace {

constexpr const char* kTarget = "ipu_elf";

// `value` is the quantity that failed its test, which for some types is a quotient or a distance
// from the base and not the address itself.
ElfError unrepresentable(std::uint32_t type, std::uint64_t value) {
  return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, value));
}
ElfError outside() { return ElfError::link("relocation outside section"); }

// The offset is tested first so that the subtraction cannot wrap. With 8 bytes, width 4 fits at
// offset 4 but not at offset 5.
bool fits(std::span<std::uint8_t> bytes, std::uint64_t offset, std::uint64_t width) {
  return offset <= bytes.size() && bytes.size() - offset >= width;
}

// Writes the low `width` bytes, lowest first, whatever the host's byte order: 0x1234 with width 2
// becomes 34 12. There is no bounds check here, so callers must use `fits` first.
void store(std::span<std::uint8_t> bytes, std::uint64_t offset, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[offset + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::expected<std::uint32_t, ElfError> read_u32(std::span<std::uint8_t> bytes, std::uint64_t offset) {
  if (!fits(bytes, offset, 4)) return std::unexpected(outside());
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes[offset + static_cast<std::uint64_t>(i)]} << (8 * i);
  return v;
}

// Replaces the bits of `mask` in the word at `offset` with `bits`.
std::expected<void, ElfError> patch_word(std::span<std::uint8_t> bytes, std::uint64_t offset, std::uint32_t mask,
                                         std::uint32_t bits) {
  auto word = read_u32(bytes, offset);
  if (!word) return std::unexpected(word.error());
  // Bits outside the mask survive: word 0xAB000000 with mask 0xFFFFF and bits 0x12345 becomes
  // 0xAB012345. All four bytes must lie in the section, even where the mask covers fewer.
  store(bytes, offset, (*word & ~mask) | (bits & mask), 4);
  return {};
}

std::expected<void, ElfError> store_checked(std::span<std::uint8_t> bytes, std::uint64_t offset, std::uint64_t value,
                                            int width) {
  if (!fits(bytes, offset, static_cast<std::uint64_t>(width))) return std::unexpected(outside());
  store(bytes, offset, value, width);
  return {};
}

std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

// Errors print the regions in decimal, the debug log in hex.
std::string regions_text(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& regions, bool in_hex) {
  std::string out = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i) out += ", ";
    if (in_hex) out += fmt::format("({}, {})", hex(regions[i].first), hex(regions[i].second));
    else out += fmt::format("({}, {})", regions[i].first, regions[i].second);
  }
  return out + "]";
}

// Names a section by position: an index into the parsed objects, then one into that object's
// section table. The object order must therefore stay fixed during a link.
struct SectionRef {
  std::size_t object;
  std::size_t section;
};

using Regions = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Where the retained sections went: `placement[object][section]` indexes
// `placed`, which is in image order.
struct Layout {
  std::vector<PlacedSection> placed;
  // Nothing is stored for a section that got no place, because it was unreachable, not loadable or
  // empty.
  std::vector<std::vector<std::optional<std::size_t>>> placement;
  std::uint64_t image_size = 0;
};

std::expected<std::vector<ElfObject>, ElfError> parse_objects(const std::vector<std::vector<std::uint8_t>>& objects) {
  std::vector<ElfObject> parsed;
  parsed.reserve(objects.size());
  for (const auto& bytes : objects) {
    auto object = ElfObject::parse(bytes);
    if (!object) return std::unexpected(object.error());
    parsed.push_back(std::move(*object));
  }
  return parsed;
}

// The section defining each non-local name; a name defined twice is refused.
std::expected<std::unordered_map<std::string, SectionRef>, ElfError> global_definitions(
    const std::vector<ElfObject>& parsed) {
  std::unordered_map<std::string, SectionRef> globals;
  for (std::size_t o = 0; o < parsed.size(); ++o) {
    auto symbols = parsed[o].symbols();
    if (!symbols) return std::unexpected(symbols.error());
    for (const auto& s : **symbols) {
      // Weak symbols pass this filter just as global ones do, so a weak and a global definition of
      // the same name count as duplicates.
      if (!is_definition(s) || s.binding == STB_LOCAL || !s.name || s.name->empty()) continue;
      // `emplace` keeps the existing entry and reports false, which is how a second definition
      // shows. The section index is stored unchecked; `retain_reachable` tests its range.
      if (!globals.emplace(*s.name, SectionRef{o, s.section}).second) {
        return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *s.name)));
      }
    }
  }
  return globals;
}

// Marks, depth first, every section that the entry and the retained names
// reach through relocations; nothing else goes into the image.
std::expected<std::vector<std::vector<char>>, ElfError> retain_reachable(
    const std::vector<ElfObject>& parsed, const std::unordered_map<std::string, SectionRef>& globals,
    const LinkOptions& options) {
  std::vector<std::vector<char>> retained(parsed.size());
  for (std::size_t o = 0; o < parsed.size(); ++o) retained[o].assign(parsed[o].section_count(), 0);
  std::vector<SectionRef> work;
  // `globals` holds section definitions only, so the entry and the retained names must be defined
  // in an object; an absolute symbol from the options does not satisfy this.
  auto root = [&](const std::string& name) -> std::expected<void, ElfError> {
    auto it = globals.find(name);
    if (it == globals.end()) return std::unexpected(ElfError::link(fmt::format("missing retained symbol {}", name)));
    work.push_back(it->second);
    return {};
  };
  if (auto r = root(options.entry); !r) return std::unexpected(r.error());
  for (const auto& name : options.retained_symbols) {
    if (auto r = root(name); !r) return std::unexpected(r.error());
  }
  std::size_t retained_count = 0;
  while (!work.empty()) {
    SectionRef ref = work.back();
    work.pop_back();
    // A section can be queued many times but is expanded once, so reference cycles end. An index
    // beyond the section table is dropped here as well.
    if (ref.section >= retained[ref.object].size() || retained[ref.object][ref.section]) continue;
    retained[ref.object][ref.section] = 1;
    ++retained_count;
    auto relocations = parsed[ref.object].relocations(ref.section);
    if (!relocations) return std::unexpected(relocations.error());
    auto symbols = parsed[ref.object].symbols();
    if (!symbols) return std::unexpected(symbols.error());
    for (const auto& r : *relocations) {
      // A relocation without a symbol reaches no section. It is passed over here, but `relocate`
      // refuses it if the section is placed.
      if (r.symbol == 0) continue;
      if (r.symbol >= (*symbols)->size()) {
        return std::unexpected(ElfError::object(fmt::format("relocation symbol index {} out of range", r.symbol)));
      }
      const ElfSymbol& s = (**symbols)[r.symbol];
      // A symbol defined in the same object leads straight to its section, without a lookup by
      // name. This is how local symbols are followed.
      if (in_real_section(s) && s.section < parsed[ref.object].section_count()) {
        work.push_back({ref.object, s.section});
        continue;
      }
      if (!s.name) return std::unexpected(ElfError::object("cannot read relocation symbol name"));
      // An unknown name is no error yet, since the options may supply it as an absolute symbol.
      // `relocation_target` reports it if it is still undefined when a placed section needs it.
      if (auto it = globals.find(*s.name); it != globals.end()) work.push_back(it->second);
    }
  }
  KORVEL_EVENT(Debug, kTarget, "retained reachable sections", {"sections", retained_count});
  return retained;
}

// The caller's regions in address order, or one from the relocation base up;
// empty or overlapping regions are refused.
std::expected<Regions, ElfError> executable_regions(const LinkOptions& options) {
  Regions regions = options.regions;
  // Region ends are exclusive, so the default region stops short of address 0xffffffff.
  if (regions.empty()) regions.emplace_back(options.relocation_base, 0xffffffffu);
  std::sort(regions.begin(), regions.end());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    // Once sorted, comparing each region with the one before is enough to find an overlap. Regions
    // that merely touch, such as (0, 16) and (16, 32), are accepted.
    bool overlaps = i > 0 && regions[i].first < regions[i - 1].second;
    if (regions[i].first >= regions[i].second || overlaps) {
      return std::unexpected(ElfError::link("invalid executable region"));
    }
  }
  return regions;
}

struct Fit {
  std::size_t region;
  std::uint64_t address;
};

// Next fit: the first address at or after the cursor, in the cursor's region
// or a later one, where `size` bytes aligned to `alignment` fit.
std::expected<std::optional<Fit>, ElfError> next_fit(const Regions& regions, std::size_t region, std::uint64_t cursor,
                                                     std::uint64_t alignment, std::uint64_t size) {
  // With regions (0x100, 0x120) and (0x200, 0x300), cursor 0x118, alignment 16 and size 16, the
  // first candidate is 0x120. It would end at 0x130, past the region, so the result is 0x200 in
  // the second.
  for (std::size_t chosen = region; chosen < regions.size(); ++chosen) {
    std::uint64_t start =
        chosen == region ? std::max<std::uint64_t>(cursor, regions[chosen].first) : regions[chosen].first;
    auto candidate = align(start, alignment);
    if (!candidate) return std::unexpected(candidate.error());
    // The caller narrows the address to 32 bits, so anything larger is stopped here.
    if (*candidate > 0xffffffffu) return std::unexpected(ElfError::link("aligned address overflow"));
    if (*candidate + size <= regions[chosen].second) return Fit{chosen, *candidate};
  }
  // Having no room is a plain result, not an error, so that the caller can describe the section
  // and the regions in its message.
  return std::nullopt;
}

// Places the retained loadable sections in object and section order. The
// image holds the alignment gaps within a region but not the jump to the
// next region.
std::expected<Layout, ElfError> place_sections(const std::vector<ElfObject>& parsed,
                                               const std::vector<std::vector<char>>& retained, const Regions& regions) {
  Layout layout;
  layout.placement.resize(parsed.size());
  // The region and the cursor only move forward. Space left at the end of a region is not used
  // again, even if a later section would fit there. `regions` must not be empty, which
  // `executable_regions` ensures.
  std::size_t region = 0;
  std::uint64_t cursor = regions[0].first;
  for (std::size_t o = 0; o < parsed.size(); ++o) {
    layout.placement[o].assign(parsed[o].section_count(), std::nullopt);
    for (std::size_t i = 1; i < parsed[o].section_count(); ++i) {
      const ElfSectionHeader& h = parsed[o].section(i);
      // Being reachable is not enough: thread-local sections, sections without SHF_ALLOC and types
      // other than PROGBITS and NOBITS get no place.
      bool allocated = (h.flags & SHF_ALLOC) != 0 && (h.flags & SHF_TLS) == 0;
      bool loadable = allocated && (h.type == SHT_PROGBITS || h.type == SHT_NOBITS);
      if (!retained[o][i] || !loadable || h.size == 0) continue;
      // ELF gives alignments 0 and 1 the same meaning, no constraint.
      std::uint64_t alignment = std::max<std::uint32_t>(h.alignment, 1);
      // The mask in `align` works for powers of two only. A power of two shares no bit with the
      // number below it: 16 & 15 is 0, while 12 & 11 is 8 and is refused.
      if ((alignment & (alignment - 1)) != 0) {
        return std::unexpected(ElfError::link("non-power-of-two section alignment"));
      }
      auto fit = next_fit(regions, region, cursor, alignment, h.size);
      if (!fit) return std::unexpected(fit.error());
      if (!*fit) {
        std::uint64_t total = 0;
        for (const auto& [start, end] : regions) total += end - start;
        return std::unexpected(ElfError::link(fmt::format(
            "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} image "
            "bytes already placed)",
            h.name.value_or("?"), h.size, alignment, regions_text(regions, false), total, layout.image_size)));
      }
      const auto [chosen, address] = **fit;
      // A gap inside a region takes up image bytes: from cursor 0x10a to address 0x110 the image
      // grows by 6. After a jump to another region nothing is added, so the section follows the
      // previous one directly in the image.
      if (chosen == region) layout.image_size += address - cursor;
      // Takes the index before the push, so it is that of the entry about to be added.
      layout.placement[o][i] = layout.placed.size();
      layout.placed.push_back({o, i, layout.image_size, h.size, static_cast<std::uint32_t>(address)});
      if (layout.image_size + h.size < layout.image_size) {
        return std::unexpected(ElfError::link("image size overflow"));
      }
      layout.image_size += h.size;
      region = chosen;
      cursor = address + h.size;
    }
  }
  return layout;
}

// The placed sections' bytes at their image offsets; NOBITS stay zero.
std::expected<std::vector<std::uint8_t>, ElfError> image_bytes(const std::vector<ElfObject>& parsed,
                                                               const Layout& layout) {
  // Filling with zeros up front supplies both the alignment gaps and the NOBITS sections, which
  // are skipped below.
  std::vector<std::uint8_t> image(layout.image_size, 0);
  for (const auto& p : layout.placed) {
    if (parsed[p.object].section(p.section).type == SHT_NOBITS) continue;
    auto contents = parsed[p.object].contents(p.section);
    if (!contents) return std::unexpected(contents.error());
    // The copy writes as many bytes as the contents hold, so a differing size would run into the
    // next section or leave part of this one unfilled.
    if (contents->size() != p.size) return std::unexpected(ElfError::link("section data size mismatch"));
    std::copy(contents->begin(), contents->end(), image.begin() + static_cast<std::ptrdiff_t>(p.offset));
  }
  return image;
}

void log_symbols(const std::map<std::string, std::uint32_t>& symbols) {
  // Leaves before the table is built, so a link without debug logging does not pay for formatting
  // every symbol.
  if (!support::log::enabled(support::log::Level::Debug, kTarget)) return;
  std::string table = "{";
  for (const auto& [name, value] : symbols) {
    if (table.size() > 1) table += ", ";
    table += fmt::format("{}: {}", name, hex(value));
  }
  table += "}";
  support::log::emit(support::log::Level::Debug, kTarget, "resolved linked symbols", {{"symbols", table}});
}

// Every named symbol defined in a placed section, and every non-local
// absolute one, at its tile address; then the caller's absolute symbols over
// them.
std::expected<std::map<std::string, std::uint32_t>, ElfError> resolve_symbols(const std::vector<ElfObject>& parsed,
                                                                              const Layout& layout,
                                                                              const LinkOptions& options) {
  std::map<std::string, std::uint32_t> resolved;
  for (std::size_t o = 0; o < parsed.size(); ++o) {
    auto symbols = parsed[o].symbols();
    if (!symbols) return std::unexpected(symbols.error());
    for (const auto& s : **symbols) {
      if (!s.name || s.name->empty()) continue;
      std::uint32_t address;
      if (is_definition(s)) {
        // Definitions in sections that were not placed are skipped silently, since they have no
        // tile address. The range test must come first, as it guards the index after it.
        if (s.section >= layout.placement[o].size() || !layout.placement[o][s.section]) continue;
        // Before linking, a symbol's value is its offset within its section. The sum is made in 64
        // bits so that passing 32 bits shows instead of wrapping.
        std::uint64_t a = std::uint64_t{layout.placed[*layout.placement[o][s.section]].address} + s.value;
        if (a > 0xffffffffu) return std::unexpected(ElfError::link("symbol address overflow"));
        address = static_cast<std::uint32_t>(a);
      } else if (s.section == SHN_ABS && s.binding != STB_LOCAL) {
        address = s.value;  // an ELF32 value always fits
      } else {
        continue;
      }
      if (!resolved.emplace(*s.name, address).second) {
        return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *s.name)));
      }
    }
  }
  // Assignment replaces an existing entry where `emplace` would keep it, so the caller's value
  // wins over a definition from an object.
  for (const auto& [name, value] : options.absolute_symbols) resolved[name] = value;
  log_symbols(resolved);
  return resolved;
}

// The address a relocation in `object` refers to, before its addend.
std::expected<std::uint64_t, ElfError> relocation_target(const ElfSymbol& s, std::size_t object, const Layout& layout,
                                                         const std::map<std::string, std::uint32_t>& symbols) {
  // Only undefined symbols are looked up by name. A symbol the object defines itself is located
  // through the layout below, so a caller's absolute symbol of the same name does not redirect it.
  if (s.section == SHN_UNDEF) {
    if (!s.name) return std::unexpected(ElfError::object("cannot read relocation symbol name"));
    auto it = symbols.find(*s.name);
    if (it == symbols.end()) return std::unexpected(ElfError::link(fmt::format("undefined symbol {}", *s.name)));
    return it->second;
  }
  if (s.section == SHN_ABS) return s.value;
  if (in_real_section(s) && s.section < layout.placement[object].size()) {
    auto at = layout.placement[object][s.section];
    // Reachability has already marked the targets of placed sections, so this is met when the
    // target was reachable but could not be placed, for example because it is empty or
    // thread-local.
    if (!at) return std::unexpected(ElfError::link("symbol refers to discarded section"));
    return std::uint64_t{layout.placed[*at].address} + s.value;
  }
  // Common symbols and the other reserved section indices end here.
  return std::unexpected(ElfError::link("relocation symbol has no section"));
}

// Applies every placed section's relocations to its bytes in the image.
std::expected<void, ElfError> relocate(const std::vector<ElfObject>& parsed, const Layout& layout,
                                       const LinkOptions& options, LinkedImage& out) {
  for (const auto& p : layout.placed) {
    auto relocations = parsed[p.object].relocations(p.section);
    if (!relocations) return std::unexpected(relocations.error());
    if (relocations->empty()) continue;
    auto symbols = parsed[p.object].symbols();
    if (!symbols) return std::unexpected(symbols.error());
    // The span covers this section alone, so a relocation offset past its end is refused instead
    // of patching a neighbour.
    std::span<std::uint8_t> bytes(out.image.data() + p.offset, p.size);
    for (const auto& r : *relocations) {
      if (r.symbol == 0) return std::unexpected(ElfError::link("unsupported relocation target Absolute"));
      if (r.symbol >= (*symbols)->size()) {
        return std::unexpected(ElfError::object(fmt::format("relocation symbol index {} out of range", r.symbol)));
      }
      auto target = relocation_target((**symbols)[r.symbol], p.object, layout, out.symbols);
      if (!target) return std::unexpected(target.error());
      // The sum is signed because addends may be negative: target 0x100 with addend -0x10 gives
      // 0xf0. Targets fit in 32 bits, so it cannot overflow 64.
      std::int64_t value = static_cast<std::int64_t>(*target) + r.addend.value_or(0);
      if (value < 0) return std::unexpected(ElfError::link("negative relocation value"));
      if (auto applied = apply_relocation(bytes, r.offset, r.type, static_cast<std::uint64_t>(value),
                                          options.relocation_base);
          !applied) {
        return std::unexpected(applied.error());
      }
    }
  }
  return {};
}

// Placed sections merged into runs contiguous both in the image and in tile memory.
std::vector<LinkedSegment> segments_of(const std::vector<PlacedSection>& placed) {
  std::vector<LinkedSegment> segments;
  for (const auto& p : placed) {
    if (!segments.empty()) {
      auto& last = segments.back();
      // Both tests are needed, as addresses and image offsets can part. After a segment at 0x100
      // to 0x120 with offset 0, a section at 0x120 with offset 0x20 extends it. One at 0x128 with
      // offset 0x28 starts a new segment, so an alignment gap also splits the run.
      if (p.address == last.end && p.offset == last.offset + (last.end - last.address)) {
        last.end = static_cast<std::uint32_t>(last.end + p.size);
        continue;
      }
    }
    segments.push_back({p.address, static_cast<std::uint32_t>(p.address + p.size), p.offset});
  }
  return segments;
}

}  // namespace

// Rounds up by adding alignment - 1 and clearing the low bits: 0x105 with alignment 8 becomes
// 0x10c, then 0x108. The alignment must be a power of two, which `place_sections` checks before it
// gets here. A sum smaller than the address means that it wrapped.
std::expected<std::uint64_t, ElfError> align(std::uint64_t address, std::uint64_t alignment) {
  if (alignment <= 1) return address;
  std::uint64_t bumped = address + (alignment - 1);
  if (bumped < address) return std::unexpected(ElfError::link("alignment overflow"));
  return bumped & ~(alignment - 1);
}

// `value` already includes the addend, and `offset` counts from the start of `bytes`, not of the
// image. Each case finishes its checks before it writes, so a failure leaves the bytes as they
// were. `base` matters to types 6 and 9 only.
std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> bytes, std::uint64_t offset,
                                               std::uint32_t type, std::uint64_t value, std::uint32_t base) {
  // For fields that count in units: the value must be an exact multiple, and the limit applies to
  // the quotient. Value 0x1230 in units of 16 gives 0x123, while 0x1234 is refused.
  auto scaled = [&](std::uint64_t unit, std::uint64_t limit) -> std::expected<std::uint64_t, ElfError> {
    if (value % unit != 0) return std::unexpected(unrepresentable(type, value));
    std::uint64_t q = value / unit;
    if (q > limit) return std::unexpected(unrepresentable(type, q));
    return q;
  };
  switch (type) {
    case 0: return {};
    case 1:
      if (value > 0xff || offset >= bytes.size()) return std::unexpected(unrepresentable(type, value));
      bytes[offset] = static_cast<std::uint8_t>(value);
      return {};
    case 2:
      if (value > 0xffff) return std::unexpected(unrepresentable(type, value));
      return store_checked(bytes, offset, value, 2);
    case 3:
      // The field is 20 bits wide, and the upper 12 bits of the word keep what the section held.
      if (value >= (1u << 20)) return std::unexpected(unrepresentable(type, value));
      return patch_word(bytes, offset, 0xFFFFF, static_cast<std::uint32_t>(value));
    case 4:
      if (value > 0xffffffffu) return std::unexpected(unrepresentable(type, value));
      return store_checked(bytes, offset, value, 4);
    case 5: return store_checked(bytes, offset, value, 8);
    // Stores the distance from the base in 4-byte units: base 0x1000 and value 0x1010 store 4.
    // With 16 bits the farthest reach is base + 0x3fffc.
    case 6: {
      if (value < base) return std::unexpected(unrepresentable(type, value));
      std::uint64_t delta = value - base;
      if (delta % 4 != 0) return std::unexpected(unrepresentable(type, delta));
      if (delta / 4 > 0xffff) return std::unexpected(unrepresentable(type, delta / 4));
      return store_checked(bytes, offset, delta / 4, 2);
    }
    case 7: {
      // An 18-bit count of 4-byte units, so the highest value is 0xffffc.
      auto q = scaled(4, (1u << 18) - 1);
      if (!q) return std::unexpected(q.error());
      return patch_word(bytes, offset, 0x3FFFF, static_cast<std::uint32_t>(*q));
    }
    case 8: {
      // As type 7 with one more bit, which raises the highest value to 0x1ffffc.
      auto q = scaled(4, (1u << 19) - 1);
      if (!q) return std::unexpected(q.error());
      return patch_word(bytes, offset, 0x7FFFF, static_cast<std::uint32_t>(*q));
    }
    case 9: {
      if (value % 4 != 0 || value < base) return std::unexpected(unrepresentable(type, value));
      std::uint64_t q = (value - base) / 4;
      if (value - base > 0x3ffff) return std::unexpected(unrepresentable(type, q));
      // The 16-bit quotient is split: its low 12 bits go to bits 0-11 and its top 4 to bits 16-19,
      // while bits 12-15 of the word are kept. A distance of 0x159e0 gives quotient 0x5678 and the
      // bits 0x50678.
      auto bits = static_cast<std::uint32_t>((q & 0xfff) | (((q >> 12) & 0xf) << 16));
      return patch_word(bytes, offset, 0x000F0FFF, bits);
    }
    case 14:
    case 15:
    case 16: {
      // The three types differ only in their unit; each stores a 16-bit quotient.
      std::uint64_t unit = type == 14 ? 8 : type == 15 ? 16 : 32;
      auto q = scaled(unit, 0xffff);
      if (!q) return std::unexpected(q.error());
      return store_checked(bytes, offset, *q, 2);
    }
    case 17:
      if (value >= (1u << 21)) return std::unexpected(unrepresentable(type, value));
      return patch_word(bytes, offset, 0x1FFFFF, static_cast<std::uint32_t>(value));
    default: return std::unexpected(ElfError::link(fmt::format("unknown IPU21 relocation {}", type)));
  }
}

std::expected<LinkedImage, ElfError> link(const std::vector<std::vector<std::uint8_t>>& objects,
                                          const LinkOptions& options) {
  KORVEL_EVENT(Debug, kTarget, "linking tile image", {"objects", objects.size()},
               {"relocation_base", hex(options.relocation_base)}, {"regions", regions_text(options.regions, true)},
               {"entry", options.entry});
  auto parsed = parse_objects(objects);
  if (!parsed) return std::unexpected(parsed.error());
  auto globals = global_definitions(*parsed);
  if (!globals) return std::unexpected(globals.error());
  auto retained = retain_reachable(*parsed, *globals, options);
  if (!retained) return std::unexpected(retained.error());
  auto regions = executable_regions(options);
  if (!regions) return std::unexpected(regions.error());
  auto layout = place_sections(*parsed, *retained, *regions);
  if (!layout) return std::unexpected(layout.error());

  LinkedImage out;
  out.relocation_base = options.relocation_base;
  auto image = image_bytes(*parsed, *layout);
  if (!image) return std::unexpected(image.error());
  out.image = std::move(*image);
  auto symbols = resolve_symbols(*parsed, *layout, options);
  if (!symbols) return std::unexpected(symbols.error());
  // `relocate` reads `out.symbols` and patches `out.image`, so both must be filled in before it
  // runs.
  out.symbols = std::move(*symbols);
  if (auto relocated = relocate(*parsed, *layout, options, out); !relocated) return std::unexpected(relocated.error());

  // The entry was found in a section earlier, but it can still lack an address if that section was
  // not placed. This lookup also picks up an absolute symbol from the options that overrides the
  // entry.
  auto entry = out.symbols.find(options.entry);
  if (entry == out.symbols.end()) {
    return std::unexpected(ElfError::link(fmt::format("missing entry symbol {}", options.entry)));
  }
  out.entry = entry->second;
  out.segments = segments_of(layout->placed);
  KORVEL_EVENT(Debug, kTarget, "tile image linked", {"bytes", out.image.size()}, {"symbols", out.symbols.size()},
               {"entry", hex(out.entry)});
  return out;
}

}  // namespace ipu_elf
