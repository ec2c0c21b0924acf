/*
 * Describes the ways a replay can fail as small structs gathered in one variant. A case converts
 * implicitly to the error type, so code can return the bare struct. Most cases carry the numbers
 * that locate the failure, such as phase, transfer or tile, and leave the wording to message().
 * Errors from lower layers are stored whole, and only a failed read links to a further replay
 * error through a pointer.
 */
#pragma once
// The phase replay's error: building a replay package from one exchange
// phase, checking its words at the readback trap and running it.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "ipu-driver/error.h"
#include "ipu-target/ipu21/topology.h"
#include "support/error.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/package/build_error.h"

namespace korvel::exchange_stress {

// Passes itself to its base, which supplies the visit and get helpers that message() and cause()
// call without declaring them here. A new case has to be added as a struct, in the variant's list
// and in message().
struct ReplayError : support::VariantError<ReplayError> {
  struct PhaseOutOfRange {
    std::uint64_t phase = 0;
    bool operator==(const PhaseOutOfRange&) const = default;
  };
  struct FirstTransferBeyondPhase {
    bool operator==(const FirstTransferBeyondPhase&) const = default;
  };
  struct TransferLimitZero {
    bool operator==(const TransferLimitZero&) const = default;
  };
  struct IntegerConversion {
    bool operator==(const IntegerConversion&) const = default;
  };
  struct InconsistentMetadata {
    std::uint64_t phase = 0;
    bool operator==(const InconsistentMetadata&) const = default;
  };
  struct Relocated {
    std::uint64_t phase = 0;
    bool operator==(const Relocated&) const = default;
  };
  // The address is kept next to the transfer number because a transfer number alone does not tell
  // which of its addresses broke the word alignment.
  struct UnalignedAddress {
    std::uint64_t phase = 0;
    std::uint32_t transfer = 0;
    std::uint32_t address = 0;
    bool operator==(const UnalignedAddress&) const = default;
  };
  struct MultipleSenders {
    std::uint64_t phase = 0;
    std::uint32_t transfer = 0;
    bool operator==(const MultipleSenders&) const = default;
  };
  struct ActivityOffsetOverflow {
    bool operator==(const ActivityOffsetOverflow&) const = default;
  };
  struct ActivityAddressOverflow {
    bool operator==(const ActivityAddressOverflow&) const = default;
  };
  struct NoSender {
    std::uint64_t phase = 0;
    std::uint32_t transfer = 0;
    bool operator==(const NoSender&) const = default;
  };
  struct NoReceivers {
    std::uint64_t phase = 0;
    std::uint32_t transfer = 0;
    bool operator==(const NoReceivers&) const = default;
  };
  struct InconsistentWordCounts {
    std::uint64_t phase = 0;
    std::uint32_t transfer = 0;
    bool operator==(const InconsistentWordCounts&) const = default;
  };
  // Tile and address name the word that was read without being tracked, not the place the transfer
  // writes to.
  struct UntrackedRead {
    std::uint64_t phase = 0;
    std::uint32_t transfer = 0;
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    bool operator==(const UntrackedRead&) const = default;
  };
  struct ReceiveBeforeSend {
    std::uint64_t phase = 0;
    std::uint32_t transfer = 0;
    bool operator==(const ReceiveBeforeSend&) const = default;
  };
  // The tile stopped with another exception than the readback trap's.
  struct WrongStop {
    std::uint64_t phase = 0;
    std::uint32_t tile = 0;  // the image's tile number
    // Kept as text, so the message prints it without a lookup; the status next to it keeps the raw
    // number.
    std::string exception;
    std::uint32_t status = 0;
    bool operator==(const WrongStop&) const = default;
  };
  struct UntouchedTile {
    std::uint64_t phase = 0;
    std::uint16_t tile = 0;
    bool operator==(const UntouchedTile&) const = default;
  };
  // The mismatch records are kept as their debug text.
  struct Corrupted {
    std::uint64_t phase = 0;
    std::uint16_t tile = 0;
    std::string records;
    bool operator==(const Corrupted&) const = default;
  };
  // A sampled read failed; the driver's error is the cause.
  struct ReadFailed {
    std::uint64_t phase = 0;
    // Both tile numbers are kept so that the message can relate the logical tile of the phase to
    // the physical tile that was read.
    std::uint16_t logical = 0;
    std::uint16_t physical = 0;
    // The number of sampled addresses in the failed read, not an address.
    std::uint64_t addresses = 0;
    // ReplayError is still incomplete at this point, so it cannot be held by value. Copies of the
    // error share the one constant cause, and null means that there is none.
    std::shared_ptr<const ReplayError> source;
    // Defined in the source file because it dereferences the cause, which needs the complete
    // ReplayError.
    bool operator==(const ReadFailed& o) const;
  };
  struct NoReadback {
    bool operator==(const NoReadback&) const = default;
  };
  // Lower errors, each shown with its own message.
  struct Lowering {
    // Held by value, so the lower error stays available with its type and fields, not only as
    // text.
    zaz_ozazoda::exchange::ExchangeLoweringError source;
    bool operator==(const Lowering&) const = default;
  };
  struct Package {
    zaz_ozazoda::package::PackageBuildError source;
    bool operator==(const Package&) const = default;
  };
  struct Topology {
    ipu_target::TopologyError source;
    bool operator==(const Topology&) const = default;
  };
  struct Driver {
    ipu_driver::DriverError source;
    bool operator==(const Driver&) const = default;
  };

  using Variant = std::variant<PhaseOutOfRange, FirstTransferBeyondPhase, TransferLimitZero, IntegerConversion,
                               InconsistentMetadata, Relocated, UnalignedAddress, MultipleSenders,
                               ActivityOffsetOverflow, ActivityAddressOverflow, NoSender, NoReceivers,
                               InconsistentWordCounts, UntrackedRead, ReceiveBeforeSend, WrongStop, UntouchedTile,
                               Corrupted, ReadFailed, NoReadback, Lowering, Package, Topology, Driver>;
  // Left implicit so that a case converts by itself in a return statement; the constraint limits
  // it to types accepted as error cases of this variant. Declaring it also removes the implicit
  // default constructor, so an error cannot be made without choosing a case.
  template <support::ErrorCase<Variant> C>
  ReplayError(C c) : variant(std::move(c)) {}
  // Each alternative is a distinct type and is listed once, which lookup by type, as in cause(),
  // depends on.
  Variant variant;

  std::string message() const;
  // A failed read wraps the driver's error.
  const ReplayError* cause() const;
  // Errors with different cases are unequal; with the same case the structs' own comparison
  // decides, which for a failed read follows the cause.
  bool operator==(const ReplayError&) const = default;
};

}  // namespace korvel::exchange_stress
