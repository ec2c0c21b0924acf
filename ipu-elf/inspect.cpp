/*
 * Summarises a tile-processor object without linking it. The fixed header bytes are checked first,
 * then the object is parsed, and its symbols and sections are walked once each. A failure at any
 * step returns an error instead of a partial summary.
 */
#include "ipu-elf/inspect.h"

#include <elf.h>

#include <algorithm>

#include <fmt/format.h>

#include "ipu-elf/elf_reader.h"

namespace ipu_elf {

std::expected<void, ElfError> check_object_header(std::span<const std::uint8_t> bytes) {
  // The machine field ends at byte 19, so 20 bytes are enough for the reads below.
  if (bytes.size() < 20 || bytes[0] != ELFMAG0 || bytes[1] != ELFMAG1 || bytes[2] != ELFMAG2 ||
      bytes[3] != ELFMAG3 || bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB) {
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  auto machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != kIpu21Machine) {
    return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not IPU21", machine)));
  }
  return {};
}

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  if (auto header = check_object_header(bytes); !header) return std::unexpected(header.error());
  auto object = ElfObject::parse(bytes);
  if (!object) return std::unexpected(object.error());

  ObjectSummary out;
  out.machine = "IPU21";
  auto symbols = object->symbols();
  if (!symbols) return std::unexpected(symbols.error());
  for (const auto& s : **symbols) {
    if (!s.name || s.name->empty() || s.type == STT_FILE) continue;
    // Symbols that are neither undefined nor definitions, such as absolute ones, land in neither
    // list.
    if (s.section == SHN_UNDEF) out.undefined_symbols.push_back(*s.name);
    else if (is_definition(s)) out.defined_symbols.push_back(*s.name);
  }
  std::stable_sort(out.defined_symbols.begin(), out.defined_symbols.end());
  std::stable_sort(out.undefined_symbols.begin(), out.undefined_symbols.end());

  for (std::size_t i = 1; i < object->section_count(); ++i) {
    auto relocations = object->relocations(i);
    if (!relocations) return std::unexpected(relocations.error());
    for (const auto& r : *relocations) out.relocation_types.push_back(r.type);
    // Sections with unreadable names are left out, so positions in this list may differ from
    // section indices.
    if (const auto& name = object->section(i).name) out.sections.push_back(*name);
  }
  std::sort(out.relocation_types.begin(), out.relocation_types.end());
  // `unique` drops adjacent repeats only, hence the sort before it.
  out.relocation_types.erase(std::unique(out.relocation_types.begin(), out.relocation_types.end()),
                             out.relocation_types.end());
  return out;
}

}  // namespace ipu_elf
