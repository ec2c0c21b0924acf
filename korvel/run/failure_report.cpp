/*
 * Builds the text of a device failure from supervisor states, program counters, registers and code
 * read back from the tiles. device_failure_diagnostics walks the states and appends one
 * tile_record for each non-zero one, up to a limit; a record in turn calls code_members and
 * exchange_row_failure_diagnostic to compare tile memory with the package. The helpers append to
 * one shared string, so the order of calls is the order of the members, and each path must close
 * the brackets it opened.
 */
#include "korvel/run/failure_report.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "ipu-exchange/decoder.h"
#include "ipu-exchange/error.h"
#include "korvel/completion/completion.h"
#include "support/debug.h"

namespace korvel::run {

namespace {

using ipu_driver::DriverError;

constexpr std::size_t kReportedTiles = 16;
constexpr std::size_t kDifferences = 16;
// Passed to the decoder's renderer as the extent of the listing around the program counter.
constexpr std::size_t kRowRadius = 12;
constexpr std::uint32_t kReadContext = 1;

// A read result in the report's form: Ok(value) or Err(driver error).
template <class T>
void debug_result(std::string& out, const std::expected<T, DriverError>& r) {
  // The value goes through the generic debug dispatch, while errors use the driver's own writer.
  if (r) {
    out += "Ok(";
    support::detail::dispatch(out, *r);
  } else {
    out += "Err(";
    ipu_driver::debug_write(out, r.error());
  }
  out += ')';
}

// The sum is formed in 64 bits and clamped to the 32-bit maximum. With start 0xFFFFFF00 and size
// 0x200, a 32-bit sum would wrap to 0x100 and the range test would reject every address; here the
// end becomes 0xFFFFFFFF.
std::uint64_t saturating_end(std::uint32_t start, std::uint32_t size) {
  return std::min<std::uint64_t>(std::uint64_t{start} + size, std::numeric_limits<std::uint32_t>::max());
}

// Assembles words byte by byte, so the result does not depend on the host's byte order or on
// alignment. One to three trailing bytes that do not fill a word are dropped.
std::vector<std::uint32_t> le_words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
               std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return words;
}

// Gives the first image for the tile, or null when the package has none. The pointer refers into
// `application`.
const ipu_package::TileImage* find_image(const ipu_package::Application& application, std::uint16_t tile) {
  for (const auto& image : application.tiles) {
    if (image.physical_tile == tile) return &image;
  }
  return nullptr;
}

using Difference = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;

// Writes (word index, expected, actual) triples; an empty list gives "[]".
void debug_differences(std::string& out, const std::vector<Difference>& differences) {
  out += '[';
  for (std::size_t i = 0; i < differences.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& [index, expected, actual] = differences[i];
    out += fmt::format("({}, {}, {})", index, expected, actual);
  }
  out += ']';
}

// Members 5 and 6: the package's words around the counter and the segment read back.
void code_members(std::string& out, ipu_driver::Device& device, const ipu_package::Application& application,
                  std::uint16_t tile, std::uint32_t pc) {
  const ipu_package::TileImage* image = find_image(application, tile);
  const ipu_package::Segment* segment = nullptr;
  if (image) {
    for (const auto& s : image->segments) {
      // The test uses memory_size, not the stored data size, so a counter in a part of the segment
      // without package data still selects it.
      if (s.address <= pc && pc < saturating_end(s.address, s.memory_size)) {
        segment = &s;
        break;
      }
    }
  }
  if (!segment) {
    out += "None, None";
    return;
  }
  const std::uint64_t offset = pc - segment->address;
  // The window runs from 8 bytes before the counter to 12 after its start, with both ends rounded
  // down to whole words. At offset 22 the start is 14 rounded to 12 and the end 34 rounded to 32,
  // giving words 3 to 7. Near the segment start the lower end stays at 0 instead of wrapping.
  const std::uint64_t start = (offset >= 8 ? offset - 8 : 0) & ~std::uint64_t{3};
  const std::uint64_t end = std::min<std::uint64_t>(offset + 12, segment->data.size()) & ~std::uint64_t{3};
  // The end falls below the start when the counter lies well past the stored data: with 16 data
  // bytes and offset 40, start is 32 and end is 16. Without this test the subtraction below would
  // wrap.
  if (end < start || end > segment->data.size()) {
    out += "None, None";
    return;
  }
  const auto expected = le_words(std::span(segment->data).subspan(start, end - start));
  out += fmt::format("Some(({}, {}, {}, ", segment->address, segment->memory_size, start);
  support::detail::dispatch(out, expected);
  out += ")), ";

  auto read = device.read_tile_words_from_inactive_context(tile, kReadContext, segment->address,
                                                           segment->memory_size / 4);
  const std::uint64_t first_word = start / 4;
  // A short read would put the comparison below out of bounds, so it reports None for the readback
  // but keeps the package words already written.
  if (!read || first_word + expected.size() > read->size()) {
    out += "None";
    return;
  }
  std::vector<Difference> differences;
  std::uint64_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::uint32_t actual = (*read)[first_word + i];
    if (actual == expected[i]) continue;
    ++differing;
    // The list stops at kDifferences while the count goes on, so the reader sees the full extent
    // of the damage.
    if (differences.size() < kDifferences) differences.emplace_back(first_word + i, expected[i], actual);
  }
  out += fmt::format("Some(({}, {}, ", read->size(), differing);
  debug_differences(out, differences);
  out += "))";
}

