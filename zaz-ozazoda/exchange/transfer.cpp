/*
 * Works out what exchange transfers touch and how much work they give each tile. A span of words
 * is split into the memory elements it covers, which yields a transfer's source elements and the
 * test for shared elements. Neighbouring transfers that continue one another are joined into
 * longer ones, and further passes derive receive settings and a work bound per tile. Source
 * elements are derived from the addresses and word count, so they must be refreshed whenever
 * either changes.
 */
#include "zaz-ozazoda/exchange/transfer.h"

#include <algorithm>

#include "ipu-exchange/row.h"
#include "support/debug.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace zaz_ozazoda::exchange {

namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

std::uint64_t saturate(std::uint64_t v) { return std::min(v, kMax32); }

}  // namespace

// Steps from one element boundary to the next, so a span that starts or ends inside an element
// still lists it once, in ascending address order. Zero words give an empty list.
std::vector<ExchangeMemoryElement> effective_memory_elements(std::uint32_t address, std::uint32_t words) {
  // 0x3FFFFFFF words make 0xFFFFFFFC bytes, the largest count that fits in 32 bits; anything above
  // is clamped.
  const std::uint64_t bytes = words > 0x3FFFFFFF ? kMax32 : std::uint64_t{words} * 4;
  // The sum is formed in 64 bits, so a span running past the top of the address space is cut off
  // there instead of wrapping to low addresses.
  const std::uint64_t end = saturate(address + bytes);
  std::vector<ExchangeMemoryElement> out;
  std::uint64_t a = address;
  while (a < end) {
    std::uint64_t boundary = 0;
    if (a < memory::kRegion1Start) {
      const auto index = static_cast<std::uint32_t>(a / memory::kRegion0ElementBytes);
      out.push_back({false, index});
      boundary = (std::uint64_t{index} + 1) * memory::kRegion0ElementBytes;
    } else {
      const auto index = static_cast<std::uint32_t>((a - memory::kRegion1Start) / memory::kRegion1ElementBytes);
      out.push_back({true, index});
      boundary = saturate(memory::kRegion1Start + (std::uint64_t{index} + 1) * memory::kRegion1ElementBytes);
    }
    if (boundary <= a) break;  // saturated at the top of memory
    a = std::min(end, boundary);
  }
  return out;
}

// Coarser than a byte overlap: two separate spans inside one element count as sharing it, while an
// empty span shares nothing.
bool spans_share_effective_memory_element(std::uint32_t first_address, std::uint32_t first_words,
                                          std::uint32_t second_address, std::uint32_t second_words) {
  const auto first = effective_memory_elements(first_address, first_words);
  const auto second = effective_memory_elements(second_address, second_words);
  // Both lists ascend, so one merge walk finds a common element.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < first.size() && j < second.size()) {
    if (first[i] == second[j]) return true;
    if (first[i] < second[j]) ++i;
    else ++j;
  }
  return false;
}

void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  for (const std::uint32_t address : source_addresses) {
    const auto elements = effective_memory_elements(address, words);
    source_elements.insert(source_elements.end(), elements.begin(), elements.end());
  }
  // std::unique drops adjacent repeats only, so the sort must come first. Repeats arise when
  // several source addresses fall in the same element.
  std::sort(source_elements.begin(), source_elements.end());
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()), source_elements.end());
}

// Lists the source, then any partner, then the receivers. A tile that fills several roles appears
// several times.
std::vector<std::uint16_t> PendingTransfer::pressure_resources() const {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(destinations.size() + 2);
  tiles.push_back(source);
  if (partner) tiles.push_back(*partner);
  for (const TransferDestination& d : destinations) tiles.push_back(d.tile);
  return tiles;
}

// Eight words at Paired64 are 4 items; an odd count such as 5 stays at 5 even at that width.
std::uint32_t PendingTransfer::items() const {
  if (width == ExchangeItemWidth::Paired64 && words % 2 == 0) return words / 2;
  return words;
}

namespace {

// True when the next span starts exactly where the previous one ends: 8 words from 0x70000 need
// 0x70020. The 64-bit sum keeps an end past the address space from wrapping into a match.
bool continues(std::uint32_t previous, std::uint32_t words, std::uint32_t next) {
  const std::uint64_t end = std::uint64_t{previous} + std::uint64_t{words} * 4;
  return end <= kMax32 && end == next;
}

// The order of arguments matters: `t` must carry on from the end of `h` in its source offset, its
// source addresses and its destinations.
bool mergeable(const PendingTransfer& h, const PendingTransfer& t) {
  if (h.source != t.source || h.width != t.width || h.source_value != t.source_value) return false;
  // The offset goes through the same arithmetic as the addresses, so it counts bytes: after offset
  // 0 and 8 words, the next must be 32.
  if (!continues(h.source_offset, h.words, t.source_offset)) return false;
  if (h.destinations.size() != t.destinations.size() || h.source_addresses.size() != t.source_addresses.size()) {
    return false;
  }
  for (std::size_t i = 0; i < h.source_addresses.size(); ++i) {
    if (!continues(h.source_addresses[i], h.words, t.source_addresses[i])) return false;
  }
  // Compared by position, so the same receivers listed in another order do not join.
  for (std::size_t j = 0; j < h.destinations.size(); ++j) {
    if (h.destinations[j].tile != t.destinations[j].tile) return false;
    if (!continues(h.destinations[j].address, h.words, t.destinations[j].address)) return false;
  }
  const std::uint64_t merged = std::uint64_t{h.words} + t.words;
  if (merged > kMaxTransferWords) return false;
  const std::uint64_t bytes = merged * 4;
  // Joining can create an overlap on a tile that sends to itself. Copying 8 words from 0x60000 to
  // 0x60020, then 8 from 0x60020 to 0x60040, is disjoint in each step, but the joined 64-byte
  // source and destination overlap.
  for (const TransferDestination& d : h.destinations) {
    if (d.tile != h.source) continue;
    for (const std::uint32_t s : h.source_addresses) {
      if (d.address < s + bytes && s < d.address + bytes) return false;
    }
  }
  return true;
}

}  // namespace

