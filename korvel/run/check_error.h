#pragma once
// The failures of the checked runs themselves: a package that lacks what the
// comparison needs, the benchmarks' cycle counters and the attention smoke
// run's shard layouts and check.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "support/error.h"

namespace korvel::run {

struct CheckError : support::VariantError<CheckError> {
  struct NoOutputStorage {
    bool operator==(const NoOutputStorage&) const = default;
  };
  struct NoReferenceOutput {
    bool operator==(const NoReferenceOutput&) const = default;
  };
  struct GemmNoOutputStorage {
    bool operator==(const GemmNoOutputStorage&) const = default;
  };
  // A GEMM smoke operand or output too small for the closed-form patterns.
  struct GemmShape {
    std::string name;
    bool operator==(const GemmShape&) const = default;
  };

  struct BenchmarkClock {
    bool operator==(const BenchmarkClock&) const = default;
  };
  struct BenchmarkNoOutputStorage {
    bool operator==(const BenchmarkNoOutputStorage&) const = default;
  };
  struct AttentionNoOutputStorage {
    bool operator==(const AttentionNoOutputStorage&) const = default;
  };
  struct ProfileSamples {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint16_t tiles = 0;
    bool operator==(const ProfileSamples&) const = default;
  };
  struct ZeroCycleInterval {
    bool operator==(const ZeroCycleInterval&) const = default;
  };
  struct ProfileSliceNotU32 {
    std::string binding;
    bool operator==(const ProfileSliceNotU32&) const = default;
  };
  struct ProfileOffsetOverflow {
    bool operator==(const ProfileOffsetOverflow&) const = default;
  };
  struct ProfileBeyondOutput {
    std::string binding;
    bool operator==(const ProfileBeyondOutput&) const = default;
  };
  // Wraps the failed integer conversion.
  struct BindingTileCount {
    bool operator==(const BindingTileCount&) const = default;
  };
  // A count or index that does not fit the narrower integer.
  struct IntegerConversion {
    bool operator==(const IntegerConversion&) const = default;
  };
  struct AttentionBinding {
    std::string binding;
    bool operator==(const AttentionBinding&) const = default;
  };
  struct NoPopulatedQuery {
    bool operator==(const NoPopulatedQuery&) const = default;
  };
  struct NoSlices {
    bool operator==(const NoSlices&) const = default;
  };
  struct NonF16Slice {
    std::string binding;
    bool operator==(const NonF16Slice&) const = default;
  };
  // An element of the attention smoke run outside its binding's slice or image
  // (a reused package of another shape).
  struct AttentionBeyondImage {
    std::string binding;
    bool operator==(const AttentionBeyondImage&) const = default;
  };
  struct AttentionOutputShards {
    bool operator==(const AttentionOutputShards&) const = default;
  };
  // (batch, query row, column, expected, device)
  using AttentionMismatch = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, float, float>;
  struct AttentionNumerical {
    std::uint64_t checks = 0;
    float max_error = 0;
    double rms_error = 0;
    std::optional<AttentionMismatch> first_mismatch;
    bool operator==(const AttentionNumerical&) const = default;
  };

  using Variant = std::variant<NoOutputStorage, NoReferenceOutput, GemmNoOutputStorage, GemmShape, BenchmarkClock,
                               BenchmarkNoOutputStorage, AttentionNoOutputStorage, ProfileSamples, ZeroCycleInterval,
                               ProfileSliceNotU32, ProfileOffsetOverflow, ProfileBeyondOutput, BindingTileCount,
                               IntegerConversion, AttentionBinding, NoPopulatedQuery, NoSlices, NonF16Slice,
                               AttentionBeyondImage, AttentionOutputShards, AttentionNumerical>;
  template <support::ErrorCase<Variant> C>
  CheckError(C c) : variant(std::move(c)) {}
  Variant variant;

  std::string message() const;
  // The tile-count failure wraps the integer conversion.
  const CheckError* cause() const;
  bool operator==(const CheckError&) const = default;
};

// A failure of any component as the error of a checked run.
template <support::HasMessage E>
std::unexpected<support::ErrorChain> chain_failure(const E& e) {
  return std::unexpected(support::ErrorChain::from(e));
}

}  // namespace korvel::run
