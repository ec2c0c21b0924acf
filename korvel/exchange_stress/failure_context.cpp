// Implements korvel/exchange_stress/stress_package.h.
// What a failed or hung stress run shows of the device: where the tiles
// stopped, which transfers their cases held, and whether their rows in tile
// memory still match the package.
#include <algorithm>
#include <set>

#include "ipu-driver/device.h"
#include "ipu-driver/tile_state.h"
#include "ipu-exchange/decoder.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/stress_package.h"
#include "support/debug.h"

namespace korvel::exchange_stress {

namespace {

// Limits only the listed differences; the mismatch count beside them still covers every compared
// word.
constexpr std::size_t kListedDifferences = 16;
constexpr std::size_t kRenderRadius = 16;

// Turns a failed device read into text instead of passing it on, so one unreadable register does
// not cost the rest of the report.
template <class T>
std::string result_text(const std::expected<T, ipu_driver::DriverError>& r) {
  return r ? fmt::format("Ok({})", support::debug(*r)) : fmt::format("Err({})", support::debug(r.error()));
}

// Keeps three outcomes apart: None for a read that was not tried, Some(Err(...)) for one that
// failed and Some(Ok(...)) for a value.
template <class T>
std::string optional_result_text(const std::optional<std::expected<T, ipu_driver::DriverError>>& r) {
  return r ? fmt::format("Some({})", result_text(*r)) : std::string("None");
}

template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& item_text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += item_text(items[i]);
  }
  return out + "]";
}

// An active tile whose program counter lies inside one of the package's exchange rows, with the
// case that row belongs to.
struct StoppedRow {
  std::uint16_t tile = 0;
  std::uint16_t physical = 0;
  std::optional<std::uint32_t> case_;
  std::uint32_t pc = 0;
};

}  // namespace

// Reports the registers of every active tile that takes part in a transfer. The set removes
// duplicates and puts the tiles in ascending order, so the lines of two reports can be compared.
std::string StressPackage::live_exchange_state(ipu_driver::Device& device) const {
  const auto topology = ipu_target::Topology::d600();
  std::set<std::uint16_t> tiles;
  for (const Transfer& transfer : transfers) {
    tiles.insert(transfer.source);
    tiles.insert(transfer.destinations.begin(), transfer.destinations.end());
    // The tile paired with a sender is reported as well, although it may have no transfer of its
    // own. It may also lie outside the active tiles, which the loop below filters out.
    if (auto partner = topology.paired_logical(transfer.source)) tiles.insert(*partner);
  }
  std::vector<std::string> lines;
  for (const std::uint16_t t : tiles) {
    if (t >= active_tiles) continue;
    const auto physical = topology.physical(t);
    if (!physical) continue;
    const std::uint16_t p = *physical;
    const auto context = device.tile_context_state(p, 0);
    const auto ererr = device.tile_exchange_receive_error(p);
    const auto exchange = device.tile_exchange_state(p);
    // Both stay empty unless the supervisor is stopped, and then print as None.
    std::optional<std::expected<std::uint32_t, ipu_driver::DriverError>> status, pc;
    // Status and counter mean something only for a stopped supervisor.
    if (context && (*context == 2 || *context == 3)) {
      status = device.read_tile_context_status(p, 0);
      pc = device.read_tile_program_counter(p, 0);
    }
    lines.push_back(fmt::format("logical={} physical={} context={} ererr={} exchange={} status={} pc={}", t, p,
                                result_text(context), result_text(ererr), result_text(exchange),
                                optional_result_text(status), optional_result_text(pc)));
  }
  return fmt::format("{}", fmt::join(lines, "; "));
}