// Decodes the words as a program placed at `address` and renders the part around `pc`. A decoding
// failure becomes Err text, so the caller's line is still completed.
std::string decode_text(std::span<const std::uint32_t> words, std::uint32_t address, std::uint32_t pc) {
  std::string out;
  auto decoded = ipu_exchange::diagnose_plan_program(words, address);
  if (decoded) {
    out += "Ok(";
    support::debug_write(out, decoded->render_around_address(pc, kRowRadius));
  } else {
    out += "Err(";
    ipu_exchange::debug_write(out, decoded.error());
  }
  out += ')';
  return out;
}

// Appends one tuple for a tile: supervisor counter, symbol, code and exchange row, then registers,
// exchange state and the workers. Context 0 is the supervisor and contexts 1 to 6 are the workers.
void tile_record(std::string& out, ipu_driver::Device& device, const ipu_package::Application& application,
                 std::uint16_t tile, std::uint32_t state) {
  out += fmt::format("({}, {}, ", tile, state);
  const auto pc = device.read_tile_program_counter(tile, 0);
  debug_result(out, pc);
  out += ", ";
  if (pc) {
    support::detail::dispatch(out, application.symbolize_pc(tile, *pc));
    out += ", ";
    code_members(out, device, application, tile, *pc);
    out += ", ";
    support::detail::dispatch(out, exchange_row_failure_diagnostic(device, application, tile, *pc));
  } else {
    // Four placeholders stand for the symbol, the two code members and the exchange row, so the
    // later members keep their positions.
    out += "None, None, None, None";
  }
  out += ", ";

  // The first failed read replaces the whole list with its error and ends the loop, so a partial
  // register list is not shown as complete.
  std::expected<std::vector<std::uint32_t>, DriverError> registers{std::in_place};
  for (std::uint32_t index = 0; index < 16 && registers; ++index) {
    auto value = device.read_tile_m_register(tile, 0, index);
    if (value) registers->push_back(*value);
    else registers = std::unexpected(std::move(value.error()));
  }
  debug_result(out, registers);
  out += ", ";
  debug_result(out, device.tile_exchange_state(tile));
  out += ", ";
  debug_result(out, device.tile_exchange_receive_error(tile));
  out += ", ";

  std::expected<std::vector<std::uint32_t>, DriverError> workers{std::in_place};
  for (std::uint32_t context = 1; context <= 6 && workers; ++context) {
    auto value = device.tile_context_state(tile, context);
    if (value) workers->push_back(*value);
    else workers = std::unexpected(std::move(value.error()));
  }
  debug_result(out, workers);
  out += ", [";
  if (workers) {
    bool first = true;
    for (std::uint32_t context = 1; context <= 6; ++context) {
      // Entry 0 belongs to context 1, hence the shift. Workers with state 0 get no detail tuple,
      // though their state still appears in the list above.
      if ((*workers)[context - 1] == 0) continue;
      if (!first) out += ", ";
      first = false;
      out += fmt::format("({}, ", context);
      auto worker_pc = device.read_tile_program_counter(tile, context);
      if (!worker_pc) {
        out += "Err(";
        ipu_driver::debug_write(out, worker_pc.error());
        out += "))";
        // Moves on to the next worker; one unreadable counter does not end the list.
        continue;
      }
      out += fmt::format("Ok(({}, ", *worker_pc);
      support::detail::dispatch(out, application.symbolize_pc(tile, *worker_pc));
      out += ", ";
      auto status = device.read_tile_context_status(tile, context);
      if (status) {
        out += "Ok(";
        ipu_driver::debug_write(out, ipu_driver::tile_exception_from_status(*status));
        out += ')';
      } else {
        out += "Err(";
        ipu_driver::debug_write(out, status.error());
        out += ')';
      }
      out += ")))";
    }
  }
  out += "])";
}

}  // namespace

