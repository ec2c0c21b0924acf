#pragma once
// The run driver's error: the refused option combinations of start-up, the
// refused workload shapes and configuration values, and the failures of the
// steps the run driver does itself.
#include <cstdint>
#include <string>
#include <variant>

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
};

// The failed integer conversion under "tile count exceeds u16".
struct IntegerConversionError {
  std::string message() const { return "out of range integral type conversion attempted"; }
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

  using Variant = std::variant<Refused, BenchmarkShape, MlpShape, AttentionTiles, MlpBlocks, AttentionWidth, QkvWidth,
                               TileMemoryBudget, ExchangeTableBudget, Fp8Scale, RuntimeSourceParent,
                               StressReusesPackage, Graph, Vit, Calibration, TileMappingRead, TileMappingJson, FileWrite, NotBuilt>;
  template <support::ErrorCase<Variant> C>
  RunError(C c) : variant(std::move(c)) {}
  Variant variant;

  std::string message() const;
  // The tile-count refusal wraps the failed conversion.
  const IntegerConversionError* cause() const;
  bool operator==(const RunError&) const = default;
};

}  // namespace korvel::run
