/*
 * Joins the failures of topology, instruction, exchange and storage code with scheduling's own in
 * one variant, so callers handle a single error type. A failure enters through an implicit
 * constructor, either as a case or as the bare wrapped error. It is read back by case, which is
 * how the message and the pair-alignment test work.
 */
#pragma once
// The one error of exchange scheduling. The four wrapping cases show the
// wrapped error's own message and nothing else.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ipu-exchange/error.h"
#include "ipu-target/ipu21/instruction.h"
#include "ipu-target/ipu21/topology.h"
#include "support/error.h"
#include "zaz-ozazoda/storage/storage_error.h"

namespace zaz_ozazoda::exchange {

struct ExchangeLoweringError : support::VariantError<ExchangeLoweringError> {
  // Inside this struct the short names mean the cases, so the wrapped types are written with their
  // namespaces.
  struct Topology {
    ipu_target::TopologyError error;
    bool operator==(const Topology&) const = default;
  };
  struct Instruction {
    ipu_target::InstructionError error;
    bool operator==(const Instruction&) const = default;
  };
  struct Exchange {
    ipu_exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };
  struct Storage {
    zaz_ozazoda::storage::StorageError error;
    bool operator==(const Storage&) const = default;
  };
  // Carries no shard, so two of these are always equal and the message cannot say which shard it
  // was.
  struct UnplacedShard {
    bool operator==(const UnplacedShard&) const = default;
  };
  struct InvalidDestination {
    bool operator==(const InvalidDestination&) const = default;
  };
  struct UnalignedPayload {
    bool operator==(const UnalignedPayload&) const = default;
  };
  struct SizeMismatch {
    bool operator==(const SizeMismatch&) const = default;
  };
  struct Overflow {
    bool operator==(const Overflow&) const = default;
  };
  // `reason` is a static text.
  struct IncompatibleRepeatRows {
    std::string_view reason;
    bool operator==(const IncompatibleRepeatRows&) const = default;
  };
  struct DiagnosticTile {
    // A case built without a tile reads as tile 0, not as unset, so whoever reports it must fill
    // this in.
    std::uint16_t tile = 0;
    bool operator==(const DiagnosticTile&) const = default;
  };
  struct InvalidSnapshot {
    // Owned, unlike the view in `IncompatibleRepeatRows`, so this text may be put together at run
    // time.
    std::string reason;
    bool operator==(const InvalidSnapshot&) const = default;
  };
  struct Invariant {
    std::string reason;
    bool operator==(const Invariant&) const = default;
  };

  using Variant = std::variant<Topology, Instruction, Exchange, Storage, UnplacedShard, InvalidDestination,
                               UnalignedPayload, SizeMismatch, Overflow, IncompatibleRepeatRows, DiagnosticTile,
                               InvalidSnapshot, Invariant>;

  template <support::ErrorCase<Variant> C>
  ExchangeLoweringError(C c) : variant(std::move(c)) {}
  // These four are not explicit, so a function returning `std::expected` with this error can pass
  // on a wrapped error without naming its case.
  ExchangeLoweringError(ipu_target::TopologyError e) : variant(Topology{e}) {}
  ExchangeLoweringError(ipu_target::InstructionError e) : variant(Instruction{e}) {}
  ExchangeLoweringError(ipu_exchange::ExchangeError e) : variant(Exchange{std::move(e)}) {}
  ExchangeLoweringError(zaz_ozazoda::storage::StorageError e) : variant(Storage{e}) {}

  Variant variant;

  std::string message() const;
  // Equal means the same case with equal fields: `DiagnosticTile{3}` differs from
  // `DiagnosticTile{4}`, and reasons compare by their text.
  bool operator==(const ExchangeLoweringError& other) const { return variant == other.variant; }
};

void debug_write(std::string& out, const ExchangeLoweringError& error);

// Whether the encoder refused a schedule only because a control pair did not
// land at an even row offset; such a schedule is worth one retry with
// incremental validation.
bool is_pair_alignment(const ExchangeLoweringError& error);

}  // namespace zaz_ozazoda::exchange