std::optional<std::string> exchange_row_failure_diagnostic(ipu_driver::Device& device,
                                                           const ipu_package::Application& application,
                                                           std::uint16_t tile, std::uint32_t pc) {
  const ipu_package::DebugRegion* region = nullptr;
  for (const auto& r : application.debug_regions) {
    if (r.name == "exchange row" && r.physical_tile == tile && r.start <= pc && pc < saturating_end(r.start, r.size)) {
      region = &r;
      break;
    }
  }
  if (!region) return std::nullopt;
  const ipu_package::TileImage* image = find_image(application, tile);
  if (!image) return std::nullopt;
  const ipu_package::Segment* segment = nullptr;
  for (const auto& s : image->segments) {
    // The segment must cover the region exactly and store data for all of it, so that word i of
    // the package and word i of the readback share an address.
    if (s.address == region->start && s.memory_size == region->size && s.data.size() == region->size) {
      segment = &s;
      break;
    }
  }
  if (!segment) return std::nullopt;
  const auto expected = le_words(segment->data);
  auto read = device.read_tile_words_from_inactive_context(tile, kReadContext, region->start, region->size / 4);
  if (!read) return std::nullopt;

  std::vector<Difference> differences;
  std::uint64_t differing = 0;
  // Bounded by the shorter side, so a short readback is compared as far as it goes.
  for (std::size_t i = 0; i < std::min(expected.size(), read->size()); ++i) {
    if (expected[i] == (*read)[i]) continue;
    ++differing;
    if (differences.size() < kDifferences) differences.emplace_back(i, expected[i], (*read)[i]);
  }
  std::string out = fmt::format("exchangeRow=0x{:x}..0x{:x} pc=0x{:x} readbackDifferences={} firstDifferences=",
                                region->start, region->start + region->size, pc, differing);
  debug_differences(out, differences);
  out += " expectedDecode=" + decode_text(expected, region->start, pc);
  out += " actualDecode=";
  // Whole vectors are compared, so a readback of another length is decoded even when the common
  // words agree. An identical row is not decoded twice.
  if (*read == expected) out += "None";
  else out += "Some(" + decode_text(*read, region->start, pc) + ")";
  return out;
}

std::string device_failure_diagnostics(ipu_driver::Device& device, const ipu_package::Application& application) {
  auto states = completion::supervisor_states(device, application);
  // Without the states there are no tiles to choose from, so this message is the whole report.
  if (!states) return fmt::format("supervisor state read failed: {}", states.error().message());
  std::string out = completion::summarize_states(*states);
  out += " contexts=[";
  std::size_t reported = 0;
  for (const auto& [tile, state] : *states) {
    if (state == 0) continue;
    // Tested after the zero-state skip, so halted tiles do not use up the limit and the summary
    // still covers all states.
    if (reported == kReportedTiles) break;
    if (reported++ > 0) out += ", ";
    tile_record(out, device, application, tile, state);
  }
  out += ']';
  return out;
}

}  // namespace korvel::run
