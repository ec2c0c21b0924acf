/*
 * Carries one failure of exchange row layout or tile program lowering as a variant of small
 * structs. Some wrap an error from a lower layer whole, others carry the numbers their message
 * prints, and the rest say everything by their type. Each struct has its own equality, because
 * comparing two errors compares their variants. Code that fails returns a case inside
 * std::unexpected, and the constructors turn it into this type.
 */
#pragma once
// The one error of exchange row layout and tile program lowering.
#include <cstdint>
#include <string>
#include <variant>

#include "support/error.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/low/storage.h"
#include "zaz-ozazoda/low/tile_graph.h"

namespace zaz_ozazoda::tile {

struct TileLoweringError : support::VariantError<TileLoweringError> {
  struct Kernel {
    kernel::KernelError error;
    bool operator==(const Kernel&) const = default;
  };
  struct Address {
    low::storage::AddressError error;
    bool operator==(const Address&) const = default;
  };
  struct ExchangeDiagnostic {
    exchange::ExchangeLoweringError error;
    bool operator==(const ExchangeDiagnostic&) const = default;
  };
  struct UnknownExchange {
    bool operator==(const UnknownExchange&) const = default;
  };
  // The row layout returns this when a phase's rows or active flags are too short to hold an entry
  // for a scheduled tile.
  struct MissingExchangeRow {
    std::uint16_t tile = 0;
    bool operator==(const MissingExchangeRow&) const = default;
  };
  struct NestedRepeat {
    bool operator==(const NestedRepeat&) const = default;
  };
  struct Overflow {
    bool operator==(const Overflow&) const = default;
  };
  struct InvalidRepeat {
    bool operator==(const InvalidRepeat&) const = default;
  };
  struct MissingExecutionTiles {
    std::uint16_t scheduled = 0;
    std::uint16_t execution = 0;
    bool operator==(const MissingExecutionTiles&) const = default;
  };
  struct ExchangeCodeMemory {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t limit = 0;
    bool operator==(const ExchangeCodeMemory&) const = default;
  };
  // The row layout fills these fields by position. Three of them are plain 32-bit numbers, so
  // reordering them would still compile but mix up the values.
  struct ExchangeRowDataConflict {
    std::uint16_t tile = 0;
    low::ExchangePhaseId phase;
    std::uint32_t row_address = 0;
    std::uint32_t transfer = 0;
    exchange::ExchangeActivityKind kind = exchange::ExchangeActivityKind::Send;
    std::uint32_t data_address = 0;
    bool operator==(const ExchangeRowDataConflict&) const = default;
  };

  using Variant = std::variant<Kernel, Address, ExchangeDiagnostic, UnknownExchange, MissingExchangeRow, NestedRepeat,
                               Overflow, InvalidRepeat, MissingExecutionTiles, ExchangeCodeMemory,
                               ExchangeRowDataConflict>;

  template <support::ErrorCase<Variant> C>
  TileLoweringError(C c) : variant(std::move(c)) {}
  // These two conversions let a kernel or address error be returned as it is. An exchange error
  // has to be wrapped in ExchangeDiagnostic by the caller.
  TileLoweringError(kernel::KernelError e) : variant(Kernel{std::move(e)}) {}
  TileLoweringError(low::storage::AddressError e) : variant(Address{std::move(e)}) {}

  Variant variant;

  std::string message() const;
  bool operator==(const TileLoweringError& other) const { return variant == other.variant; }
};

void debug_write(std::string& out, const TileLoweringError& error);

}  // namespace zaz_ozazoda::tile
