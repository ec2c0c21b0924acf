// Implements korvel/exchange_stress/inspect.h and korvel/exchange_stress/stress_package.h.
// Reading exchange rows as instructions without running anything: one case
// of a stress package, and every packaged row of any package.
#include <algorithm>
#include <array>

#include "ipu-exchange/decoder.h"
#include "korvel/exchange_stress/inspect.h"
#include "korvel/exchange_stress/stress_package.h"
#include "support/debug.h"
#include "support/overloaded.h"

namespace korvel::exchange_stress {

namespace {

constexpr std::size_t kLongestRows = 16;
// Compared for equality with the region names; regions with another name are skipped.
constexpr std::string_view kExchangeRowRegion = "exchange row";

// send, sendoff, sendpic, sendpicp, standaloneControl, unknown
using KindCounts = std::array<std::uint64_t, 6>;

// Uses a send's encoding directly as the index, so the first four slots must keep the order of
// that enum. Operations that are neither sends, incoming controls nor unknown are not counted, so
// the sum can be below the number of instructions.
KindCounts count_kinds(const ipu_exchange::PlanProgramDiagnostic& row) {
  KindCounts counts{};
  for (const auto& instruction : row.instructions) {
    const auto& op = instruction.operation;
    if (const auto* send = op.get<ipu_exchange::PlanOperation::Send>()) {
      ++counts[static_cast<std::size_t>(send->encoding)];
    } else if (op.is<ipu_exchange::PlanOperation::IncomingControl>()) {
      ++counts[4];
    } else if (op.is<ipu_exchange::PlanOperation::Unknown>()) {
      ++counts[5];
    }
  }
  return counts;
}

std::string counts_text(const KindCounts& counts) {
  return fmt::format("[{}]", fmt::join(counts, ", "));
}

// Holds just what the listing of longest rows prints, so a decoded row can be dropped once it has
// been counted.
struct RowRecord {
  std::uint64_t words = 0;
  std::uint32_t events = 0;
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  KindCounts counts{};
};

}  // namespace

// Uses the first row block that carries the requested case number; blocks without a case never
// match. The report joins the planned transfers with the decoded programs, so the two can be
// compared, and one program that fails to decode ends the whole call with its error.
std::expected<std::string, StressError> StressPackage::static_diagnostic(std::uint32_t case_) const {
  const auto block = std::ranges::find_if(rows, [&](const StressRow& r) { return r.case_ && *r.case_ == case_; });
  if (block == rows.end()) return std::unexpected(StressError::DiagnosticCase{case_});

  std::vector<std::string> lines;
  for (const Transfer& t : transfers) {
    // Transfers of all cases share one list, so those of other cases are filtered out here.
    if (t.case_ != case_) continue;
    lines.push_back(fmt::format(
        "source={} address=0x{:x} destinations={} addresses={} words={} requestedOffset={} encodedOffset={} "
        "sender={}..{} receivers={}",
        t.source, t.source_address, support::debug(t.destinations), support::debug(t.destination_addresses),
        t.word_count, t.requested_offset, t.offset, t.timing.send_start, t.timing.send_end,
        support::debug(t.timing.payloads)));
  }
  std::string programs_text;
  for (const auto& [tile, words] : block->programs) {
    auto decoded = ipu_exchange::diagnose_plan_program(words, block->start);
    if (!decoded) return std::unexpected(StressError(std::move(decoded.error())));
    programs_text += fmt::format("tile={} words={} events={}\n{}", tile, words.size(), decoded->horizon,
                                 decoded->render());
  }
  return fmt::format("exchangeCase={} row=0x{:x}..0x{:x}\ntransfers:\n{}\nprograms:\n{}", case_, block->start,
                     block->end, fmt::join(lines, "\n"), programs_text);
}

// Decodes every exchange row and sums its instruction kinds. The optional tile only adds the full
// text of that tile's rows; the totals and the longest rows still cover the whole package.
std::expected<std::string, StressError> inspect_exchange_rows(const ipu_package::Application& application,
                                                              std::optional<std::uint32_t> tile) {
  std::vector<RowRecord> records;
  KindCounts totals{};
  std::string detail;
  for (const ipu_package::DebugRegion& region : application.debug_regions) {
    if (region.name != kExchangeRowRegion) continue;
    const auto image = std::ranges::find_if(
        application.tiles, [&](const ipu_package::TileImage& i) { return i.physical_tile == region.physical_tile; });
    if (image == application.tiles.end()) return std::unexpected(StressError::MissingTile{});
    // Start, memory size and data size must all match the region. A segment that holds the row
    // among other words, or whose memory is larger than its data, is therefore not accepted.
    const auto segment = std::ranges::find_if(image->segments, [&](const ipu_package::Segment& s) {
      return s.address == region.start && s.memory_size == region.size && s.data.size() == region.size;
    });
    if (segment == image->segments.end()) return std::unexpected(StressError::NoExactSegment{});
    std::vector<std::uint32_t> words(segment->data.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::uint8_t* b = segment->data.data() + 4 * i;
      // Joins the bytes in little-endian order whatever the host's own order: 08 00 00 19 becomes
      // 0x19000008. Each byte is widened to unsigned before the shift, so a high top byte cannot
      // land in a sign bit.
      words[i] = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                 static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    auto decoded = ipu_exchange::diagnose_plan_program(words, region.start);
    if (!decoded) return std::unexpected(StressError(std::move(decoded.error())));
    const KindCounts counts = count_kinds(*decoded);
    for (std::size_t k = 0; k < totals.size(); ++k) totals[k] += counts[k];
    records.push_back({words.size(), decoded->horizon, region.physical_tile, region.start, counts});
    // Matches the physical tile number, and appends, so a tile with several rows gets all of them.
    if (tile && *tile == region.physical_tile) {
      detail += fmt::format("tile={} row=0x{:x} words={} events={} counts={}\n{}", region.physical_tile, region.start,
                            words.size(), decoded->horizon, counts_text(counts), decoded->render());
    }
  }
  // Only the first few are listed: a partial sort keeps this cheap on compiled packages.
  const auto longer = [](const RowRecord& a, const RowRecord& b) {
    // Sorts by descending word count, then by descending events: (40, 900) comes before (40, 700),
    // and both before (39, 5000). Rows equal in both may come in either order.
    return std::tie(a.words, a.events) > std::tie(b.words, b.events);
  };
  // Keeps the sort's middle iterator inside the vector: 3 rows are all listed, 5000 rows give 16.
  const std::size_t listed = std::min(records.size(), kLongestRows);
  std::partial_sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(listed), records.end(), longer);
  std::vector<std::string> longest;
  for (std::size_t i = 0; i < listed; ++i) {
    const RowRecord& r = records[i];
    // The address is printed in decimal here, while the per-tile detail prints it in hexadecimal.
    longest.push_back(
        fmt::format("({}, {}, {}, {}, {})", r.words, r.events, r.tile, r.address, counts_text(r.counts)));
  }
  return fmt::format(
      "exchangeRows={} counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]={} longest=[{}]\n{}",
      records.size(), counts_text(totals), fmt::join(longest, ", "), detail);
}

}  // namespace korvel::exchange_stress
