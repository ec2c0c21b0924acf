/*
 * Works out what one tile runs and stores for a list of host batches: a program, data words and a
 * three-word descriptor for a batch in which the tile moves a chunk or issues requests, and one
 * shared idle program for the others. BatchIndex sorts the batches once, so that a tile's own
 * transfer and its request targets are found without walking them. plan_tile takes both from it,
 * has phase_code assemble the words, places programs upwards from the code base, and puts data and
 * descriptors where DataArena finds room. The first failure ends the tile's planning and is
 * returned.
 */
#include "zaz-ozazoda/host/tile_program.h"

#include <algorithm>
#include <map>
#include <optional>

#include "ipu-exchange/host_packets.h"
#include "zaz-ozazoda/host/failures.h"

namespace zaz_ozazoda::host {

namespace {

using package::PackageBuildError;
using ipu_exchange::TileToHostProgram;

constexpr std::uint32_t kMaxPacketTile = 4096;
// Set in a descriptor's second word when the phase issues no requests. The bits below it hold the
// copy length in words, and the top byte holds the number of data words.
constexpr std::uint32_t kNoRequestsBit = 1u << 23;
constexpr std::uint32_t kMaxCopyWords = 0x7FFFFF;
constexpr std::uint32_t kMaxDescriptorDataWords = 255;
// The largest count whose size in bytes, four times as much, still fits in 32 bits.
constexpr std::uint64_t kMaxDataWords = 0x3FFFFFFF;
// The tile bits a request packet compares, and one more than the largest value they take.
constexpr std::uint16_t kRequestBits = 0x3D;
// Groups 0 to 61. Some stay empty, such as group 2, whose bit is not in the mask, but the masked
// value can serve directly as an index.
constexpr std::uint32_t kRequestGroups = kRequestBits + 1;

template <class T>
std::expected<T, PackageBuildError> encoded(std::expected<T, ipu_exchange::ExchangeError> r) {
  if (!r) return std::unexpected(failures::exchange(std::move(r.error())));
  return std::move(*r);
}

ipu_package::Segment segment(std::uint32_t address, std::vector<std::uint8_t> data, std::uint32_t flags) {
  const auto size = static_cast<std::uint32_t>(data.size());
  return {address, size, flags, std::move(data)};
}

// The target and request programs of one active phase, combined.
struct PhaseCode {
  std::vector<std::uint32_t> program;
  std::vector<std::uint32_t> data;
};

// Needs a transfer or at least one target. With neither, the last branch would read a request
// program that was not assembled, which is why plan_tile deals with idle phases first.
std::expected<PhaseCode, PackageBuildError> phase_code(std::uint16_t tile, const Transfer* own,
                                                       const std::vector<std::uint16_t>& targets) {
  std::optional<TileToHostProgram> target;
  if (own) {
    auto assembled =
        own->direction == TransferDirection::FromTile
            ? ipu_exchange::assemble_tile_to_host_target_program(kHostExchangeBase, tile, own->tile_address,
                                                                 own->host_offset, own->length, kHostHeaderAddress,
                                                                 kHostNotifyAddress)
            : ipu_exchange::assemble_host_to_tile_target_program(kHostExchangeBase, tile, own->tile_address,
                                                                 own->host_offset, own->length, kHostHeaderAddress);
    auto t = encoded(std::move(assembled));
    if (!t) return std::unexpected(t.error());
    target = std::move(*t);
  }
  std::optional<TileToHostProgram> request;
  if (!targets.empty()) {
    const std::vector<std::uint32_t> wide(targets.begin(), targets.end());
    auto r = encoded(ipu_exchange::assemble_host_xreq_program_for_targets(wide, kHostExchangeBase));
    if (!r) return std::unexpected(r.error());
    request = std::move(*r);
  }
  PhaseCode code;
  // Only the target's program goes into the combined wrapper; the request side contributes just
  // its data words, placed ahead of the target's.
  if (target && request) {
    auto p = encoded(ipu_exchange::wrap_combined_host_operation(tile, target->program, kHostExchangeBase));
    if (!p) return std::unexpected(p.error());
    code.program = std::move(*p);
    code.data = std::move(request->data);
    code.data.insert(code.data.end(), target->data.begin(), target->data.end());
  } else if (target) {
    auto p = encoded(ipu_exchange::wrap_host_target_operation(tile, target->program));
    if (!p) return std::unexpected(p.error());
    code.program = std::move(*p);
    code.data = std::move(target->data);
  } else {
    auto p = encoded(ipu_exchange::wrap_host_xreq_operation(tile, request->program));
    if (!p) return std::unexpected(p.error());
    code.program = std::move(*p);
    code.data = std::move(request->data);
  }
  return code;
}

std::expected<std::uint32_t, PackageBuildError> add_data_bytes(std::uint32_t total, std::uint64_t bytes) {
  const std::uint64_t sum = std::uint64_t{total} + bytes;
  if (sum > 0xFFFFFFFF) return std::unexpected(failures::invalid("host data size overflow"));
  return static_cast<std::uint32_t>(sum);
}

}  // namespace

// Best fit: takes the range that leaves the fewest bytes after the aligned block and, on a tie,
// the lowest start, so the result does not depend on the order of the ranges.
std::expected<std::uint32_t, PackageBuildError> DataArena::allocate(std::uint32_t size) {
  std::optional<std::size_t> best;
  std::uint32_t best_start = 0;
  std::uint32_t best_leftover = 0;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    const auto [start, end] = ranges_[i];
    // In 64 bits, a start near the top of the address space cannot wrap to a low address that
    // would seem to fit.
    const std::uint64_t aligned = (std::uint64_t{start} + 3) & ~std::uint64_t{3};
    const std::uint64_t block_end = aligned + size;
    if (block_end > 0xFFFFFFFF || block_end > end) continue;
    const auto leftover = static_cast<std::uint32_t>(end - block_end);
    const auto s = static_cast<std::uint32_t>(aligned);
    if (!best || leftover < best_leftover || (leftover == best_leftover && s < best_start)) {
      best = i;
      best_start = s;
      best_leftover = leftover;
    }
  }
  if (!best) {
    return std::unexpected(failures::invalid(fmt::format("insufficient tile SRAM for {} host-data bytes", size)));
  }
  const memory::AddressRange chosen = ranges_[*best];
  // Filling the gap with the last range changes the order, which the choice above tolerates. Bytes
  // skipped for alignment and the unused tail go back as separate ranges.
  ranges_[*best] = ranges_.back();
  ranges_.pop_back();
  const std::uint32_t block_end = best_start + size;
  if (chosen.start < best_start) ranges_.push_back({chosen.start, best_start});
  if (block_end < chosen.end) ranges_.push_back({block_end, chosen.end});
  return best_start;
}

