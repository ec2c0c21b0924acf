/*
 * Copies the prepared transfers of a phase into a plain problem that can be compared and stored,
 * builds pending transfers from such a problem again, and packs a finished schedule with its
 * figures. On the way back each transfer is checked before it is built, and the first failure ends
 * the call, so a caller gets the whole list or an error and no partial result. The sender's
 * partner tile has no place in the problem and is looked up again in the topology.
 */
#include "zaz-ozazoda/exchange/snapshot.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "support/arith.h"
#include "support/parallel.h"

namespace zaz_ozazoda::exchange {

namespace {

using Error = ExchangeLoweringError;

Error invalid(std::string text) { return Error::InvalidSnapshot{std::move(text)}; }

// Both operands are widened to 64 bits, so neither the product nor the sum can wrap. The end
// address itself must still fit: one word at 0xFFFFFFF8 ends at 0xFFFFFFFC and passes, one word at
// 0xFFFFFFFC ends at 2^32 and fails.
bool fits_words(std::uint32_t address, std::uint32_t words) {
  return std::uint64_t{address} + 4 * std::uint64_t{words} <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

ExchangeScheduleProblem schedule_problem(low::ExchangePhaseId phase, std::span<const PendingTransfer> transfers) {
  // The list gets its full size here, so that each parallel step below writes its own element only
  // and the order of the transfers is kept without a lock.
  ExchangeScheduleProblem problem{phase.value, std::vector<ExchangeScheduleTransfer>(transfers.size())};
  // Each transfer's copy on its own: a large phase copies near a million.
  support::parallel::for_each(transfers.size(), [&](std::size_t i) {
    const PendingTransfer& t = transfers[i];
    ExchangeScheduleTransfer& out = problem.transfers[i];
    out = ExchangeScheduleTransfer{t.source, t.source_addresses, {}, t.words, t.width};
    out.destinations.reserve(t.destinations.size());
    for (const TransferDestination& d : t.destinations) out.destinations.push_back({d.tile, d.address});
  });
  return problem;
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const ipu_target::Topology& topology) {
  const std::uint32_t p = problem.phase;
  std::vector<PendingTransfer> out;
  out.reserve(problem.transfers.size());
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const ExchangeScheduleTransfer& t = problem.transfers[i];
    const bool paired = t.width == ExchangeItemWidth::Paired64;
    if (t.source >= tile_count) {
      return std::unexpected(
          invalid(fmt::format("phase {} transfer {} has source tile {} outside 0..{}", p, i, t.source, tile_count)));
    }
    if (t.words == 0 || t.words > kMaxTransferWords) {
      return std::unexpected(invalid(fmt::format("phase {} transfer {} has invalid word count {}", p, i, t.words)));
    }
    // A paired item carries two words, so an odd count would leave half an item over.
    if (paired && t.words % 2 != 0) {
      return std::unexpected(
          invalid(fmt::format("phase {} transfer {} has invalid {}-word paired payload", p, i, t.words)));
    }
    if (t.source_addresses.empty()) {
      return std::unexpected(invalid(fmt::format("phase {} transfer {} has no source addresses", p, i)));
    }
    // A paired item is 8 bytes wide and has to start on such a boundary: 0x50004 is accepted for
    // 32-bit items and refused for paired ones. The destinations below are held to the same
    // alignment.
    const std::uint32_t alignment = paired ? 8 : 4;
    for (const std::uint32_t a : t.source_addresses) {
      if (a % alignment != 0) {
        return std::unexpected(
            invalid(fmt::format("phase {} transfer {} has unaligned source address {:#x}", p, i, a)));
      }
      if (!fits_words(a, t.words)) return std::unexpected(Error::Overflow{});
    }
    if (t.destinations.empty()) {
      return std::unexpected(invalid(fmt::format("phase {} transfer {} has no destinations", p, i)));
    }
    // The index becomes the 32-bit source value further down, where the cast would otherwise wrap
    // and give two transfers the same value.
    if (i > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error::Overflow{});
    std::optional<std::uint16_t> partner;
    if (paired) {
      // The partner sends along with the source, so it must be one of the active tiles as well,
      // not merely exist in the topology.
      auto found = topology.paired_logical(t.source);
      if (!found) return std::unexpected(found.error());
      if (*found >= tile_count) {
        return std::unexpected(
            invalid(fmt::format("phase {} transfer {} borrows inactive sender tile {}", p, i, *found)));
      }
      partner = *found;
    }

    PendingTransfer pending;
    pending.source = t.source;
    pending.words = t.words;
    pending.width = t.width;
    pending.partner = partner;
    pending.source_addresses = t.source_addresses;
    pending.source_value = low::BlockValueId(static_cast<std::uint32_t>(i));
    pending.source_offset = 0;
    for (std::size_t j = 0; j < t.destinations.size(); ++j) {
      const ExchangeScheduleDestination& d = t.destinations[j];
      const auto bad_tile = [&] {
        return invalid(fmt::format("phase {} transfer {} has invalid destination tile {}", p, i, d.tile));
      };
      if (d.tile >= tile_count) return std::unexpected(bad_tile());
      // A tile may send to itself only as one of several destinations, and only when none of its
      // source addresses, in whichever repetition, shares a memory element with the address it
      // receives at. Tile 5 sending to 5 alone is refused; 5 sending to 5 and 6 passes if the
      // elements differ.
      if (d.tile == t.source) {
        const bool overlaps = std::any_of(t.source_addresses.begin(), t.source_addresses.end(), [&](std::uint32_t a) {
          return spans_share_effective_memory_element(a, t.words, d.address, t.words);
        });
        if (t.destinations.size() < 2 || overlaps) return std::unexpected(bad_tile());
      }
      // A tile may be named once per transfer, even if the addresses differ.
      for (std::size_t k = 0; k < j; ++k) {
        if (t.destinations[k].tile == d.tile) return std::unexpected(bad_tile());
      }
      if (d.address % alignment != 0) {
        return std::unexpected(
            invalid(fmt::format("phase {} transfer {} has unaligned destination address {:#x}", p, i, d.address)));
      }
      if (!fits_words(d.address, t.words)) return std::unexpected(Error::Overflow{});
      pending.destinations.push_back({d.tile, d.address});
    }
    pending.refresh_source_elements();
    out.push_back(std::move(pending));
  }
  return out;
}

// pending_from_problem takes its tile count as given and uses it as the bound for tile numbers;
// the count itself is checked here.
std::expected<void, ExchangeLoweringError> validate_snapshot_tile_count(std::uint16_t tile_count) {
  if (tile_count == 0 || tile_count > ipu_target::Topology::kD600Tiles) {
    return std::unexpected(invalid(fmt::format("tile count {} is outside the D600 topology", tile_count)));
  }
  return {};
}

std::expected<ExchangeScheduleRun, ExchangeLoweringError> finish_exchange_run(
    std::uint32_t phase, std::vector<std::uint32_t> receive_addresses, std::span<const PendingTransfer> transfers,
    OptimizedSchedule schedule) {
  // Only the inner schedule is moved out and used up, so the figures beside it in `schedule` can
  // still be read for the result below.
  auto finished =
      std::move(schedule.schedule).into_phase(low::ExchangePhaseId(phase), std::move(receive_addresses), transfers);
  if (!finished) return std::unexpected(finished.error());
  return ExchangeScheduleRun{std::move(*finished), schedule.neighborhood_improvements, schedule.initial_horizon,
                             schedule.endpoint_lower_bound, schedule.selected_kind == schedule_kind::kReused};
}

}  // namespace zaz_ozazoda::exchange
