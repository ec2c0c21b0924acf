#pragma once
// The attention smoke run: exact, non-causal FP16 flash attention over
// query [4, 17, 72], key and value [4, 19, 72]. The inputs are written shard
// by shard through the fixed layouts of this workload (no storage maps), the
// output recomputed on the host in single precision.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-package/application.h"
#include "runtime/runtime.h"
#include "support/error.h"

namespace korvel::run {

class InferenceDevice;

namespace attention_smoke {

inline constexpr std::uint32_t kBatch = 4;
inline constexpr std::uint32_t kQueryRows = 17;
inline constexpr std::uint32_t kKeyRows = 19;
inline constexpr std::uint32_t kWidth = 72;
inline constexpr std::uint32_t kRowStride = 80;  // 72 columns and 8 of padding
inline constexpr float kMaxError = 0.012f;
inline constexpr double kRmsError = 0.003;

enum class Tensor : std::uint8_t { Query, Key, Value };

// FP16(0.25 x gaussian(seed of `tensor`, flat index)) at (batch, row, column), back in single precision.
float input_value(Tensor tensor, std::uint32_t batch, std::uint32_t row, std::uint32_t column);

// Rows [start, start + rows) of a batch's query in part `part` of `parts` balanced parts.
struct QueryPart {
  std::uint32_t start = 0;
  std::uint32_t rows = 0;
  bool operator==(const QueryPart&) const = default;
};
QueryPart query_part(std::uint32_t parts, std::uint32_t part);

// The input bindings' image and the number of query parts per batch.
struct Inputs {
  std::vector<std::uint8_t> image;
  std::uint32_t parts = 0;
};

// Fills "query", "key" and "value" of the application's input bindings; the
// image holds every input binding in binding order.
std::expected<Inputs, support::ErrorChain> fill_inputs(const ipu_package::Application& application);

struct Check {
  std::uint64_t checks = 0;
  float max_error = 0;
  double rms_error = 0;
};

// Recomputes the attention on the host and compares every element of
// "output.0" in `output` (all output bindings' data end to end).
std::expected<Check, support::ErrorChain> check_output(const ipu_package::Application& application,
                                                       std::span<const std::uint8_t> output, std::uint32_t parts);

// "attentionNumericalChecks={} maxError={:.6} rmsError={:.6} numericalTest=PASS\n"
std::string record(const Check& check);

}  // namespace attention_smoke

// Fills the inputs, runs the package once, writes the profile report when a
// path is given, checks the output and prints the record.
std::expected<void, support::ErrorChain> run_attention_smoke(InferenceDevice& device,
                                                             const ipu_package::Application& application,
                                                             std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                                                             const std::optional<std::filesystem::path>& profile_output);
std::expected<void, support::ErrorChain> run_attention_smoke(const runtime::DeviceHandle& device,
                                                             const ipu_package::Application& application,
                                                             std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                                                             const std::optional<std::filesystem::path>& profile_output);

}  // namespace korvel::run