// The plain walk that BatchIndex::targets has to agree with. One tile number out of range fails
// the batch for whatever tile asks, even one outside that number's group.
std::expected<std::vector<std::uint16_t>, PackageBuildError> xreq_targets(const Batch& batch, std::uint16_t tile) {
  std::vector<std::uint16_t> targets;
  for (const Transfer& t : batch) {
    if (t.tile >= kMaxPacketTile) return std::unexpected(failures::exchange(ipu_exchange::ExchangeError::HostPacket{}));
    if ((t.tile & kRequestBits) == tile) targets.push_back(t.tile);
  }
  return targets;
}

BatchIndex::BatchIndex(std::span<const Batch> batches) : batches_(batches) {
  owners_.resize(batches.size());
  requested_.resize(batches.size());
  group_starts_.resize(batches.size());
  unaddressable_.resize(batches.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const Batch& batch = batches[b];
    auto& owners = owners_[b];
    owners.reserve(batch.size());
    // Counting sort by request group. Counts go one place to the right, so that after the running
    // sum starts[g] and starts[g + 1] bound group g. Tiles 1471, 61, 125 and 2 fall in groups 61,
    // 61, 61 and 0: starts[1] to starts[61] become 1, starts[62] becomes 4, and the sorted list is
    // 2, 1471, 61, 125, with batch order kept inside a group.
    std::vector<std::uint32_t> starts(kRequestGroups + 1, 0);
    for (std::uint32_t i = 0; i < batch.size(); ++i) {
      const std::uint16_t tile = batch[i].tile;
      owners.emplace_back(tile, i);
      // Recorded here and reported by targets, so own still works for such a batch.
      if (tile >= kMaxPacketTile) unaddressable_[b] = true;
      ++starts[(tile & kRequestBits) + 1];
    }
    // Stable, so that of a tile's transfers the first stays first.
    std::ranges::stable_sort(owners, {}, &std::pair<std::uint16_t, std::uint32_t>::first);
    owners.erase(std::ranges::unique(owners, {}, &std::pair<std::uint16_t, std::uint32_t>::first).begin(),
                 owners.end());
    for (std::uint32_t g = 0; g < kRequestGroups; ++g) starts[g + 1] += starts[g];
    auto& requested = requested_[b];
    requested.resize(batch.size());
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (const Transfer& t : batch) requested[next[t.tile & kRequestBits]++] = t.tile;
    group_starts_[b] = std::move(starts);
  }
}

