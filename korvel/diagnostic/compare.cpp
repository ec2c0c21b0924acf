#include "korvel/diagnostic/compare.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "korvel/diagnostic/cosine.h"

namespace korvel::diagnostic {

namespace {

constexpr std::size_t kRecordedFailures = 16;

// A NaN error is no smaller than any other: once met, the maximum stays NaN,
// so a comparison that failed on NaN never reports a zero error.
float running_max(float largest, float candidate) {
  if (std::isnan(largest) || std::isnan(candidate)) return std::numeric_limits<float>::quiet_NaN();
  return candidate > largest ? candidate : largest;
}

// One shard's part of a comparison.
struct ShardComparison {
  std::uint64_t failed = 0;
  std::uint64_t compared = 0;
  float largest = 0;
  std::vector<DiagnosticError::Mismatch> first;  // its first failures, up to kRecordedFailures
  // The stored values by logical index, for the cosine check only.
  std::vector<std::pair<std::uint64_t, float>> device;
};

// Every stored copy of `description`'s elements against `reference`: the
// counts, the largest error and the first failures, with the stored values
// by logical index for the cosine check (when `elementwise` is none).
struct Compared {
  DiagnosticError::ComparisonFailed failures;
  std::vector<float> device;
};

std::expected<Compared, DiagnosticError> compare_stored(const ipu_package::Application& application,
                                                        const DiagnosticTensor& description,
                                                        std::span<const std::uint8_t> output,
                                                        ElementValues reference, const Elementwise* elementwise) {
  const auto binding = application.output_binding("output.0");
  if (!binding) return std::unexpected(DiagnosticError::Package{binding.error()});
  const std::uint64_t n = description.shape.elements();
  if (reference.size() != n) return std::unexpected(DiagnosticError::OutputReferenceLength{});

  // Shards are compared side by side; copies of one element on several
  // tiles all mark it seen, whichever marks first.
  ElementMarks seen(n);
  auto compare = [&](ShardComparison& shard, std::uint64_t index, std::uint64_t p,
                     std::uint32_t width) -> std::expected<void, DiagnosticError> {
    if (p + width > output.size()) return std::unexpected(DiagnosticError::BeyondHostOutput{});
    // A shard may claim an element outside the logical shape; that is the
    // description's fault, not something to index with.
    if (index >= n) return std::unexpected(DiagnosticError::OutputReferenceLength{});
    auto d = decode_value(output.subspan(p, width), description.precision);
    if (!d) return std::unexpected(std::move(d.error()));
    const float r = reference[index];
    ++shard.compared;
    const float e = std::fabs(*d - r);
    shard.largest = running_max(shard.largest, e);
    seen.mark(index);
    if (elementwise == nullptr) shard.device.emplace_back(index, *d);
    bool failed = !std::isfinite(*d) || !std::isfinite(r);
    if (!failed && elementwise != nullptr) failed = e > std::fabs(r) * elementwise->rtol + elementwise->atol;
    if (failed) {
      ++shard.failed;
      if (shard.first.size() < kRecordedFailures) shard.first.push_back({index, r, *d, e});
    }
    return {};
  };
  auto shards = visit_binding_shards<ShardComparison>(*binding->binding, binding->offset, description, compare);
  if (!shards) return std::unexpected(std::move(shards.error()));

  // Merged in shard order: the counts and the largest error do not depend on
  // the order, the first failures and (where copies differ) the last stored
  // value of an element are those of the visit in order.
  Compared compared;
  DiagnosticError::ComparisonFailed& failures = compared.failures;
  compared.device.assign(elementwise == nullptr ? n : 0, 0.0f);
  for (const ShardComparison& shard : *shards) {
    failures.failed += shard.failed;
    failures.compared += shard.compared;
    failures.largest = running_max(failures.largest, shard.largest);
    for (const auto& mismatch : shard.first) {
      if (failures.first.size() < kRecordedFailures) failures.first.push_back(mismatch);
    }
    for (const auto& [index, value] : shard.device) compared.device[index] = value;
  }

  if (const auto missing = seen.first_unmarked())
    return std::unexpected(DiagnosticError::OutputMissingElement{*missing});
  if (failures.failed > 0) return std::unexpected(std::move(failures));
  return compared;
}

}  // namespace

std::expected<float, DiagnosticError> verify_logical_output(const ipu_package::Application& application,
                                                            const DiagnosticTensor& description,
                                                            std::span<const std::uint8_t> output,
                                                            std::span<const float> reference,
                                                            const OutputCheck& check) {
  const Elementwise* elementwise = std::get_if<Elementwise>(&check);
  auto compared = compare_stored(application, description, output, reference, elementwise);
  if (!compared) return std::unexpected(std::move(compared.error()));
  if (elementwise != nullptr) return compared->failures.largest;

  const double minimum = std::get<Cosine>(check).minimum;
  auto least = minimum_cosine_similarity(description.shape, compared->device, reference);
  if (!least) return std::unexpected(std::move(least.error()));
  const std::string record = cosine_similarity_record(*least);
  std::fputs(record.c_str(), stdout);
  if (auto above = require_cosine_above(*least, minimum); !above) return std::unexpected(std::move(above.error()));
  return compared->failures.largest;
}

std::expected<float, DiagnosticError> verify_constant_output(const ipu_package::Application& application,
                                                             const DiagnosticTensor& description,
                                                             std::span<const std::uint8_t> output, float expected,
                                                             Elementwise tolerance) {
  auto compared = compare_stored(application, description, output,
                                 ElementValues::constant(expected, description.shape.elements()), &tolerance);
  if (!compared) return std::unexpected(std::move(compared.error()));
  return compared->failures.largest;
}

std::expected<void, DiagnosticError> verify_same_output(const ipu_package::OutputBindingRef& output_binding,
                                                        const DiagnosticTensor& description,
                                                        std::span<const std::uint8_t> first,
                                                        std::span<const std::uint8_t> current,
                                                        std::uint32_t inference) {
  auto same = [&](std::uint64_t, std::uint64_t p, std::uint32_t width) -> std::expected<void, DiagnosticError> {
    if (p + width > first.size()) return std::unexpected(DiagnosticError::InitialOutputTruncated{});
    if (p + width > current.size()) return std::unexpected(DiagnosticError::OutputTruncated{});
    if (std::memcmp(first.data() + p, current.data() + p, width) != 0)
      return std::unexpected(DiagnosticError::InferenceChangedOutput{inference});
    return {};
  };
  return visit_binding_elements(*output_binding.binding, output_binding.offset, description, same);
}

}  // namespace korvel::diagnostic
