/*
 * Collects the failures of building, running and replaying exchange stress packages in one
 * variant, so that a caller can return them through std::expected and still test which case it
 * got. Option and memory cases are plain structs with just the numbers a message needs, while
 * failures of lower layers are kept whole inside a wrapping case. Implicit constructors accept
 * both kinds, and context() puts a message around an error that already exists, forming a chain
 * that cause() follows one step at a time.
 */
#pragma once
// The error of the exchange-stress builders, the watched stress run, the
// exchange-row readers and the phase replay.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "ipu-driver/error.h"
#include "ipu-exchange/error.h"
#include "ipu-target/ipu21/instruction.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/run/run_error.h"
#include "support/error.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/package/build_error.h"

namespace korvel::exchange_stress {

struct StressError : support::VariantError<StressError> {
  // The option checks of the random, overlap and loopback builder, in order.
  struct ActiveTiles {
    // The topology's tile count, which is the upper bound. Fewer than two active tiles raises the
    // same case, since the group a case draws its tiles from needs at least two members.
    std::uint32_t maximum = 0;
    bool operator==(const ActiveTiles&) const = default;
  };
  // Raised for exactly two active tiles with the overlap pattern, which needs three: one tile
  // sends into the middle one while that one sends to the third.
  struct OverlapTiles {
    bool operator==(const OverlapTiles&) const = default;
  };
  // Without a case there would be no row and no check in the programs, so the run would test
  // nothing.
  struct ZeroCases {
    bool operator==(const ZeroCases&) const = default;
  };
  struct MaxWords {
    // The largest word count of one transfer. The accepted range is 1 to this value, so zero
    // raises the same case.
    std::uint32_t maximum = 0;
    bool operator==(const MaxWords&) const = default;
  };
  // The number of transfers in a case is drawn from 1 up to the option, so zero leaves no value to
  // draw.
  struct ZeroTransfers {
    bool operator==(const ZeroTransfers&) const = default;
  };
  // The delay after each case is drawn from 1 up to the option, so zero would be an empty range
  // here too.
  struct ZeroComputeDelay {
    bool operator==(const ZeroComputeDelay&) const = default;
  };
  // Tile memory of the generated data.
  struct AllocationOverflow {
    bool operator==(const AllocationOverflow&) const = default;
  };
  // The new end fits in 32 bits but lies past the region's limit on this tile; AllocationOverflow
  // is for a sum that itself wraps. Cursors only move up over all cases, so many cases or large
  // transfers bring this on.
  struct DataExhausted {
    std::uint16_t tile = 0;
    bool operator==(const DataExhausted&) const = default;
  };
  // The longest row has 0x40000000 words or more, so its size in bytes, four times that, would not
  // fit in 32 bits.
  struct RowSizeOverflow {
    bool operator==(const RowSizeOverflow&) const = default;
  };
  // The row's size in bytes is valid here, but adding it to the start address passes 32 bits.
  struct RowAddressOverflow {
    bool operator==(const RowAddressOverflow&) const = default;
  };
  struct RowRegion {
    // The number of cases asked for, not the index of the one that failed: the rows of all cases
    // lie one after another in one region, so the total decides whether they fit.
    std::uint32_t cases = 0;
    bool operator==(const RowRegion&) const = default;
  };
  // A count does not fit the narrower type it is stored in: the topology's tile count in 16 bits,
  // or the longest row's word count in 32.
  struct IntegerConversion {
    bool operator==(const IntegerConversion&) const = default;
  };
  // The read-back of expected spans.
  struct OutputTruncated {
    bool operator==(const OutputTruncated&) const = default;
  };
  // (word index, expected, actual) of the first differences.
  struct Corrupted {
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> differences;
    bool operator==(const Corrupted&) const = default;
  };
  struct WatchdogPanicked {
    bool operator==(const WatchdogPanicked&) const = default;
  };
  struct WatchdogStart {
    std::string reason;
    bool operator==(const WatchdogStart&) const = default;
  };
  // The static readers.
  struct DiagnosticCase {
    // The trailing underscore is needed because case is a C++ keyword.
    std::uint32_t case_ = 0;
    bool operator==(const DiagnosticCase&) const = default;
  };
  struct MissingTile {
    bool operator==(const MissingTile&) const = default;
  };
  struct NoExactSegment {
    bool operator==(const NoExactSegment&) const = default;
  };
  // The option checks of the paired 64-bit (wide) builder, in order, and its
  // per-case limits.
  struct WideTiles {
    bool operator==(const WideTiles&) const = default;
  };
  struct WideCases {
    bool operator==(const WideCases&) const = default;
  };
  struct WideReceiverMask {
    bool operator==(const WideReceiverMask&) const = default;
  };
  struct WidePairTiles {
    bool operator==(const WidePairTiles&) const = default;
  };
  struct WidePayload {
    bool operator==(const WidePayload&) const = default;
  };
  struct WideElement {
    bool operator==(const WideElement&) const = default;
  };
  struct WideRowRegion {
    bool operator==(const WideRowRegion&) const = default;
  };
  // A hand-assembled supervisor word that cannot be encoded.
  struct Instruction {
    ipu_target::InstructionError source;
    bool operator==(const Instruction&) const = default;
  };
  // The phase replay.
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
  struct InconsistentMetadata {
    std::uint64_t phase = 0;
    bool operator==(const InconsistentMetadata&) const = default;
  };
  struct Relocated {
    std::uint64_t phase = 0;
    bool operator==(const Relocated&) const = default;
  };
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
  struct ReplayCorrupted {
    std::uint64_t phase = 0;
    std::uint16_t tile = 0;
    // Equality compares this text, so two errors are equal only if their records were formatted
    // alike.
    std::string records;
    bool operator==(const ReplayCorrupted&) const = default;
  };
  struct NoReadback {
    bool operator==(const NoReadback&) const = default;
  };
  // Lower errors, shown with their own messages.
  struct Lowering {
    // No constructor below converts this error, unlike that of Exchange or Driver, so a caller has
    // to name the case and write Lowering{...}. The same holds for PackageFormat and Run.
    zaz_ozazoda::exchange::ExchangeLoweringError source;
    bool operator==(const Lowering&) const = default;
  };
  struct Topology {
    ipu_target::ipu21::fabric::TopologyError source;
    bool operator==(const Topology&) const = default;
  };
  struct Exchange {
    ipu_exchange::ExchangeError source;
    bool operator==(const Exchange&) const = default;
  };
  struct Package {
    zaz_ozazoda::package::PackageBuildError source;
    bool operator==(const Package&) const = default;
  };
  struct PackageFormat {
    ipu_package::PackageError source;
    bool operator==(const PackageFormat&) const = default;
  };
  struct Driver {
    ipu_driver::DriverError source;
    bool operator==(const Driver&) const = default;
  };
  // The completion check's failure.
  struct Run {
    run::RunError source;
    bool operator==(const Run&) const = default;
  };
  // A lower failure under a context message.
  struct Context {
    std::string text;
    // Held by pointer because StressError is still incomplete here and would otherwise contain
    // itself. Copies of a context share one source, which is const so that no holder changes it
    // for the others.
    std::shared_ptr<const StressError> source;
    // Not defaulted, because a defaulted comparison would compare the two pointers, and contexts
    // built separately from equal errors would then differ.
    bool operator==(const Context& o) const;
  };