// Each transfer is tested against the last kept one alone, so joins depend on list order, and a
// run can chain: three continuing 8-word transfers become one of 24, within the word limit.
std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers) {
  // Joined in place: a phase's transfers are its largest list, and a second
  // list beside it doubled what the phase holds while it is prepared.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (kept > 0 && mergeable(transfers[kept - 1], transfers[i])) {
      // The word count grows before the refresh, which reads it. Addresses and offset stay, since
      // the kept transfer already marks the start of the joined span.
      transfers[kept - 1].words += transfers[i].words;
      transfers[kept - 1].refresh_source_elements();
    } else {
      // Skips moving a transfer onto itself while nothing has been joined yet.
      if (kept != i) transfers[kept] = std::move(transfers[i]);
      ++kept;
    }
  }
  transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(kept), transfers.end());
  // The list is kept while the phase is scheduled; room for the joined
  // transfers is not.
  if (transfers.capacity() - kept > kept / 8) transfers.shrink_to_fit();
  return transfers;
}

// Gives a tile a fixed receive address only if it receives once, from a transfer with a single
// destination. With one transfer to tile 3 and another to tiles 3 and 5, counts are 2 and 1, and
// both addresses stay 0.
std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  ReceiveConfiguration config{std::vector<std::uint64_t>(tile_count, 0), std::vector<std::uint32_t>(tile_count, 0)};
  for (const PendingTransfer& t : transfers) {
    for (const TransferDestination& d : t.destinations) {
      if (d.tile >= tile_count) return std::unexpected(ExchangeLoweringError::InvalidDestination{});
      ++config.counts[d.tile];
    }
  }
  // Needs a second pass because the counts must be final; during the first, a tile with two
  // receives would briefly look like it had one.
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.size() != 1) continue;
    const TransferDestination& d = t.destinations.front();
    if (config.counts[d.tile] == 1) config.addresses[d.tile] = d.address;
  }
  return config;
}

// Takes the largest send or receive total of any tile without adding the two: a tile sending 8
// items and receiving 6 contributes 8, not 14.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> send(tile_count, 0);
  std::vector<std::uint64_t> receive(tile_count, 0);
  auto at = [tile_count](std::vector<std::uint64_t>& loads, std::uint16_t tile) -> std::uint64_t& {
    KORVEL_INVARIANT(tile < tile_count, "transfer names tile {} outside {} tiles", tile, tile_count);
    return loads[tile];
  };
  for (const PendingTransfer& t : transfers) {
    const std::uint64_t items = t.items();
    at(send, t.source) += items;
    // The partner is charged the full item count like the source, so an 8-word Paired64 transfer
    // adds 4 to both.
    if (t.partner) at(send, *t.partner) += items;
    for (const TransferDestination& d : t.destinations) at(receive, d.tile) += items;
  }
  std::uint64_t bound = 0;
  for (std::size_t i = 0; i < tile_count; ++i) bound = std::max({bound, send[i], receive[i]});
  // Clamped before narrowing, as a plain cast would turn a huge bound into a small one.
  return static_cast<std::uint32_t>(saturate(bound));
}

std::vector<std::uint32_t> inactive_exchange_program() { return ipu_exchange::EncodedRow::inactive().into_words(); }

void debug_write(std::string& out, ExchangeItemWidth width) {
  out += width == ExchangeItemWidth::Word32 ? "Word32" : "Paired64";
}

void debug_write(std::string& out, const ExchangeMemoryElement& element) {
  support::DebugStruct(out, "ExchangeMemoryElement")
      .field("interleaved", element.interleaved)
      .field("index", element.index)
      .finish();
}

void debug_write(std::string& out, const TransferDestination& destination) {
  support::DebugTuple(out, "").field(destination.tile).field(destination.address).finish();
}

// The source elements are left out of the output; they follow from the addresses and word count.
void debug_write(std::string& out, const PendingTransfer& transfer) {
  support::DebugStruct(out, "PendingTransfer")
      .field("source", transfer.source)
      .field("destinations", transfer.destinations)
      .field("words", transfer.words)
      .field("width", transfer.width)
      .field("partner", transfer.partner)
      .field("source_addresses", transfer.source_addresses)
      .field("source_value", transfer.source_value)
      .field("source_offset", transfer.source_offset)
      .finish();
}

// False for an empty list as well as for a single address: the predicate, which reads the front
// element, does not run when there is nothing to visit.
bool addresses_vary(const PendingTransfer& t) {
  return std::any_of(t.source_addresses.begin(), t.source_addresses.end(),
                     [&](std::uint32_t a) { return a != t.source_addresses.front(); });
}

}  // namespace zaz_ozazoda::exchange
