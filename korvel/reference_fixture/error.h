/*
 * Defines one error type that holds exactly one of many small case structs, each carrying just the
 * data its message needs. Functions return a case directly and it converts to the common type; a
 * caller may then wrap that in a context naming the tensor concerned. Cases are comparable by
 * value, including through nested contexts.
 */
#pragma once
// The reference fixtures' and the calibration's error. A failure inside one
// tensor or case keeps the tensor it was about as an outer context line.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "zaz-ozazoda/graph/ids.h"

namespace korvel::reference_fixture {

struct FixtureError : support::VariantError<FixtureError> {
  // A file could not be read or sized; the system's error alone.
  struct Io {
    support::OsError source;
    // Two system errors are equal when the operation and the code match; nothing else in the
    // source is compared.
    bool operator==(const Io& o) const { return source.operation == o.source.operation && source.code == o.source.code; }
  };
  // The JSON reader's own complaint.
  struct Json {
    support::json::Error source;
    bool operator==(const Json&) const = default;
  };
  // "cases" is absent or not an array. An empty array is reported as a CaseCount of 0 instead,
  // when inferences were requested.
  struct NoCases {
    bool operator==(const NoCases&) const = default;
  };
  struct CaseCount {
    // The number found in the manifest, not the number requested.
    std::size_t cases = 0;
    bool operator==(const CaseCount&) const = default;
  };
  struct Shape {
    // `found` is the manifest's shape and `expected` the one the caller passed.
    std::vector<std::uint32_t> found;
    std::vector<std::uint32_t> expected;
    bool operator==(const Shape&) const = default;
  };
  // The tensor object's "file" is absent or not a string.
  struct NoFile {
    bool operator==(const NoFile&) const = default;
  };
  struct SizeOverflow {
    bool operator==(const SizeOverflow&) const = default;
  };
  struct WrongLength {
    std::string path;
    bool operator==(const WrongLength&) const = default;
  };
  struct Nonfinite {
    std::string path;
    bool operator==(const Nonfinite&) const = default;
  };
  // Raised for a graph with no outputs as well as for one with several.
  struct OneOutput {
    bool operator==(const OneOutput&) const = default;
  };
  struct MissingOutput {
    bool operator==(const MissingOutput&) const = default;
  };
  struct NoOutputMetadata {
    bool operator==(const NoOutputMetadata&) const = default;
  };
  struct CasesFailed {
    std::vector<std::size_t> cases;
    bool operator==(const CasesFailed&) const = default;
  };
  struct CalibrationFlags {
    bool operator==(const CalibrationFlags&) const = default;
  };
  struct NotNearest {
    bool operator==(const NotNearest&) const = default;
  };
  struct UnnamedParameter {
    bool operator==(const UnnamedParameter&) const = default;
  };
  struct MissingScale {
    // The part of the parameter name between "vit." and ".weight".
    std::string key;
    bool operator==(const MissingScale&) const = default;
  };
  // Also covers an activation scale that is absent or not an integer.
  struct DifferentScales {
    std::string key;
    bool operator==(const DifferentScales&) const = default;
  };
  struct ScaleRange {
    std::string key;
    bool operator==(const ScaleRange&) const = default;
  };
  struct UncalibratedGemm {
    zaz_ozazoda::graph::OperationId operation;
    bool operator==(const UncalibratedGemm&) const = default;
  };
  struct MixedScales {
    bool operator==(const MixedScales&) const = default;
  };
  // `text` over the error it explains, e.g. "fixture tensor vit.position".
  struct Context {
    std::string text;
    // A pointer is needed because FixtureError is still incomplete here and cannot contain itself
    // by value. Copies of a context share this object, which is const so that no copy can change
    // another.
    std::shared_ptr<const FixtureError> inner;
    // Written by hand, since a defaulted comparison would compare the addresses in `inner`.
    bool operator==(const Context& o) const;
  };

  using Variant = std::variant<Io, Json, NoCases, CaseCount, Shape, NoFile, SizeOverflow, WrongLength, Nonfinite,
                               OneOutput, MissingOutput, NoOutputMetadata, CasesFailed, CalibrationFlags, NotNearest,
                               UnnamedParameter, MissingScale, DifferentScales, ScaleRange, UncalibratedGemm,
                               MixedScales, Context>;
  // Left implicit so that a function returning FixtureError can return a case struct as it is.
  template <support::ErrorCase<Variant> C>
  FixtureError(C c) : variant(std::move(c)) {}
  Variant variant;

  // `inner` under the context line `text`.
  static FixtureError context(std::string text, FixtureError inner);

  std::string message() const;
  const FixtureError* cause() const;
  bool operator==(const FixtureError&) const = default;
};

}  // namespace korvel::reference_fixture
