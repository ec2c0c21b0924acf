#pragma once
// Transfers waiting to be scheduled, the memory elements they touch, and the
// small per-phase services every scheduler shares: coalescing, the per-tile
// receive configuration and the lower bound on a phase's horizon.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/low/block_value.h"

namespace zaz_ozazoda::exchange {

// The most words one transfer carries (the encoder's limit).
inline constexpr std::uint32_t kMaxTransferWords = 4148;

// Items of one word, or of two words sent by a tile and its pair partner.
enum class ExchangeItemWidth : std::uint8_t { Word32, Paired64 };

// One element of tile memory as the exchange hazards see it: 16 KiB below
// memory::kRegion1Start, 32 KiB from there on. Ordered lower region first,
// then by index.
struct ExchangeMemoryElement {
  bool interleaved = false;  // at or above memory::kRegion1Start
  std::uint32_t index = 0;   // inside its region
  auto operator<=>(const ExchangeMemoryElement&) const = default;
};

// The elements [address, address + 4 x words) touches, ascending; the end
// saturates at 0xFFFFFFFF.
std::vector<ExchangeMemoryElement> effective_memory_elements(std::uint32_t address, std::uint32_t words);

bool spans_share_effective_memory_element(std::uint32_t first_address, std::uint32_t first_words,
                                          std::uint32_t second_address, std::uint32_t second_words);

struct TransferDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;  // where the first word lands
  auto operator<=>(const TransferDestination&) const = default;
};

// The small fields come first: packed together they keep the transfer at 96
// bytes, and a large phase holds near a million of them.
struct PendingTransfer {
  std::uint16_t source = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  std::optional<std::uint16_t> partner;  // the source's pair partner, for Paired64
  std::uint32_t words = 0;               // 1 to 4148
  low::BlockValueId source_value;
  std::uint32_t source_offset = 0;                // inside the source value's storage
  std::vector<TransferDestination> destinations;  // in the logical exchange's order
  // The first source byte in each iteration of the repeat running the phase;
  // one address when no repeat walks the source. Never empty.
  std::vector<std::uint32_t> source_addresses;
  // The union of the elements of every source range, ascending, no repeats.
  std::vector<ExchangeMemoryElement> source_elements;

  // Re-derives `source_elements` after `words` or `source_addresses` changed.
  void refresh_source_elements();
  // The tiles the transfer occupies: source, partner, each destination.
  std::vector<std::uint16_t> pressure_resources() const;
  // Items on the wire: half the words for an even Paired64 transfer.
  std::uint32_t items() const;

  bool operator==(const PendingTransfer&) const = default;
};
static_assert(sizeof(PendingTransfer) <= 96);

// Whether the source addresses differ between iterations, so that the sender
// needs the outgoing base that moves with them.
bool addresses_vary(const PendingTransfer& t);

// Joins each transfer into its predecessor in the output when it continues
// it at the source, every source address and every destination, within the
// word limit and without a loopback overlapping its own source.
std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers);

struct ReceiveConfiguration {
  std::vector<std::uint64_t> counts;  // destination entries per tile
  // The address of a tile's only receive when that is point to point; 0 otherwise.
  std::vector<std::uint32_t> addresses;
  bool operator==(const ReceiveConfiguration&) const = default;
};

// `InvalidDestination` for a destination tile at or beyond the tile count.
std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

// The largest send or receive load in items over all tiles, saturated to
// 32 bits: no schedule of the phase is shorter.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

// The words of a tile's row in a phase it takes no part in.
std::vector<std::uint32_t> inactive_exchange_program();

void debug_write(std::string& out, ExchangeItemWidth width);
void debug_write(std::string& out, const ExchangeMemoryElement& element);
void debug_write(std::string& out, const TransferDestination& destination);
void debug_write(std::string& out, const PendingTransfer& transfer);

}  // namespace zaz_ozazoda::exchange

template <>
struct support::json::EnumNames<zaz_ozazoda::exchange::ExchangeItemWidth> {
  static constexpr std::array<std::string_view, 2> names{"Word32", "Paired64"};
};
