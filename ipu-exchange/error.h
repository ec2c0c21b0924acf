#pragma once
// The error of the whole exchange encoder.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.h"

namespace ipu_exchange {

// The most words one transfer may carry.
inline constexpr std::uint32_t kMaxTransferWords = 4148;

struct ExchangeError : support::VariantError<ExchangeError> {
  struct ValidationBudgetExceeded {
    bool operator==(const ValidationBudgetExceeded&) const = default;
  };
  struct Tile {
    std::uint16_t tile;
    bool operator==(const Tile&) const = default;
  };
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  struct Count {
    std::uint32_t count;
    bool operator==(const Count&) const = default;
  };
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  // `reason` is one of the encoder's fixed texts.
  struct Schedule {
    std::string reason;
    bool operator==(const Schedule&) const = default;
  };
  struct PlanOffsetRange {
    std::uint32_t cycles;
    std::uint32_t maximum;
    bool operator==(const PlanOffsetRange&) const = default;
  };
  struct Address {
    std::uint32_t address;
    bool operator==(const Address&) const = default;
  };
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };

  using Variant = std::variant<ValidationBudgetExceeded, Tile, DuplicateTile, Count, ReceiverSet, Schedule,
                               PlanOffsetRange, Address, HostPacket>;
  template <support::ErrorCase<Variant> C>
  ExchangeError(C c) : variant(std::move(c)) {}
  Variant variant;

  static ExchangeError schedule(std::string_view reason) { return Schedule{std::string(reason)}; }

  std::string message() const;
  bool operator==(const ExchangeError&) const = default;
};

// Variant name and fields, e.g. `Schedule("sender payload")`, `Address(311312)`.
void debug_write(std::string& out, const ExchangeError& e);

// The reason the encoder gives when it cannot put a control pair at an even
// word offset; schedulers retry such a schedule one cycle later or with padding.
inline constexpr std::string_view kPairAlignmentReason = "SENDPICP instruction alignment";
bool is_pair_alignment(const ExchangeError& e);

}  // namespace ipu_exchange
