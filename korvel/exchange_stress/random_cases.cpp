/*
 * Builds a whole stress package from one seed. For each case the builder chooses transfers, gives
 * them tile memory, schedules them into one exchange phase and notes what each receiver should
 * hold; after the last case it turns these records into tile programs that exchange, compare and
 * then wait. Random draws come from a single generator and memory cursors only move up, so the
 * order of steps is part of the result and later cases can still forward words received in earlier
 * ones. The options must be checked before the builder is made.
 */
#include "korvel/exchange_stress/random_cases.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <optional>

#include "ipu-exchange/phase_builder.h"
#include "ipu-exchange/timing.h"
#include "ipu-target/ipu21/topology.h"
#include "support/arith.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace korvel::exchange_stress {

namespace {

using ipu_exchange::ExchangeError;
using ipu_exchange::MulticastPlan;
using zaz_ozazoda::tile::TileStep;
using zaz_ozazoda::storage::TileAddress;

// Byte addresses of the regions, the same on every tile.
constexpr std::uint32_t kRowStart = zaz_ozazoda::memory::kExecutableRegion.start;
// Exclusive end of the rows, which stop where the receive buffers begin.
constexpr std::uint32_t kRowLimit = 0x60000;
constexpr std::uint32_t kReceiveStart = 0x60000;
constexpr std::uint32_t kReceiveLimit = 0x65000;
// One word below kReceiveLimit. The hub's cursor is left one word past each buffer, so a buffer
// ending here puts it at 0x65000, still within the region.
constexpr std::uint32_t kHubReceiveLimit = 0x64FFC;
constexpr std::uint32_t kSendStart = 0x65000;
constexpr std::uint32_t kSendLimit = 0x6C000;
constexpr std::uint32_t kExpectedStart = 0x6C000;
constexpr std::uint32_t kExpectedLimit = 0x73800;
// Used by the odd loopback cases. It lies beyond the image of 0x60000 to 0x73800, so nothing is
// preloaded here.
constexpr std::uint32_t kFarReceiveStart = 0x98000;
constexpr std::uint32_t kFarReceiveLimit = 0xA0000;
// Every tile with data gets the image of 0x60000..0x73800.
constexpr std::uint32_t kImageStart = 0x60000;
// 0x73800 - 0x60000 = 0x13800 bytes, which covers the near receive, send and expected regions
// together.
constexpr std::uint32_t kImageBytes = kExpectedLimit - kImageStart;

// Two consecutive loopback cases share an entry, so each count is used with a near and a far
// receive buffer; the list repeats after 18 cases.
constexpr std::array<std::uint32_t, 9> kLoopbackWordCounts = {1, 2, 51, 52, 53, 64, 65, 128, 512};

// Delay in words between the two sides of an overlap case. For w = 52 the indexes 0 to 5 give 0,
// 1, 12, 25, 50 and 51. The result stays below w, so the two transfers are still meant to overlap;
// w must be at least 1, or w - 1 wraps.
std::uint32_t overlap_lead(std::uint32_t index, std::uint32_t w) {
  switch (index) {
    case 0: return 0;
    case 1: return w >= 2 ? 1 : 0;
    case 2: return (w - 1) / 4;
    case 3: return (w - 1) / 2;
    case 4: return w >= 2 ? w - 2 : 0;
    default: return w - 1;
  }
}

struct TransferSpec {
  std::vector<std::uint16_t> destinations;
  // Lower bound for the schedule offset, not the final one; without a value the search starts at
  // 0.
  std::optional<std::uint32_t> offset;
  std::uint32_t word_count = 0;
  std::uint16_t source = 0;
};

struct Received {
  std::uint32_t address = 0;
  // Describes the words as first sent. A forwarded copy keeps this payload, so its expected words
  // can be computed again without reading any memory.
  Payload payload;
  std::uint32_t case_ = 0;
  std::uint32_t landed = 0;  // cycle of its case by which the words are in place
};

// A receiver's check after the phase: (receive address, expected address, words).
struct Check {
  std::uint32_t received = 0;
  std::uint32_t expected = 0;
  std::uint32_t words = 0;
};

// What the tile programs need from one encoded case. It is kept until every case is encoded,
// because programs are built tile by tile and not case by case.
struct CaseRecord {
  std::uint32_t row_address = 0;
  std::vector<std::optional<std::vector<std::uint32_t>>> rows;  // by logical tile
  std::map<std::uint16_t, std::vector<Check>> checks;
};

std::string tile_list(std::span<const std::uint16_t> tiles) {
  std::string out = "[";
  for (std::size_t i = 0; i < tiles.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", tiles[i]);
  return out + "]";
}

class Builder {
 public:
  // The cursors and receive lists have one entry per active tile and are indexed without a check,
  // which holds because sources and destinations are drawn from those tiles only.
  Builder(const BuildOptions& options)
      : o_(options),
        topology_(ipu_target::Topology::d600()),
        generator_(options.seed),
        receive_{std::vector<std::uint32_t>(options.active_tiles, kReceiveStart)},
        send_{std::vector<std::uint32_t>(options.active_tiles, kSendStart)},
        expected_{std::vector<std::uint32_t>(options.active_tiles, kExpectedStart)},
        far_receive_{std::vector<std::uint32_t>(options.active_tiles, kFarReceiveStart)},
        received_(options.active_tiles) {}

  // Encodes the cases in order, since each uses cursors and received words left by those before
  // it. The programs come last because they draw the delays, after the draws of all cases. An
  // error ends the build with no partial result.
  std::expected<StressPrograms, StressError> run() {
    for (std::uint32_t c = 0; c < o_.cases; ++c) {
      auto specs = choose_specs(c);
      if (!specs) return std::unexpected(std::move(specs.error()));
      // Only the first case of the random pattern uses the hub; overlap and loopback runs have
      // none.
      const bool hub_case = !o_.overlap && !o_.loopback && c == 0;
      if (auto encoded = encode_case(c, *specs, hub_case); !encoded) return std::unexpected(std::move(encoded.error()));
    }
    StressPrograms out;
    out.programs = programs();
    for (auto& [tile, image] : images_) {
      out.data.push_back({.data = std::move(image), .address = kImageStart, .tile = tile});
    }
    out.transfers = std::move(transfers_);
    out.rows = std::move(rows_);
    out.active_tiles = o_.active_tiles;
    return out;
  }

 private:
  std::expected<std::vector<TransferSpec>, StressError> choose_specs(std::uint32_t c) {
    const std::uint16_t n = o_.active_tiles;
    std::vector<std::uint16_t> tiles(n);
    for (std::uint16_t t = 0; t < n; ++t) tiles[t] = t;
    // Shuffled for every case, whichever pattern is used, so the first entries can be handed out
    // as roles below.
    generator_.shuffle(std::span(tiles));

    if (o_.overlap) return overlap_specs(c, tiles);
    // Size of the group of tiles a case uses: 2 to 8, capped at the active tiles. With 5 active
    // tiles a draw of 7 gives 5.
    const auto g = static_cast<std::size_t>(std::min<std::uint64_t>(generator_.range64(2, 8), n));
    if (o_.loopback) {
      // Dividing by two gives cases 0 and 1 one word, cases 2 and 3 two words, and cases 16 and 17
      // 512 words, each capped at the option.
      const std::uint32_t w = std::min(o_.max_words, kLoopbackWordCounts[(c / 2) % kLoopbackWordCounts.size()]);
      // The destinations start with tiles[0], which is also the source, so the sender receives its
      // own words.
      return std::vector<TransferSpec>{
          {.destinations = {tiles.begin(), tiles.begin() + g}, .offset = {}, .word_count = w, .source = tiles[0]}};
    }
    if (c == 0) return hub_specs(tiles, g);
    // The flip comes first so that it is drawn even when there is nothing to repeat. A repeated
    // case reuses routes and word counts, but its addresses are allocated anew.
    if (generator_.flip() && previous_ && !previous_->empty()) return *previous_;
    std::vector<TransferSpec> specs;
    const std::uint64_t count = generator_.range64(1, o_.max_transfers);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint16_t source = tiles[generator_.pick64(g)];
      std::vector<std::uint16_t> candidates;
      // Leaves out the source. The group has at least two tiles, so at least one candidate
      // remains.
      for (std::size_t k = 0; k < g; ++k)
        if (tiles[k] != source) candidates.push_back(tiles[k]);
      generator_.shuffle(std::span(candidates));
      // One to three receivers, or fewer if the group is too small: a group of two always gives
      // one.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(generator_.range64(1, 3), candidates.size()));
      candidates.resize(take);
      const std::uint32_t w = random_words(generator_, o_.max_words);
      specs.push_back({.destinations = std::move(candidates), .offset = {}, .word_count = w, .source = source});
    }
    // Only cases chosen here are remembered, so the hub case is never repeated.
    previous_ = specs;
    return specs;
  }

  // B receives from A and sends to X from the same cycle on, one side
  // delayed by the case's lead.
  std::expected<std::vector<TransferSpec>, StressError> overlap_specs(std::uint32_t c,
                                                                      std::span<const std::uint16_t> tiles) {
    // Three distinct tiles are needed, which the option check ensures for this pattern.
    const std::uint16_t a = tiles[0], b = tiles[1], x = tiles[2];
    const std::uint32_t w = random_words(generator_, o_.max_words);
    auto into_b = point_plan(topology_, a, b, w);
    if (!into_b) return std::unexpected(std::move(into_b.error()));
    auto out_of_b = point_plan(topology_, b, x, w);
    if (!out_of_b) return std::unexpected(std::move(out_of_b.error()));
    auto prepared_in = into_b->prepare(0);
    if (!prepared_in) return std::unexpected(StressError(std::move(prepared_in.error())));
    auto prepared_out = out_of_b->prepare(0);
    if (!prepared_out) return std::unexpected(StressError(std::move(prepared_out.error())));
    // Both transfers are timed at offset 0 in a phase with no other transfers, so the cycles found
    // depend only on their routes and word count.
    const ipu_exchange::PhaseProgramBuilder empty(static_cast<std::uint16_t>(topology_.tile_count()));
    const std::uint16_t to_b[] = {b}, to_x[] = {x};
    auto timing_in = empty.transfer_timing_at(a, to_b, *prepared_in, 0, w);
    if (!timing_in) return std::unexpected(StressError(std::move(timing_in.error())));
    auto timing_out = empty.transfer_timing_at(b, to_x, *prepared_out, 0, w);
    if (!timing_out) return std::unexpected(StressError(std::move(timing_out.error())));
    const std::uint32_t r = timing_in->payloads.at(0).start;
    const std::uint32_t s = timing_out->send_start;
    // The offsets m - r and m - s bring B's first arrival and first send to the same cycle m. With
    // r = 20 and s = 8 they are 0 and 12. For w = 52, case 3 adds its lead of 25 to the first, so
    // B starts receiving 25 cycles after it starts sending. Taking the maximum keeps both
    // differences from going below zero.
    const std::uint32_t m = std::max(r, s);
    const std::uint32_t lead = overlap_lead(c % 6, w);
    const bool odd = c % 2 == 1;
    TransferSpec first{.destinations = {b}, .offset = m - r + (odd ? lead : 0), .word_count = w, .source = a};
    TransferSpec second{.destinations = {x}, .offset = m - s + (odd ? 0 : lead), .word_count = w, .source = b};
    // The side without the lead goes first, so it is placed in the phase before the delayed one.
    if (odd) return std::vector<TransferSpec>{std::move(second), std::move(first)};
    return std::vector<TransferSpec>{std::move(first), std::move(second)};
  }

  // The first random case: transfers alternate into and out of one hub.
  std::expected<std::vector<TransferSpec>, StressError> hub_specs(std::span<const std::uint16_t> tiles,
                                                                  std::size_t g) {
    const std::uint16_t hub = tiles[0];
    // The rest of the group without the hub. The group has at least two tiles, so others[0]
    // exists.
    const std::span<const std::uint16_t> others = tiles.subspan(1, g - 1);
    // A one-word transfer into the hub serves as a probe: its receiver row gives the timing from
    // which the word count is derived.
    auto probe = ipu_exchange::point_to_point(topology_, others[0], hub, 1);
    if (!probe) return std::unexpected(StressError(std::move(probe.error())));
    auto row = ipu_exchange::finalize_point_receiver_row(probe->receiver, topology_[others[0]]);
    if (!row) return std::unexpected(StressError(std::move(row.error())));
    auto timing = ipu_exchange::scheduled_receiver_timing(*row, 0);
    if (!timing) return std::unexpected(StressError(std::move(timing.error())));
    std::uint32_t w = 0;
    // Uses the distance between the two cycles as the word count, so a source at 10 and a pointer
    // at 14 give 4 words. The order is tested before subtracting because the unsigned difference
    // would wrap. A distance of zero or above the maximum falls back to a random count, and only
    // then is a number drawn.
    if (timing->pointer && *timing->pointer >= timing->source && *timing->pointer - timing->source >= 1 &&
        *timing->pointer - timing->source <= o_.max_words) {
      w = *timing->pointer - timing->source;
    } else {
      w = random_words(generator_, o_.max_words);
    }
    std::vector<TransferSpec> specs;
    const std::size_t k = others.size();
    for (std::uint32_t i = 0; i < o_.max_transfers; ++i) {
      // Even transfers go into the hub, odd ones out of it to the next tile. With three other
      // tiles the sequence is 0 to hub, hub to 1, 1 to hub, hub to 2, 2 to hub, hub to 0.
      if (i % 2 == 0) {
        specs.push_back({.destinations = {hub}, .offset = {}, .word_count = w, .source = others[(i / 2) % k]});
      } else {
        specs.push_back({.destinations = {others[(i / 2 + 1) % k]}, .offset = {}, .word_count = w, .source = hub});
      }
    }
    // Read by encode_case, which places this tile's receive buffers in a special way.
    hub_ = hub;
    return specs;
  }

  // Creates a tile's image on the first write, filled with zeros, and stores words in
  // little-endian order: 0x11223344 becomes the bytes 44 33 22 11.
  void write_words(std::uint16_t tile, std::uint32_t address, std::span<const std::uint32_t> words) {
    auto& image = images_[tile];
    if (image.empty()) image.assign(kImageBytes, 0);
    KORVEL_INVARIANT(address >= kImageStart && address - kImageStart + 4 * words.size() <= kImageBytes,
                     "stress data at 0x{:x} outside the tile image", address);
    std::size_t at = address - kImageStart;
    for (const std::uint32_t word : words) {
      for (int b = 0; b < 4; ++b) image[at++] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }

  // Places, schedules and records the transfers in the order of the specs. Each is added to the
  // phase before the next is looked at, so a later one can forward what an earlier one delivered.
  std::expected<void, StressError> encode_case(std::uint32_t c, std::span<const TransferSpec> specs, bool hub_case) {
    // Hub and loopback cases never forward, since a forwarded payload brings its own word count
    // and would replace the one chosen for them.
    const bool chaining = !hub_case && !o_.loopback;
    const auto tile_count = support::checked_cast<std::uint16_t>(topology_.tile_count());
    if (!tile_count) return std::unexpected(StressError::IntegerConversion{});
    ipu_exchange::PhaseProgramBuilder phase(*tile_count);
    CaseRecord record{.row_address = row_address_, .rows = {}, .checks = {}};

    for (const TransferSpec& spec : specs) {
      const std::uint16_t source = spec.source;
      const std::vector<std::uint16_t>& destinations = spec.destinations;
      std::uint32_t lower = spec.offset.value_or(0);
      std::uint32_t w = spec.word_count;

      Payload payload{.destinations = destinations, .case_ = c, .word_count = w, .source = source};
      std::optional<std::uint32_t> send_address;
      // Top two bits zero means a chance of one in four. The number is drawn only when this source
      // has received something, so the conditions must keep their order.
      if (chaining && !received_[source].empty() && generator_.step() >> 62 == 0) {
        const Received& entry = received_[source][generator_.pick64(received_[source].size())];
        send_address = entry.address;
        payload = entry.payload;
        // The count of the forwarded words replaces the spec's, and the allocations and the plan
        // below use it.
        w = payload.word_count;
        // Words received earlier in this phase can be sent on only once
        // they have landed; the draws stay as they are.
        if (entry.case_ == c) lower = std::max(lower, entry.landed);
      }
      // Without forwarding, the source gets a new buffer and its words are written into the image
      // that is loaded with the package.
      if (!send_address) {
        auto address = allocate(send_, source, 4 * w, kSendLimit, generator_);
        if (!address) return std::unexpected(std::move(address.error()));
        send_address = *address;
        write_words(source, *address, payload_words(payload));
      }

      std::vector<std::uint32_t> receive_addresses;
      for (const std::uint16_t d : destinations) {
        // Odd loopback cases receive in the far region and even ones in the near region.
        if (o_.loopback && c % 2 == 1) {
          auto address = allocate(far_receive_, d, 4 * w, kFarReceiveLimit, generator_);
          if (!address) return std::unexpected(std::move(address.error()));
          receive_addresses.push_back(*address);
        } else if (hub_case && d == hub_) {
          // The hub's buffers follow each other with one word between them.
          const std::uint32_t address = receive_.next[d];
          // Calculated in 64 bits so that a large count cannot wrap past the limit. Four words at
          // 0x60000 end at 0x60010 and leave the cursor at 0x60014.
          if (std::uint64_t{address} + 4ull * w > kHubReceiveLimit) return std::unexpected(StressError::DataExhausted{d});
          receive_.next[d] = address + 4 * w + 4;
          receive_addresses.push_back(address);
        } else {
          auto address = allocate(receive_, d, 4 * w, kReceiveLimit, generator_);
          if (!address) return std::unexpected(std::move(address.error()));
          receive_addresses.push_back(*address);
        }
      }
      std::vector<std::uint32_t> expected_addresses;
      // Each destination holds its own copy of the expected words, because the comparison runs on
      // that tile and reads both buffers locally.
      for (const std::uint16_t d : destinations) {
        auto address = allocate(expected_, d, 4 * w, kExpectedLimit, generator_);
        if (!address) return std::unexpected(std::move(address.error()));
        expected_addresses.push_back(*address);
      }

      // A single destination takes the point-to-point route, wrapped as a plan with one receiver;
      // the steps after this treat both kinds alike.
      std::expected<MulticastPlan, StressError> plan =
          destinations.size() == 1 ? point_plan(topology_, source, destinations[0], w)
                                   : [&]() -> std::expected<MulticastPlan, StressError> {
              auto multicast = ipu_exchange::multicast(topology_, source, destinations, w, 0);
              if (!multicast) return std::unexpected(StressError(std::move(multicast.error())));
              return std::move(*multicast);
            }();
      if (!plan) return std::unexpected(std::move(plan.error()));
      // The plan was made without buffer addresses, so they are filled in here. This has to happen
      // before prepare, as only the prepared form goes into the phase. Receivers are matched to
      // addresses by position.
      if (auto patched = ipu_exchange::patch_sender_address(plan->sender, *send_address); !patched)
        return std::unexpected(StressError(std::move(patched.error())));
      for (std::size_t k = 0; k < plan->receivers.size(); ++k) {
        if (auto patched = patch_receive_address(plan->receivers[k], receive_addresses[k]); !patched)
          return std::unexpected(StressError(std::move(patched.error())));
      }

      auto prepared = plan->prepare(0);
      if (!prepared) return std::unexpected(StressError(std::move(prepared.error())));
      // Searches from the lower bound for an offset that fits what the phase already holds, then
      // appends at exactly that offset.
      auto offset = phase.earliest_transfer_offset(source, {}, destinations, *prepared, w, lower);
      if (!offset) return std::unexpected(StressError(std::move(offset.error())));
      auto timing = phase.append_transfer_at(source, {}, destinations, *prepared, *offset, w);
      if (!timing) {
        return std::unexpected(StressError::context(
            fmt::format("case {} cannot encode transfer {} -> {} at schedule offset {}", c, source,
                        tile_list(destinations), *offset),
            StressError(std::move(timing.error()))));
      }

      // Computed from the payload and not from the spec, so forwarded words are compared with what
      // the first sender wrote.
      const auto words = payload_words(payload);
      for (std::size_t k = 0; k < destinations.size(); ++k) {
        const std::uint16_t d = destinations[k];
        write_words(d, expected_addresses[k], words);
        // Added only after the transfer is scheduled, since the end cycle is not known earlier.
        // Later transfers from this tile may now pick the entry.
        received_[d].push_back({receive_addresses[k], payload, c, timing->payloads.at(k).end});
        record.checks[d].push_back({receive_addresses[k], expected_addresses[k], w});
      }
      transfers_.push_back(Transfer{
          .destinations = destinations,
          .destination_addresses = std::move(receive_addresses),
          .timing = std::move(*timing),
          .case_ = c,
          .source_address = *send_address,
          .word_count = w,
          .requested_offset = lower,
          .offset = *offset,
          .source = source,
      });
    }

    // Ends the phase; tiles it gives no row are skipped below and stay empty in the record.
    auto finished = phase.finish();
    if (!finished) return std::unexpected(StressError(std::move(finished.error())));
    // Every tile's row of a case starts at the same address, so the longest one decides how much
    // of the row region the case takes.
    std::size_t longest = 0;
    StressRow row{.case_ = c, .programs = {}, .start = row_address_, .end = 0};
    record.rows.resize(finished->rows.size());
    for (std::size_t t = 0; t < finished->rows.size(); ++t) {
      if (!finished->rows[t]) continue;
      auto words = std::move(*finished->rows[t]).into_words();
      longest = std::max(longest, words.size());
      row.programs.emplace(static_cast<std::uint16_t>(t), words);
      record.rows[t] = std::move(words);
    }
    const auto length = support::checked_cast<std::uint32_t>(longest);
    if (!length) return std::unexpected(StressError::IntegerConversion{});
    // Must come before the multiplication by four, which would wrap in 32 bits from this count on.
    if (*length >= 0x40000000) return std::unexpected(StressError::RowSizeOverflow{});
    const auto end = support::checked_add(row_address_, 4 * *length);
    if (!end) return std::unexpected(StressError::RowAddressOverflow{});
    if (*end > kRowLimit) return std::unexpected(StressError::RowRegion{o_.cases});
    row.end = *end;
    rows_.push_back(std::move(row));
    cases_.push_back(std::move(record));
    // Rounds up to the next multiple of 8: an end of 0x5004C gives 0x50050. The end is at most
    // 0x60000, so the mask drops no high bits.
    row_address_ = (*end + 7) & 0xFFFF8;
    return {};
  }

  // Makes a program for every tile of the topology, not just the active ones, so that all of them
  // go through the same number of exchanges. Each case adds an exchange step, its checks and a
  // delay.
  std::vector<zaz_ozazoda::tile::TileProgram> programs() {
    const auto inactive = zaz_ozazoda::exchange::inactive_exchange_program();
    std::vector<zaz_ozazoda::tile::TileProgram> out(topology_.tile_count());
    for (std::size_t t = 0; t < out.size(); ++t) {
      auto& program = out[t];
      program.tile = static_cast<std::uint16_t>(t);
      for (const CaseRecord& record : cases_) {
        const auto& row = record.rows[t];
        TileStep::Exchange exchange;
        // A tile without a row gets the inactive program at the same row address and is marked as
        // not active.
        exchange.words = row ? *row : inactive;
        exchange.address = record.row_address;
        exchange.receive_address = 0;
        exchange.active = row.has_value();
        program.steps.push_back(TileStep{.kind = std::move(exchange)});
        if (const auto checks = record.checks.find(static_cast<std::uint16_t>(t)); checks != record.checks.end()) {
          // The checks follow their own case's exchange. Buffers are not reused by later cases, so
          // received words stay in place and can be forwarded afterwards.
          for (const Check& check : checks->second) {
            program.steps.push_back(TileStep{.kind = TileStep::Compute{
                                                 .symbol = kAssertEqualSymbol,
                                                 .inputs = {TileAddress::absolute(check.received),
                                                            TileAddress::absolute(check.expected)},
                                                 .immediates = {check.words},
                                                 .output = TileAddress::absolute(check.received),
                                             }});
          }
        }
        // Drawn per tile and case, so tiles reach the next exchange at different times. These
        // draws run tile by tile; swapping the two loops would change the delays a seed gives.
        program.steps.push_back(TileStep{.kind = TileStep::Compute{
                                             .symbol = kWorkerDelaySymbol,
                                             .inputs = {TileAddress::absolute(kWorkerDelayAddress)},
                                             .immediates = {generator_.range32(1, o_.max_compute_delay)},
                                             .output = TileAddress::absolute(kWorkerDelayAddress),
                                         }});
      }
    }
    return out;
  }

  BuildOptions o_;
  ipu_target::Topology topology_;
  // The only source of randomness in the build.
  StressGenerator generator_;
  RegionCursors receive_, send_, expected_, far_receive_;
  std::vector<std::vector<Received>> received_;  // by logical tile, in receive order
  std::optional<std::vector<TransferSpec>> previous_;
  std::uint16_t hub_ = 0;
  std::uint32_t row_address_ = kRowStart;
  std::vector<Transfer> transfers_;
  std::vector<StressRow> rows_;
  std::vector<CaseRecord> cases_;
  // An ordered map, so the data segments come out in ascending tile order.
  std::map<std::uint16_t, std::vector<std::uint8_t>> images_;
};

// Tests the options in a fixed order and reports the first failure. The builder relies on these
// bounds for its groups, roles and draws.
std::expected<void, StressError> check_options(const BuildOptions& o) {
  const auto tiles = ipu_target::Topology::d600().tile_count();
  if (o.active_tiles < 2 || o.active_tiles > tiles)
    return std::unexpected(StressError::ActiveTiles{static_cast<std::uint32_t>(tiles)});
  if (o.active_tiles == 2 && o.overlap) return std::unexpected(StressError::OverlapTiles{});
  if (o.cases == 0) return std::unexpected(StressError::ZeroCases{});
  if (o.max_words < 1 || o.max_words > ipu_exchange::kMaxTransferWords)
    return std::unexpected(StressError::MaxWords{ipu_exchange::kMaxTransferWords});
  if (o.max_transfers == 0) return std::unexpected(StressError::ZeroTransfers{});
  if (o.max_compute_delay == 0) return std::unexpected(StressError::ZeroComputeDelay{});
  return {};
}

}  // namespace

// Half of the calls choose a boundary count that fits, the rest any count from 1 to the maximum.
// The boundary list must be in ascending order, because the number of fitting entries is used as
// the length of a prefix: if four fit, one of the first four is taken.
std::uint32_t random_words(StressGenerator& generator, std::uint32_t max_words) {
  if (generator.flip()) {
    const auto count = std::ranges::count_if(kBoundaryWordCounts, [&](std::uint32_t w) { return w <= max_words; });
    return kBoundaryWordCounts[generator.pick64(static_cast<std::uint64_t>(count))];
  }
  return generator.range32(1, max_words);
}

// Reserves space after a random gap of 0 to 32 bytes in whole words. From a cursor of 0x65000 a
// draw of 3 and 16 bytes give the address 0x6500C and the new cursor 0x6501C. An end equal to the
// limit is accepted. The cursor moves before the limit is tested, so a failed call leaves it past
// the region.
std::expected<std::uint32_t, StressError> allocate(RegionCursors& cursors, std::uint16_t tile, std::uint32_t bytes,
                                                   std::uint32_t limit, StressGenerator& generator) {
  const std::uint32_t gap = 4 * generator.pick32(9);
  const auto address = support::checked_add(cursors.next[tile], gap);
  if (!address) return std::unexpected(StressError::AllocationOverflow{});
  const auto end = support::checked_add(*address, bytes);
  if (!end) return std::unexpected(StressError::AllocationOverflow{});
  cursors.next[tile] = *end;
  if (*end > limit) return std::unexpected(StressError::DataExhausted{tile});
  return *address;
}

// Builds a point-to-point route in the form of a multicast plan. The receiver row has to be
// finalized with the sender's physical tile before it can stand in the plan.
std::expected<MulticastPlan, StressError> point_plan(const ipu_target::Topology& topology, std::uint16_t source,
                                                    std::uint16_t destination, std::uint32_t words) {
  auto point = ipu_exchange::point_to_point(topology, source, destination, words);
  if (!point) return std::unexpected(StressError(std::move(point.error())));
  auto physical = topology.physical(source);
  if (!physical) return std::unexpected(StressError(std::move(physical.error())));
  auto row = ipu_exchange::finalize_point_receiver_row(point->receiver, *physical);
  if (!row) return std::unexpected(StressError(std::move(row.error())));
  return MulticastPlan{.receivers = {*row}, .sender = point->sender};
}

// Computes the words from the source, case and ordered destinations alone, so the send image and
// the expected copies agree without sharing data. The index is multiplied by an odd constant, and
// the later rotations and exclusive-ors can be undone, so no two words of a payload are equal and
// a shifted or repeated word shows up in the check.
std::vector<std::uint32_t> payload_words(const Payload& payload) {
  const std::uint32_t seed = (static_cast<std::uint32_t>(payload.source) << 16) ^ (payload.case_ * 0x85EBCA6Bu) ^
                             0x9E3779B9u;
  std::vector<std::uint32_t> words(payload.word_count);
  for (std::uint32_t i = 0; i < payload.word_count; ++i) {
    std::uint32_t word = (i * 0xC2B2AE35u) ^ seed;
    for (const std::uint16_t d : payload.destinations) word = std::rotl(word, 5) ^ d;
    words[i] = word;
  }
  return words;
}

// Writes the address into the first word of the row that takes it. The address must be a multiple
// of 4 and at most 0xFFFFC, so that shifted right by two it fits in 18 bits: 0x60010 becomes
// 0x18004. A row with no such word is an error.
std::expected<void, ExchangeError> patch_receive_address(ipu_exchange::ReceiverRow& row, std::uint32_t address) {
  if (address % 4 != 0 || address > 0xFFFFC) return std::unexpected(ExchangeError::Address{address});
  const std::uint32_t field = address >> 2;
  for (std::size_t i = 0; i < row.size();) {
    const std::uint32_t word = row[i];
    // Words from 0xF0000000 up are followed by a payload word. With bit 27 clear, the address goes
    // into the payload's low 18 bits; otherwise both words are skipped, so the payload is not
    // mistaken for an instruction.
    if (word >= 0xF0000000) {
      if (i + 1 >= row.size()) return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
      if ((word & (1u << 27)) == 0) {
        row[i + 1] = (row[i + 1] & 0xFFFC0000) | field;
        return {};
      }
      i += 2;
      continue;
    }
    if ((word & 0xFC040000) == 0x60000000) {
      row[i] = (word & 0x63F80000) | field;
      return {};
    }
    ++i;
  }
  return std::unexpected(ExchangeError::Address{address});
}

// The entry point that needs no toolchain: the result is programs and data, not yet a package.
std::expected<StressPrograms, StressError> build_programs(const BuildOptions& options) {
  if (auto checked = check_options(options); !checked) return std::unexpected(std::move(checked.error()));
  return Builder(options).run();
}

std::expected<StressPackage, StressError> build(const BuildOptions& options, const ipu_elf::Toolchain& toolchain,
                                                const std::filesystem::path& runtime_source) {
  auto programs = build_programs(options);
  if (!programs) return std::unexpected(std::move(programs.error()));
  // Counted now because the programs are moved into the packaging call and the summary needs the
  // number afterwards.
  const std::size_t transfers = programs->transfers.size();
  auto package = package_programs(std::move(*programs), toolchain, runtime_source);
  if (!package) return std::unexpected(std::move(package.error()));
  const char* pattern = options.loopback ? "loopback" : options.overlap ? "overlap" : "random";
  // Printed only after packaging succeeds. It goes to stderr and names the seed and the limits,
  // which together are needed to build the same package again.
  std::fputs(fmt::format("exchangeStress seed={:#x} pattern={} cases={} transfers={} activeTiles={} maxWords={} "
                         "maxTransfers={} maxComputeDelay={}\n",
                         options.seed, pattern, options.cases, transfers, options.active_tiles, options.max_words,
                         options.max_transfers, options.max_compute_delay)
                 .c_str(),
             stderr);
  return package;
}

}  // namespace korvel::exchange_stress