  using Variant = std::variant<ActiveTiles, OverlapTiles, ZeroCases, MaxWords, ZeroTransfers, ZeroComputeDelay,
                               AllocationOverflow, DataExhausted, RowSizeOverflow, RowAddressOverflow, RowRegion,
                               IntegerConversion, OutputTruncated, Corrupted, WatchdogPanicked, WatchdogStart,
                               DiagnosticCase, MissingTile, NoExactSegment, WideTiles, WideCases,
                               WideReceiverMask, WidePairTiles, WidePayload, WideElement, WideRowRegion,
                               Instruction, PhaseOutOfRange, FirstTransferBeyondPhase, TransferLimitZero,
                               InconsistentMetadata, Relocated, UnalignedAddress, MultipleSenders,
                               ActivityOffsetOverflow, ActivityAddressOverflow, NoSender, NoReceivers,
                               InconsistentWordCounts, UntrackedRead, ReceiveBeforeSend, WrongStop, UntouchedTile,
                               ReplayCorrupted, NoReadback, Lowering, Topology, Exchange, Package, PackageFormat,
                               Driver, Run, Context>;
  // Implicit on purpose of use: std::unexpected(StressError::ZeroCases{}) converts to an expected
  // whose error type is StressError.
  template <support::ErrorCase<Variant> C>
  StressError(C c) : variant(std::move(c)) {}
  // The lower error types are not alternatives of Variant, only fields of wrapping cases, so each
  // of these constructors picks the case for its type.
  StressError(ipu_exchange::ExchangeError e) : variant(Exchange{std::move(e)}) {}
  StressError(ipu_target::ipu21::fabric::TopologyError e) : variant(Topology{std::move(e)}) {}
  StressError(zaz_ozazoda::package::PackageBuildError e) : variant(Package{std::move(e)}) {}
  StressError(ipu_driver::DriverError e) : variant(Driver{std::move(e)}) {}
  StressError(ipu_target::InstructionError e) : variant(Instruction{std::move(e)}) {}
  // Holds exactly one case. A new struct above can be stored here only once it is also listed in
  // Variant.
  Variant variant;

  // Takes the source by value, so a caller can move the lower error in. The result is itself a
  // StressError and can be wrapped again.
  static StressError context(std::string text, StressError source);

  std::string message() const;
  // A context's source; null otherwise.
  const StressError* cause() const;
  // Errors of different cases are unequal; for two contexts this reaches the operator that Context
  // declares for itself.
  bool operator==(const StressError&) const = default;
};

}  // namespace korvel::exchange_stress