// Works in three passes: find the tiles that stopped inside a row, select the transfers of those
// rows' cases, then compare each stopped tile's row in memory with the package. Tiles that cannot
// be read are left out, so the report may be partial but is still produced.
std::string StressPackage::failure_context(ipu_driver::Device& device) const {
  const auto topology = ipu_target::Topology::d600();
  std::vector<StoppedRow> stopped;
  for (std::uint16_t t = 0; t < active_tiles; ++t) {
    const auto physical = topology.physical(t);
    if (!physical) continue;
    const auto pc = device.read_tile_program_counter(*physical, 0);
    if (!pc) continue;
    // The end is exclusive, so a counter equal to it does not count as inside the row.
    const auto row = std::ranges::find_if(rows, [&](const StressRow& r) { return r.start <= *pc && *pc < r.end; });
    if (row != rows.end()) stopped.push_back({t, *physical, row->case_, *pc});
  }

  std::vector<const Transfer*> held;
  for (const Transfer& transfer : transfers) {
    // A transfer is listed when its case has a stopped tile, even if that tile is neither its
    // source nor a destination: the fault may have begun elsewhere in the same phase.
    const bool in_stopped_case =
        std::ranges::any_of(stopped, [&](const StoppedRow& s) { return s.case_ && *s.case_ == transfer.case_; });
    if (in_stopped_case) held.push_back(&transfer);
  }

  std::vector<std::string> diagnostics;
  for (const StoppedRow& s : stopped) {
    const auto block = std::ranges::find_if(rows, [&](const StressRow& r) { return r.case_ == s.case_; });
    if (block == rows.end()) continue;
    const auto program = block->programs.find(s.tile);
    if (program == block->programs.end()) continue;
    const std::vector<std::uint32_t>& words = program->second;
    // Guards the narrowing of the word count to 32 bits in the read below.
    if (words.size() > 0xFFFFFFFFull) continue;
    // Reads through context 1, whereas the program counter above came from context 0, the one that
    // stopped.
    const auto read = device.read_tile_words_from_inactive_context(s.physical, 1, block->start,
                                                                   static_cast<std::uint32_t>(words.size()));
    if (!read || read->empty()) continue;
    std::size_t mismatches = 0;
    std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> first;
    // Stops at the shorter list, so a short read compares only the words that arrived.
    for (std::size_t i = 0; i < std::min(words.size(), read->size()); ++i) {
      if ((*read)[i] == words[i]) continue;
      // Counted before the list limit applies: with 20 differing words the count is 20 and the
      // list holds the first 16.
      ++mismatches;
      if (first.size() < kListedDifferences) first.emplace_back(i, words[i], (*read)[i]);
    }
    // Decodes the package's words, not those read back, so the rendering shows the intended
    // program around the stop even when tile memory is corrupted.
    const auto decoded = ipu_exchange::diagnose_plan_program(words, block->start);
    const std::string rendering =
        decoded ? fmt::format("Ok({})", support::debug(decoded->render_around_address(s.pc, kRenderRadius)))
                : fmt::format("Err({})", support::debug(decoded.error()));
    diagnostics.push_back(fmt::format(
        "({}, {}, {}, {}, {}, {}, {})", s.tile, s.physical, support::debug(s.case_), s.pc, mismatches,
        list_text(first, [](const auto& d) { return fmt::format("({}, {}, {})", std::get<0>(d), std::get<1>(d), std::get<2>(d)); }),
        rendering));
  }

  const auto numbers = [](const auto& list) { return support::debug(list); };
  // Each transfer prints as case, source, destinations, word count, source address and destination
  // addresses; each diagnostic as tile, physical tile, case, counter, mismatch count, differences
  // and rendering.
  return fmt::format(
      "random exchange failure; stoppedRows={}; transfers={}; rowDiagnostics={}",
      list_text(stopped,
                [](const StoppedRow& s) {
                  return fmt::format("({}, {}, {}, {})", s.tile, s.physical, support::debug(s.case_), s.pc);
                }),
      list_text(held,
                [&](const Transfer* t) {
                  return fmt::format("({}, {}, {}, {}, {}, {})", t->case_, t->source, numbers(t->destinations),
                                     t->word_count, t->source_address, numbers(t->destination_addresses));
                }),
      list_text(diagnostics, [](const std::string& d) { return d; }));
}

}  // namespace korvel::exchange_stress