// Binary search by tile. The pointer leads into the caller's batches, which must outlive the index
// and whatever is read through it.
const Transfer* BatchIndex::own(std::size_t b, std::uint16_t tile) const {
  const auto& owners = owners_[b];
  const auto found = std::ranges::lower_bound(owners, tile, {}, &std::pair<std::uint16_t, std::uint32_t>::first);
  return found == owners.end() || found->first != tile ? nullptr : &batches_[b][found->second];
}

std::expected<std::vector<std::uint16_t>, PackageBuildError> BatchIndex::targets(std::size_t b,
                                                                                std::uint16_t tile) const {
  if (unaddressable_[b]) return std::unexpected(failures::exchange(ipu_exchange::ExchangeError::HostPacket{}));
  // Only a tile without bits outside the compared ones can equal a transfer tile in them.
  if ((tile & ~kRequestBits) != 0) return std::vector<std::uint16_t>{};
  // Here tile is at most 61, so tile + 1 stays within the 63 entries of starts.
  const auto& starts = group_starts_[b];
  return std::vector<std::uint16_t>(requested_[b].begin() + starts[tile], requested_[b].begin() + starts[tile + 1]);
}

std::vector<std::uint8_t> words(std::span<const std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 4);
  for (const std::uint32_t w : values) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return out;
}

// Divides instead of masking, so an alignment need not be a power of two, and 0 counts as 1.
// Rounding 20 up to 8 gives 24; 0xFFFFFFFC would give 2^32 and is refused.
std::expected<std::uint32_t, PackageBuildError> align_up(std::uint32_t value, std::uint32_t alignment) {
  const std::uint64_t a = alignment == 0 ? 1 : alignment;
  const std::uint64_t rounded = (std::uint64_t{value} + a - 1) / a * a;
  if (rounded > 0xFFFFFFFF) return std::unexpected(failures::invalid("host plan address overflow"));
  return static_cast<std::uint32_t>(rounded);
}

std::expected<TileHostPlan, PackageBuildError> plan_tile(std::uint16_t tile, std::span<const Batch> batches,
                                                         std::uint32_t host_code_base,
                                                         std::span<const memory::AddressRange> data_ranges) {
  // The index is built for this one call; a caller planning many tiles can build it once and use
  // the other overload.
  return plan_tile(tile, BatchIndex(batches), host_code_base, data_ranges);
}

