/*
 * Builds the tile programs, initial memory and expected spans for a run of paired multicasts, one
 * exchange phase per matrix case. validate first refuses options that the later indexing and
 * arithmetic could not carry. For each case, programs then takes the two addresses from
 * case_geometry, patches them into a fresh plan, encodes the phase and places its rows behind
 * those of the case before. All cases append to one StressPrograms, so the case order fixes both
 * the row addresses and the step order on each tile. build_wide hands that result, or its error,
 * to package_built.
 */
#include "korvel/exchange_stress/wide.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipu-exchange/row_builders.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/random_cases.h"
#include "korvel/exchange_stress/single_phase.h"
#include "korvel/exchange_stress/tile_steps.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace korvel::exchange_stress {

namespace wide {

namespace {

using zaz_ozazoda::tile::TileStep;

struct Region {
  std::uint32_t source_base;
  std::uint32_t destination_base;
  std::string_view name;
};
// The order is part of the case numbering, because case_geometry picks the entry c / 4: cases 0 to
// 3 use the first and 12 to 15 the last.
constexpr std::array<Region, 4> kRegions{{
    {0x65000, 0x60000, "standard->standard"},
    {0x88000, 0x98000, "interleaved->interleaved"},
    {0x65000, 0x98000, "standard->interleaved"},
    {0x88000, 0x60000, "interleaved->standard"},
}};
constexpr std::uint32_t kInterleavedFrom = zaz_ozazoda::memory::kRegion1Start;
constexpr std::uint32_t kMinPayloadWords = 128;
constexpr std::uint32_t kMaxPayloadWords = 8296;
constexpr std::uint32_t kIdleAddress = zaz_ozazoda::memory::kExecutableRegion.start;
constexpr std::uint32_t kFirstCaseAddress = kIdleAddress + 0x10;  // past the idle row, 16-byte aligned
// The row a tile runs when it joins a phase without exchanging anything.
const std::vector<std::uint32_t> kIdleRow{kHeadWord, kOneCycleDelay, kEndWord};
// Paired receive order: the early and the late member of a receiver pair.
constexpr std::uint8_t kEarlyOrder = 1;
constexpr std::uint8_t kLateOrder = 2;

// The size follows from the base alone, so a new kRegions entry needs no size of its own.
std::uint32_t element_bytes(std::uint32_t base) { return base >= kInterleavedFrom ? 0x8000 : 0x4000; }
std::uint32_t round_up_8(std::uint32_t address) { return (address + 7) & ~7u; }

// A tile with a row runs it with its own head word; one without runs the
// inactive row.
TileStep wide_step(std::vector<std::uint32_t> words, std::uint32_t address, bool has_row, bool keep_bases) {
  auto step = exchange_step(std::move(words), address, std::nullopt, has_row);
  // exchange_step has just stored an Exchange in the step, so this lookup finds one.
  auto& exchange = *step.get_if<TileStep::Exchange>();
  exchange.leading_boundary = has_row;
  exchange.preserve_bases = keep_bases;
  return step;
}

}  // namespace

// Bit 0 of c picks the destination element, bit 1 the source element, and bits 2 and 3 the region.
// Case 13 with 128 words is interleaved->standard with source element 0, destination element 1 and
// slot 1, so it sends from 0x88000 + 512 = 0x88200. From c = 16 on, at() throws.
WideCase case_geometry(std::uint32_t c, std::uint32_t payload_words) {
  const Region& region = kRegions.at(c / 4);
  const std::uint32_t source_element = (c >> 1) & 1;
  const std::uint32_t destination_element = c & 1;
  // Cases 8 to 15 use the same bases again as cases 0 to 7, so they move on by one payload to stay
  // clear of the earlier buffers.
  const std::uint64_t slot = c >> 3;
  const std::uint64_t bytes = 4 * std::uint64_t{payload_words};
  const std::uint32_t source_size = element_bytes(region.source_base);
  const std::uint32_t destination_size = element_bytes(region.destination_base);
  return WideCase{
      .region = region.name,
      .source_element = source_element,
      .destination_element = destination_element,
      .sender_address = static_cast<std::uint32_t>(region.source_base + source_element * source_size + slot * bytes),
      .receive_address =
          static_cast<std::uint32_t>(region.destination_base + destination_element * destination_size + slot * bytes),
      .fits = (slot + 1) * bytes <= std::min(source_size, destination_size),
  };
}

std::expected<void, StressError> validate(const WideOptions& o) {
  if (o.tiles < 4) return std::unexpected(StressError::WideTiles{});
  // The sum is taken in 64 bits: first_case 15 with 0xFFFFFFFF cases would wrap to 14 in 32 bits
  // and pass.
  if (o.first_case >= kMatrixCases || o.cases == 0 || std::uint64_t{o.first_case} + o.cases > kMatrixCases)
    return std::unexpected(StressError::WideCases{});
  if (o.receiver_mask > 3) return std::unexpected(StressError::WideReceiverMask{});
  // The receivers are the half-open range from first_destination to end, two tiles per pair: 2
  // pairs from tile 2 give end 6, hence tiles 2 to 5.
  const std::uint32_t span = o.pairs >= 0x8000 ? 0xFFFF : 2u * o.pairs;
  const std::uint32_t end = std::min<std::uint32_t>(o.first_destination + span, 0xFFFF);
  const auto in_receivers = [&](std::uint32_t tile) { return o.first_destination <= tile && tile < end; };
  // Flipping the low bit gives the other tile of the source's pair, 5 for 4 and 4 for 5. Neither
  // may be a receiver.
  const std::uint32_t partner = o.source ^ 1u;
  if (o.pairs == 0 || o.source >= o.tiles || partner >= o.tiles || o.first_destination % 2 != 0 || end > o.tiles ||
      in_receivers(o.source) || in_receivers(partner))
    return std::unexpected(StressError::WidePairTiles{});
  // programs narrows the tile count to 16 bits and loops over tiles in that type.
  if (ipu_target::Topology::d600().tile_count() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(StressError::IntegerConversion{});
  // The count must be even because programs passes half of it on as the length in 64-bit units.
  // Whether the payload fits the memory elements is decided later, case by case.
  if (o.payload_words < kMinPayloadWords || o.payload_words % 2 != 0 || o.payload_words > kMaxPayloadWords)
    return std::unexpected(StressError::WidePayload{});
  return {};
}

std::expected<StressPrograms, StressError> programs(const WideOptions& o, std::FILE* log) {
  if (auto valid = validate(o); !valid) return std::unexpected(std::move(valid.error()));
  const auto topology = ipu_target::Topology::d600();
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());

  std::vector<std::uint32_t> payload(o.payload_words);
  // The multiplier is odd, so no two words of the payload are equal, and within the permitted
  // length none is zero. A word that never arrived therefore differs from the zeroed receive
  // buffer.
  for (std::uint32_t i = 0; i < o.payload_words; ++i) payload[i] = (i * 0x9E3779B9u) ^ 0x64000000u;
  const std::uint32_t bytes = 4 * o.payload_words;

  StressPrograms out;
  out.active_tiles = o.tiles;
  StressRow idle{std::nullopt, {}, kIdleAddress, kIdleAddress + static_cast<std::uint32_t>(4 * kIdleRow.size())};
  // Each tile of the topology, not just the first o.tiles, starts with one idle exchange before
  // any case.
  for (std::uint16_t t = 0; t < tiles; ++t) {
    idle.programs.emplace(t, kIdleRow);
    // Programs are pushed in tile order without gaps, which lets the case loop below reach them as
    // out.programs[t].
    out.programs.push_back({{wide_step(kIdleRow, kIdleAddress, true, false)}, t});
  }
  out.rows.push_back(std::move(idle));

  std::vector<std::uint16_t> receivers;
  for (std::uint32_t j = 0; j < 2u * o.pairs; ++j) receivers.push_back(static_cast<std::uint16_t>(o.first_destination + j));
  // The mask is applied by position within a pair: with mask 1 and receivers 2 to 5, tiles 2 and 4
  // stay selected.
  const auto selected = [&](std::size_t position) { return ((o.receiver_mask >> (position % 2)) & 1) != 0; };
  // Cases share buffers: 0 and 1 send from the same address, 0 and 2 receive at the same one.
  // These sets admit each tile and address once; the contents agree because the source is never a
  // receiver.
  std::set<std::pair<std::uint16_t, std::uint32_t>> with_data, with_span;
  const auto add_data = [&](std::uint16_t tile, std::uint32_t address, std::vector<std::uint8_t> data) {
    if (with_data.emplace(tile, address).second) out.data.push_back({std::move(data), address, tile});
  };
  const auto add_span = [&](std::uint16_t tile, std::uint32_t address) {
    if (with_span.emplace(tile, address).second) out.expected.push_back({tile, address, payload});
  };

  std::uint32_t region = kFirstCaseAddress;
  for (std::uint32_t c = o.first_case; c < o.first_case + o.cases; ++c) {
    const WideCase geometry = case_geometry(c, o.payload_words);
    if (!geometry.fits) return std::unexpected(StressError::WideElement{});

    // The plan is made anew for each case because the patches below write that case's addresses
    // into its rows.
    auto plan = ipu_exchange::paired_multicast(topology, o.source, receivers, o.payload_words / 2);
    if (!plan) return std::unexpected(StressError(std::move(plan.error())));
    if (auto patched = ipu_exchange::patch_sender_address(plan->sender, geometry.sender_address); !patched)
      return std::unexpected(StressError(std::move(patched.error())));
    for (auto& row : plan->receivers) {
      if (auto patched = patch_receive_address(row, geometry.receive_address); !patched)
        return std::unexpected(StressError(std::move(patched.error())));
    }
    auto partner = topology.paired_logical(o.source);
    if (!partner) return std::unexpected(StressError(std::move(partner.error())));
    const std::array<std::uint16_t, 1> companions{*partner};
    auto phase = encode_single_phase(tiles, *plan, o.source, companions, receivers, o.payload_words / 2);
    if (!phase) return std::unexpected(StressError(std::move(phase.error())));

    std::vector<std::optional<std::vector<std::uint32_t>>> rows(tiles);
    for (std::uint16_t t = 0; t < tiles; ++t) {
      KORVEL_INVARIANT(t < phase->rows.rows.size(), "tile {} is beyond the phase's rows", t);
      if (!phase->rows.rows[t]) continue;
      std::vector<std::uint32_t> words{kHeadWord};
      const auto& encoded = phase->rows.rows[t]->words;
      words.insert(words.end(), encoded.begin(), encoded.end());
      rows[t] = std::move(words);
    }
    // Rows are dropped only after the phase was encoded for all receivers, so the words of the
    // remaining rows do not change with the mask.
    for (std::size_t j = 0; j < receivers.size(); ++j) {
      KORVEL_INVARIANT(receivers[j] < tiles, "receiver {} is beyond the phase's rows", receivers[j]);
      if (!selected(j)) rows[receivers[j]].reset();
    }
    // This comes after the mask, so deselected receivers get the idle row as well and count as
    // having a row from here on.
    if (o.all_active) {
      for (auto& row : rows) {
        if (!row) row = kIdleRow;
      }
    }

    // All rows of a case start at the same address on their tiles, and the longest one sets the
    // end: rows of 10 and 40 words take up 160 bytes.
    StressRow block{c, {}, region, region};
    std::uint64_t end = region;
    for (std::uint16_t t = 0; t < tiles; ++t) {
      if (!rows[t]) continue;
      end = std::max(end, region + 4 * std::uint64_t{rows[t]->size()});
      block.programs.emplace(t, *rows[t]);
    }
    // The lowest receive base is 0x60000 too, so rows may not grow past it into the payload
    // buffers.
    if (end > kRowRegionEnd) return std::unexpected(StressError::WideRowRegion{});
    block.end = static_cast<std::uint32_t>(end);
    out.rows.push_back(block);

    const std::uint16_t source_physical = topology[o.source];
    for (std::uint16_t t = 0; t < tiles; ++t) {
      // has_row is read before the row is moved out in the next statement; block already holds its
      // own copy of the words.
      const bool has_row = rows[t].has_value();
      auto step = wide_step(has_row ? std::move(*rows[t]) : zaz_ozazoda::exchange::inactive_exchange_program(), region,
                            has_row, true);
      const bool receiver = std::ranges::find(receivers, t) != receivers.end();
      if (o.explicit_config && receiver && has_row) {
        auto early = topology.paired_receiver_is_early(t, o.source);
        if (!early) return std::unexpected(StressError(std::move(early.error())));
        auto& exchange = *step.get_if<TileStep::Exchange>();
        // The exclusive or flips bit 1 of the physical tile number, so 5 becomes 7.
        exchange.register_a1 = static_cast<std::uint16_t>(source_physical ^ 2u);
        exchange.register_a3 = *early ? kEarlyOrder : kLateOrder;
      }
      out.programs[t].steps.push_back(std::move(step));
    }

    // The source starts with the payload and the receivers with zeros. Under validation the
    // source's own buffer is expected back unchanged, while deselected receivers get no expected
    // span.
    add_data(o.source, geometry.sender_address, words_bytes(payload));
    if (o.validate) add_span(o.source, geometry.sender_address);
    for (std::size_t j = 0; j < receivers.size(); ++j) {
      add_data(receivers[j], geometry.receive_address, std::vector<std::uint8_t>(bytes, 0));
      if (o.validate && selected(j)) add_span(receivers[j], geometry.receive_address);
    }
    out.transfers.push_back(Transfer{
        .destinations = receivers,
        .destination_addresses = std::vector<std::uint32_t>(receivers.size(), geometry.receive_address),
        .timing = std::move(phase->timing),
        .case_ = c,
        .source_address = geometry.sender_address,
        .word_count = o.payload_words,
        .requested_offset = 0,
        .offset = phase->offset,
        .source = o.source,
    });
    fmt::print(log, "exchangeWide case={} region={} sourceElement={} destinationElement={} source={} destinations=[{}]\n",
               c, geometry.region, geometry.source_element, geometry.destination_element, o.source,
               fmt::join(receivers, ", "));
    std::fflush(log);
    // The next case starts at the following multiple of 8; an end that is already one stays as it
    // is.
    region = round_up_8(block.end);
  }
  return out;
}

}  // namespace wide

std::expected<StressPackage, StressError> build_wide(const WideOptions& options, const ipu_elf::Toolchain& toolchain,
                                                     const std::filesystem::path& runtime_source) {
  return package_built(wide::programs(options, stderr), toolchain, runtime_source);
}

}  // namespace korvel::exchange_stress
