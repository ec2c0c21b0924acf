/*
 * Builds the complete load image of one tile. build_tile makes the tile's symbols, links the
 * runtime against them and passes the result to assemble_tile_image, which lays out the
 * trampoline, linked code, exchange rows, data, program code and runtime state in that order.
 * Failures caused by input are returned as PackageBuildError, while a linked image that
 * contradicts itself trips an invariant.
 */
#include "zaz-ozazoda/package/tile_image.h"

#include <limits>
#include <map>

#include "zaz-ozazoda/package/runtime_link.h"

namespace zaz_ozazoda::package {
namespace {

// Stores the low byte first, whatever the host's byte order: 0x43a00000 becomes 00 00 a0 43.
void append_word(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
}

// Segment sizes are 32-bit, so a larger host size is reported as an error instead of being
// truncated.
std::expected<std::uint32_t, PackageBuildError> size_u32(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(PackageBuildError::integer_conversion());
  return static_cast<std::uint32_t>(bytes);
}

}  // namespace

std::expected<ipu_package::Segment, PackageBuildError> entry_trampoline(std::uint32_t entry) {
  // The entry is merged into the low 20 bits of the instruction word below. A larger value would
  // spill into the opcode bits and yield a different instruction.
  if (entry >= 0x100000) {
    return std::unexpected(PackageBuildError(
        ipu_target::InstructionError{ipu_target::InstructionError::Unencodable{"setzi operand"}}));
  }
  ipu_package::Segment segment{kEntryTrampoline.start, kEntryTrampoline.end - kEntryTrampoline.start, kCodeSegmentFlags,
                               {}};
  append_word(segment.data, 0x19000000u | entry);
  append_word(segment.data, 0x43000000u);
  return segment;
}

std::expected<ipu_package::TileImage, PackageBuildError> assemble_tile_image(
    std::uint32_t physical_tile, const ipu_elf::LinkedImage& linked, const tile::emit::GeneratedProgram& program,
    std::span<const ipu_package::Segment> data_segments, std::uint32_t program_address) {
  ipu_package::TileImage image{physical_tile, kEntryTrampoline.start, 0, kCompletionWord, {}};
  auto trampoline = entry_trampoline(linked.entry);
  if (!trampoline) return std::unexpected(std::move(trampoline.error()));
  image.segments.push_back(std::move(*trampoline));

  for (const auto& segment : linked.segments) {
    // Must hold before the subtraction that follows, which is unsigned and would wrap to a huge
    // size.
    KORVEL_INVARIANT(segment.address <= segment.end, "linked segment 0x{:x}..0x{:x} is reversed", segment.address,
                     segment.end);
    const std::uint64_t size = segment.end - segment.address;
    // The offset is compared first so that the subtraction cannot wrap; adding offset and size
    // instead could overflow.
    KORVEL_INVARIANT(segment.offset <= linked.image.size() && size <= linked.image.size() - segment.offset,
                     "linked segment at 0x{:x} lies outside the image", segment.address);
    const auto first = linked.image.begin() + static_cast<std::ptrdiff_t>(segment.offset);
    image.segments.push_back({segment.address, static_cast<std::uint32_t>(size), kCodeSegmentFlags,
                              std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(size))});
  }

  // Rows go in by address; two at one address would overwrite each other
  // at load time, so they are refused even when their words agree.
  std::map<std::uint32_t, ipu_package::Segment> rows;
  // The map sorts the rows by address, so the image does not depend on the order in which the
  // program lists them.
  for (const auto& row : program.rows) {
    ipu_package::Segment segment{row.address, 0, kCodeSegmentFlags, {}};
    auto bytes = size_u32(row.words.size() * 4);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    segment.memory_size = *bytes;
    segment.data.reserve(*bytes);
    for (std::uint32_t word : row.words) append_word(segment.data, word);
    // emplace leaves an existing entry alone and reports false, which is how a second row at the
    // same address is noticed.
    if (!rows.emplace(row.address, std::move(segment)).second) {
      return std::unexpected(PackageBuildError::invalid("duplicate exchange-row address in one tile program"));
    }
  }
  for (auto& [address, segment] : rows) image.segments.push_back(std::move(segment));

  // Copied in the caller's order, with no sorting or overlap check here.
  image.segments.insert(image.segments.end(), data_segments.begin(), data_segments.end());

  auto code_bytes = size_u32(program.code.size());
  if (!code_bytes) return std::unexpected(std::move(code_bytes.error()));
  // Added even when the program is empty, so the code segment is always the second to last.
  image.segments.push_back({program_address, *code_bytes, kCodeSegmentFlags, program.code});

  // Only the completion word is stored; the loader zero-fills the rest.
  image.segments.push_back(
      {kRuntimeState.start, kRuntimeState.end - kRuntimeState.start, kDataSegmentFlags, {0, 0, 0, 0}});
  return image;
}

// program_address is used twice, as a symbol in the linked runtime and as the address of the code
// segment. Both must come from the same value, or the runtime would look for the program in the
// wrong place.
std::expected<ipu_package::TileImage, PackageBuildError> build_tile(
    std::uint32_t physical_tile, std::uint32_t logical_tile, const tile::emit::GeneratedProgram& program,
    std::span<const ipu_package::Segment> data_segments, const std::vector<std::vector<std::uint8_t>>& objects,
    const kernel::build::KernelBuildPlan& plan, std::span<const std::string> retained, std::uint32_t program_address,
    std::uint32_t host_staging_address) {
  auto symbols = runtime_symbols(logical_tile, program_address, host_staging_address);
  // Returning here means that a tile index without valid symbols never reaches the linker.
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  // Every tile is linked anew: its symbols differ, and nothing is shared.
  auto linked = link_runtime(objects, *symbols, plan, retained);
  if (!linked) return std::unexpected(std::move(linked.error()));
  return assemble_tile_image(physical_tile, *linked, program, data_segments, program_address);
}

}  // namespace zaz_ozazoda::package
