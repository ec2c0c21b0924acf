#pragma once
// The run driver's error: the refused option combinations of start-up, the
// refused workload shapes and configuration values, and the failures of the
// steps the run driver does itself.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "ipu-driver/error.h"
#include "ipu-package/error.h"

#include "support/error.h"
#include "korvel/reference_fixture/error.h"
#include "korvel/vit/error.h"
#include "support/json.h"
#include "zaz-ozazoda/graph/error.h"

namespace korvel::run {

// The start-up checks of the option combinations, in the order they run.
enum class OptionCheck : std::uint8_t {
  ReferenceRunWorkload,
  DiagnosticRunWorkload,
  DiagnosticSamples,
  ExchangeReplaySamples,
  DiagnosticRunProfile,
  ProfileWorkload,
  ExchangeDiagnosticCase,
  MlpShapeOptions,
  ReusedNumericalPackage,
  BenchmarkShapeOptions,
  AttentionShapeOptions,
  TileCount,
  AttentionHeadCount,
  AttentionBlocks,
  AttentionBatchHeads,
  MlpDimension,
  AttentionSmokeFp8Scale,
};

struct RunError : support::VariantError<RunError> {
  struct Refused {
    OptionCheck check = OptionCheck::ReferenceRunWorkload;
    bool operator==(const Refused&) const = default;
  };
  struct BenchmarkShape {
    bool operator==(const BenchmarkShape&) const = default;
  };
  struct MlpShape {
    bool operator==(const MlpShape&) const = default;
  };
  struct AttentionTiles {
    std::uint32_t minimum = 4;
    bool operator==(const AttentionTiles&) const = default;
  };
  struct MlpBlocks {
    bool operator==(const MlpBlocks&) const = default;
  };
  struct AttentionWidth {
    bool operator==(const AttentionWidth&) const = default;
  };
  struct QkvWidth {
    bool operator==(const QkvWidth&) const = default;
  };
  struct TileMemoryBudget {
    bool operator==(const TileMemoryBudget&) const = default;
  };
  struct ExchangeTableBudget {
    bool operator==(const ExchangeTableBudget&) const = default;
  };
  struct Fp8Scale {
    bool operator==(const Fp8Scale&) const = default;
  };
  struct RuntimeSourceParent {
    bool operator==(const RuntimeSourceParent&) const = default;
  };
  struct StressReusesPackage {
    bool operator==(const StressReusesPackage&) const = default;
  };
  // The wide stress pattern's cases, 0..`matrix` - 1, do not hold the ones
  // `--exchange-wide-first-case` and `--exchange-cases` select.
  struct WideCases {
    std::uint32_t first_case = 0;
    std::uint32_t cases = 0;
    std::uint32_t matrix = 16;
    bool operator==(const WideCases&) const = default;
  };
  // The graph builder refused a workload's graph; shown with its own message.
  struct Graph {
    zaz_ozazoda::graph::GraphError source;
    bool operator==(const Graph&) const = default;
  };
  // The vision encoder refused its options or its graph; its own message.
  struct Vit {
    vit::VitError source;
    bool operator==(const Vit&) const = default;
  };
  // The calibration file was refused; its own message.
  struct Calibration {
    reference_fixture::FixtureError source;
    bool operator==(const Calibration&) const = default;
  };
  // The tile mapping file could not be read, or is not a list of u16.
  struct TileMappingRead {
    support::OsError source;
    bool operator==(const TileMappingRead& o) const {
      return source.operation == o.source.operation && source.code == o.source.code;
    }
  };
  struct TileMappingJson {
    support::json::Error source;
    bool operator==(const TileMappingJson&) const = default;
  };
  // A capture or benchmark file could not be written; the system's error alone.
  struct FileWrite {
    support::OsError source;
    bool operator==(const FileWrite& o) const {
      return source.operation == o.source.operation && source.code == o.source.code;
    }
  };
  // A step whose function this build does not have yet.
  struct NotBuilt {
    std::string step;
    bool operator==(const NotBuilt&) const = default;
  };
  // A tile number or count that does not fit the narrower integer.
  struct IntegerConversion {
    bool operator==(const IntegerConversion&) const = default;
  };
  // A system call failed; the system's error alone.
  struct Os {
    support::OsError source;
    bool operator==(const Os& o) const {
      return source.operation == o.source.operation && source.code == o.source.code;
    }
  };
  // The package format's and the device driver's errors, with their own messages.
  struct Package {
    ipu_package::PackageError source;
    bool operator==(const Package&) const = default;
  };
  struct Driver {
    ipu_driver::DriverError source;
    bool operator==(const Driver&) const = default;
  };
  // A lower failure under a context message ("create {}", "read {}", ...).
  struct Context {
    std::string text;
    std::shared_ptr<const RunError> source;
    bool operator==(const Context& o) const;
  };
  // A step that needs the package compiled in this run; the text says which.
  struct NeedsFreshPackage {
    std::string text;
    bool operator==(const NeedsFreshPackage&) const = default;
  };
  struct NoRunCall {
    bool operator==(const NoRunCall&) const = default;
  };
  struct InferenceCalls {
    std::uint32_t requested = 1;
    std::uint32_t built = 0;
    bool operator==(const InferenceCalls&) const = default;
  };
  // The completion wait's time-out, with the state summary.
  struct SupervisorsIncomplete {
    std::string summary;
    bool operator==(const SupervisorsIncomplete&) const = default;
  };
  // Worker contexts still active after every supervisor completed: (tile, context, state).
  struct WorkersActive {
    std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> workers;
    bool operator==(const WorkersActive&) const = default;
  };

  using Variant = std::variant<Refused, BenchmarkShape, MlpShape, AttentionTiles, MlpBlocks, AttentionWidth, QkvWidth,
                               TileMemoryBudget, ExchangeTableBudget, Fp8Scale, RuntimeSourceParent,
                               StressReusesPackage, WideCases, Graph, Vit, Calibration, TileMappingRead, TileMappingJson, FileWrite, NotBuilt,
                               IntegerConversion, Os, Package, Driver, Context, NeedsFreshPackage, NoRunCall, InferenceCalls,
                               SupervisorsIncomplete, WorkersActive>;
  template <support::ErrorCase<Variant> C>
  RunError(C c) : variant(std::move(c)) {}
  Variant variant;

  // `source` under the context message `text`.
  static RunError context(std::string text, RunError source);

  std::string message() const;
  // The tile-count refusal wraps the failed conversion; a context wraps its source.
  const RunError* cause() const;
  bool operator==(const RunError&) const = default;
};

}  // namespace korvel::run