std::expected<TileHostPlan, PackageBuildError> plan_tile(std::uint16_t tile, const BatchIndex& batches,
                                                         std::uint32_t host_code_base,
                                                         std::span<const memory::AddressRange> data_ranges) {
  const auto base = align_up(host_code_base, 8);
  if (!base) return std::unexpected(base.error());
  DataArena arena({data_ranges.begin(), data_ranges.end()});
  // Identical data words of two phases are stored once.
  std::map<std::vector<std::uint32_t>, std::uint32_t> stored;
  TileHostPlan out;
  // Placed even if no phase turns out to be idle; the idle phases of this tile all point here.
  out.segments.push_back(segment(*base, words(kIdleProgram), kCodeFlags));
  // End of the last program placed, kept in 64 bits so that passing the 32-bit limit is detected
  // when it is next converted.
  std::uint64_t cursor = std::uint64_t{*base} + sizeof(kIdleProgram);

  for (std::size_t b = 0; b < batches.size(); ++b) {
    const Transfer* own = batches.own(b, tile);
    auto targets = batches.targets(b, tile);
    if (!targets) return std::unexpected(targets.error());
    if (!own && targets->empty()) {
      out.phases.push_back({std::nullopt, *base, false});
      continue;
    }
    auto code = phase_code(tile, own, *targets);
    if (!code) return std::unexpected(code.error());

    auto cursor32 = failures::to_u32(cursor);
    if (!cursor32) return std::unexpected(failures::invalid("host plan address overflow"));
    const auto program_at = align_up(*cursor32, 8);
    if (!program_at) return std::unexpected(program_at.error());
    auto program_bytes = failures::to_u32(std::uint64_t{code->program.size()} * 4);
    if (!program_bytes) return std::unexpected(program_bytes.error());
    out.segments.push_back(segment(*program_at, words(code->program), kCodeFlags));

    auto data_count = failures::to_u32(code->data.size());
    if (!data_count) return std::unexpected(data_count.error());
    if (*data_count > kMaxDataWords) return std::unexpected(failures::invalid("host data size overflow"));
    std::uint32_t data_at = 0;
    if (const auto found = stored.find(code->data); found != stored.end()) {
      data_at = found->second;
    } else {
      auto at = arena.allocate(*data_count * 4);
      if (!at) return std::unexpected(at.error());
      data_at = *at;
      out.segments.push_back(segment(data_at, words(code->data), kDataFlags));
      stored.emplace(code->data, data_at);
    }

    const bool staged = own && own->staged_destination.has_value();
    const std::uint32_t copy_words = staged ? own->length / 4 : 0;
    if (copy_words > kMaxCopyWords || *data_count > kMaxDescriptorDataWords) {
      return std::unexpected(failures::invalid("host descriptor is not encodable"));
    }
    // Copy destination, packed counts, data address. A staged 4096-byte chunk on a tile without
    // requests packs 1024, bit 23 and the data count in the top byte; a phase that just requests,
    // with two data words, packs 0x02000000.
    const std::uint32_t descriptor[] = {
        staged ? *own->staged_destination : 0,
        copy_words | (targets->empty() ? kNoRequestsBit : 0) | (*data_count << 24),
        data_at,
    };

    // Counts the data words for each active phase even when they were stored once, so the total
    // can exceed the bytes allocated.
    auto counted = add_data_bytes(out.host_data_bytes, std::uint64_t{*data_count} * 4);
    if (!counted) return std::unexpected(counted.error());
    counted = add_data_bytes(*counted, kDescriptorBytes);
    if (!counted) return std::unexpected(counted.error());
    out.host_data_bytes = *counted;

    auto descriptor_at = arena.allocate(kDescriptorBytes);
    if (!descriptor_at) return std::unexpected(descriptor_at.error());
    out.segments.push_back(segment(*descriptor_at, words(descriptor), kDataFlags));

    out.phases.push_back({*descriptor_at, *program_at, true});
    cursor = std::uint64_t{*program_at} + *program_bytes;
  }
  auto end = failures::to_u32(cursor);
  if (!end) return std::unexpected(failures::invalid("host plan address overflow"));
  // The first address after the last program, without padding; with idle phases alone it is the
  // rounded base plus 12.
  out.code_end = *end;
  return out;
}

}  // namespace zaz_ozazoda::host
