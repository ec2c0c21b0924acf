/*
 * Fills query, key and value with reproducible pseudo-random numbers, runs the package once and
 * checks the device's attention against a host computation. `input_value` is the single source of
 * the data: the filler encodes it into the shards and the checker regenerates it, so no input
 * tensor is passed between them. What does pass is the number of query parts, counted from the
 * populated query slices and needed again to find each output row. Slices are taken as ordered by
 * part first and batch second, both when writing inputs and when reading the output. The profile
 * report is written between the run and the check.
 */
#include "korvel/run/attention_smoke.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvel/diagnostic/gaussian.h"
#include "korvel/run/benchmarks.h"
#include "korvel/run/check_error.h"
#include "korvel/run/device_inferences.h"
#include "korvel/run/profile_report.h"
#include "korvel/run/progress.h"
#include "support/arith.h"
#include "zaz-ozazoda/storage/traversal.h"
#include "zaz-ozazoda/tensor/element_codes.h"

namespace korvel::run {

using support::ErrorChain;

namespace attention_smoke {

namespace {

namespace traversal = zaz_ozazoda::storage::traversal;
using zaz_ozazoda::tensor::AmpOrder;
using zaz_ozazoda::tensor::BlockMajorOrder;
using zaz_ozazoda::tensor::Precision;

// The six ASCII bytes of attn_q, attn_k and attn_v, big-endian.
constexpr std::array<std::uint64_t, 3> kSeeds{0x6174746E5F71, 0x6174746E5F6B, 0x6174746E5F76};
// A 64 x 80 FP16 matrix: key and value shards of this size are stored in a matrix order.
constexpr std::uint64_t kMatrixSliceBytes = 64ull * kRowStride * 2;
constexpr float kScoreScale = 0.1178511381149292f;  // 1 / sqrt(72)

std::unexpected<ErrorChain> check_failure(const CheckError& e) { return chain_failure(e); }

std::uint32_t rows_of(Tensor tensor) { return tensor == Tensor::Query ? kQueryRows : kKeyRows; }

// Returns a pointer into the caller's span, or null when the name is absent. `fill_inputs` relies
// on it being the address of the binding itself and not of a copy.
const ipu_package::Binding* find_binding(std::span<const ipu_package::Binding> bindings, std::string_view name) {
  const auto found = std::ranges::find_if(bindings, [&](const ipu_package::Binding& b) { return b.name == name; });
  return found == bindings.end() ? nullptr : &*found;
}

// (row, column) of element `e` of a key or value slice of `slice_bytes` holding part `part`.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ErrorChain> key_value_position(Tensor tensor,
                                                                                     std::uint64_t slice_bytes,
                                                                                     std::uint32_t part,
                                                                                     std::uint32_t e) {
  // Row-major with 80 stored columns, used for slices of other sizes than the matrix one: element
  // 165 is row 2, column 5.
  std::pair<std::uint32_t, std::uint32_t> at{e / kRowStride, e % kRowStride};
  // The size alone selects the layout: 64 x 80 x 2 = 10240 bytes means a matrix order, which
  // differs between key and value.
  if (slice_bytes == kMatrixSliceBytes) {
    auto coordinates = tensor == Tensor::Key
                           ? traversal::amp_matrix_coordinates(AmpOrder::TransposedRight, Precision::f16(), 64,
                                                               kRowStride, e)
                           : traversal::block_major_matrix_coordinates(BlockMajorOrder::matrix(64, 16),
                                                                       Precision::f16(), 64, kRowStride, e);
    if (!coordinates) return chain_failure(coordinates.error());
    at = *coordinates;
  }
  // Rows of a later part lie past the 19 rows and stay zero.
  at.first += kKeyRows * part;
  return at;
}

// Writes the populated slices of `binding` into its own zero-filled image.
std::expected<void, ErrorChain> fill_binding(const ipu_package::Binding& binding, Tensor tensor, std::uint32_t parts,
                                             std::span<std::uint8_t> image) {
  for (std::size_t index = 0; index < binding.slices.size(); ++index) {
    const ipu_package::RegionSlice& slice = binding.slices[index];
    // An empty slice is skipped but still takes up an index, so the batch and part of the slices
    // after it do not shift.
    if (slice.size == 0) continue;
    if (slice.size % 2 != 0) return check_failure(CheckError::NonF16Slice{binding.name});
    // Keeps the narrowing casts below exact: the index must fit 16 bits and the element count 32.
    if (index > std::numeric_limits<std::uint16_t>::max() ||
        slice.size / 2 > std::numeric_limits<std::uint32_t>::max())
      return check_failure(CheckError::IntegerConversion{});
    std::uint64_t end = 0;
    // Checked once for the whole slice, which covers both byte writes of each element in the loop.
    if (support::add_overflows(slice.offset, slice.size, end) || end > image.size())
      return check_failure(CheckError::AttentionBeyondImage{binding.name});
    // Slices run through the four batches before the part advances: index 6 is batch 2 of part 1.
    const auto batch = static_cast<std::uint32_t>(index % kBatch);
    const auto part = static_cast<std::uint32_t>(index / kBatch);
    const auto elements = static_cast<std::uint32_t>(slice.size / 2);
    // Needs `parts` above zero, which `fill_inputs` ensures before it calls here.
    const std::uint32_t first_query_row = query_part(parts, part).start;
    for (std::uint32_t e = 0; e < elements; ++e) {
      std::pair<std::uint32_t, std::uint32_t> at{first_query_row + e / kRowStride, e % kRowStride};
      if (tensor != Tensor::Query) {
        auto position = key_value_position(tensor, slice.size, part, e);
        if (!position) return std::unexpected(std::move(position.error()));
        at = *position;
        // Matrix slices have 64 rows but only 19 carry data; the rest keep the zeros of the image.
        if (at.first >= kKeyRows) continue;
      }
      // Columns 72 to 79 are padding and also stay zero.
      if (at.second >= kWidth) continue;
      const std::uint16_t bits = zaz_ozazoda::tensor::f16_from_f32(input_value(tensor, batch, at.first, at.second));
      const std::uint64_t p = slice.offset + 2ull * e;
      // Low byte first, the FP16 layout written to the image.
      image[p] = static_cast<std::uint8_t>(bits);
      image[p + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
  }
  return {};
}

// The values sent to the device, back in single precision: [batch][row][column].
std::vector<float> host_tensor(Tensor tensor) {
  // Row count differs by tensor, 17 for the query and 19 for key and value, so the index below
  // must use the same `rows` as the allocation.
  const std::uint32_t rows = rows_of(tensor);
  std::vector<float> values(std::size_t{kBatch} * rows * kWidth);
  for (std::uint32_t b = 0; b < kBatch; ++b)
    for (std::uint32_t r = 0; r < rows; ++r)
      for (std::uint32_t c = 0; c < kWidth; ++c) values[(std::size_t{b} * rows + r) * kWidth + c] = input_value(tensor, b, r, c);
  return values;
}

// Assembles a little-endian value byte by byte, so neither alignment nor host byte order matters.
// There is no range check here: the caller must have shown that position + 4 lies within `bytes`.
float read_f32(std::span<const std::uint8_t> bytes, std::uint64_t position) {
  const std::uint8_t* p = bytes.data() + position;
  const std::uint32_t bits =
      std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  return std::bit_cast<float>(bits);
}

}  // namespace

float input_value(Tensor tensor, std::uint32_t batch, std::uint32_t row, std::uint32_t column) {
  // The flat index numbers the unpadded tensor, so a value does not depend on how the package
  // shards it. Key batch 1, row 2, column 3 gives (1 x 19 + 2) x 72 + 3 = 1515.
  const std::uint64_t flat = (std::uint64_t{batch} * rows_of(tensor) + row) * kWidth + column;
  // The enumerator's value picks the seed, so the order of `Tensor` and of `kSeeds` must agree.
  const float drawn = 0.25f * diagnostic::gaussian(kSeeds[static_cast<std::size_t>(tensor)], flat);
  // Rounding to FP16 and back gives the host exactly the number the device receives; otherwise the
  // input rounding would show up as an error in the check.
  return zaz_ozazoda::tensor::f32_from_f16(zaz_ozazoda::tensor::f16_from_f32(drawn));
}

// The first `r` parts take one extra row. With 17 rows in 4 parts, q = 4 and r = 1, so the parts
// start at 0, 5, 9 and 13 and hold 5, 4, 4 and 4 rows.
QueryPart query_part(std::uint32_t parts, std::uint32_t part) {
  KORVEL_INVARIANT(parts > 0, "a query split into no parts");
  const std::uint32_t q = kQueryRows / parts;
  const std::uint32_t r = kQueryRows % parts;
  const std::uint64_t start = std::uint64_t{part} * q + std::min(part, r);
  // The start is computed in 64 bits and clamped, so a very large part number cannot wrap round to
  // a low row.
  return {static_cast<std::uint32_t>(std::min<std::uint64_t>(start, std::numeric_limits<std::uint32_t>::max())),
          part < r ? q + 1 : q};
}

std::expected<Inputs, ErrorChain> fill_inputs(const ipu_package::Application& application) {
  const std::array<std::pair<const char*, Tensor>, 3> tensors{
      {{"query", Tensor::Query}, {"key", Tensor::Key}, {"value", Tensor::Value}}};
  std::array<const ipu_package::Binding*, 3> bindings{};
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    bindings[i] = find_binding(application.inputs, tensors[i].first);
    if (!bindings[i]) return check_failure(CheckError::AttentionBinding{tensors[i].first});
  }
  const auto& query = *bindings[0];
  // Each part has one populated query slice per batch, so 16 populated slices mean 4 parts.
  const auto populated = static_cast<std::uint64_t>(
      std::ranges::count_if(query.slices, [](const ipu_package::RegionSlice& s) { return s.size != 0; }));
  // Fewer than four would make `parts` zero and trip the invariant in `query_part`.
  if (populated < kBatch) return check_failure(CheckError::NoPopulatedQuery{});
  if (populated > std::numeric_limits<std::uint32_t>::max()) return check_failure(CheckError::IntegerConversion{});
  Inputs inputs;
  inputs.parts = static_cast<std::uint32_t>(populated / kBatch);

  // Query, key and value in this order, each into its own image.
  std::array<std::vector<std::uint8_t>, 3> images;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    if (bindings[i]->slices.empty()) return check_failure(CheckError::NoSlices{});
    auto length = bindings[i]->byte_len();
    if (!length) return chain_failure(length.error());
    // The zeros matter: padding, unused rows and empty slices are never written by `fill_binding`.
    images[i].assign(*length, 0);
    if (auto filled = fill_binding(*bindings[i], tensors[i].second, inputs.parts, images[i]); !filled)
      return std::unexpected(std::move(filled.error()));
  }
  // The input data holds every input binding in binding order.
  for (const ipu_package::Binding& binding : application.inputs) {
    // Compares addresses, not names, to tell whether this binding is one of the three already
    // filled.
    const auto which = std::ranges::find(bindings, &binding);
    if (which != bindings.end()) {
      const auto& image = images[static_cast<std::size_t>(which - bindings.begin())];
      inputs.image.insert(inputs.image.end(), image.begin(), image.end());
      continue;
    }
    auto length = binding.byte_len();
    if (!length) return chain_failure(length.error());
    // Any other input binding is sent as zeros, but must take up its full length so that later
    // bindings keep their offsets.
    inputs.image.resize(inputs.image.size() + *length, 0);
  }
  return inputs;
}

// Recomputes scaled dot-product attention row by row: scores against the 19 keys, a softmax over
// them, then the weighted sum of the value rows. `parts` must be the count that `fill_inputs`
// returned for the same application.
std::expected<Check, ErrorChain> check_output(const ipu_package::Application& application,
                                              std::span<const std::uint8_t> output, std::uint32_t parts) {
  // Tested first so that a missing output is reported as an attention binding error and not as
  // whatever the lookup below returns.
  if (!find_binding(application.outputs, "output.0")) return check_failure(CheckError::AttentionBinding{"output.0"});
  auto located = application.output_binding("output.0");
  if (!located) return chain_failure(located.error());
  const ipu_package::Binding& binding = *located->binding;
  // Makes the slice index part x 4 + batch valid for every part and batch in the loops.
  if (binding.slices.size() < std::uint64_t{kBatch} * parts) return check_failure(CheckError::AttentionOutputShards{});

  const std::vector<float> q = host_tensor(Tensor::Query);
  const std::vector<float> k = host_tensor(Tensor::Key);
  const std::vector<float> v = host_tensor(Tensor::Value);
  Check check;
  std::optional<CheckError::AttentionMismatch> first_mismatch;
  double squares = 0;
  std::array<float, kKeyRows> weights{};
  for (std::uint32_t b = 0; b < kBatch; ++b) {
    // Restarts for each batch. As `t` rises the part only moves forward, and since the parts cover
    // all 17 query rows the walk stops before running past the last one.
    std::uint32_t part = 0;
    for (std::uint32_t t = 0; t < kQueryRows; ++t) {
      while (t >= query_part(parts, part).start + query_part(parts, part).rows) ++part;
      const float* query_row = &q[(std::size_t{b} * kQueryRows + t) * kWidth];
      float largest = -std::numeric_limits<float>::infinity();
      for (std::uint32_t j = 0; j < kKeyRows; ++j) {
        const float* key_row = &k[(std::size_t{b} * kKeyRows + j) * kWidth];
        float dot = 0.0f;
        for (std::uint32_t c = 0; c < kWidth; ++c) dot += query_row[c] * key_row[c];
        weights[j] = dot * kScoreScale;
        if (weights[j] > largest) largest = weights[j];  // a NaN score is passed over
      }
      float sum = 0.0f;
      for (float& w : weights) {
        // Subtracting the largest score leaves the weights unchanged but keeps the exponential
        // from overflowing: the largest becomes exp(0) = 1, so for finite scores the sum is at
        // least 1.
        w = std::exp(w - largest);
        sum += w;
      }
      // The same part-then-batch order as in `fill_binding`.
      const ipu_package::RegionSlice& slice = binding.slices[std::size_t{part} * kBatch + b];
      // Output rows carry the 80-element stride too, counted from the first row of this part.
      const std::uint64_t row_offset = std::uint64_t{t - query_part(parts, part).start} * kRowStride;
      for (std::uint32_t c = 0; c < kWidth; ++c) {
        // Negative zero is the exact identity of float addition: starting from +0 would turn a sum
        // of negative zeros into +0.
        float expected = -0.0f;
        for (std::uint32_t j = 0; j < kKeyRows; ++j) expected += (weights[j] / sum) * v[(std::size_t{b} * kKeyRows + j) * kWidth + c];
        // Output elements are 4 bytes wide: row 2 of a part, column 3, lies at (160 + 3) x 4 =
        // 652.
        const std::uint64_t within = (row_offset + c) * 4;
        std::uint64_t position = 0;
        // The element must lie inside both its slice and the output; the last comparison catches
        // position + 4 wrapping round.
        if (within + 4 > slice.size || support::add_overflows(located->offset, slice.offset, position) ||
            support::add_overflows(position, within, position) || position + 4 > output.size() || position + 4 < position)
          return check_failure(CheckError::AttentionBeyondImage{binding.name});
        const float device = read_f32(output, position);
        const float error = std::fabs(device - expected);
        // A NaN error compares false and leaves the maximum alone. It still reaches the sum of
        // squares and so the rms test.
        if (error > check.max_error) check.max_error = error;
        // A non-finite device value is a mismatch even when its error is NaN.
        if ((!std::isfinite(device) || error > kMaxError) && !first_mismatch)
          first_mismatch = CheckError::AttentionMismatch{b, t, c, expected, device};
        squares += static_cast<double>(error) * static_cast<double>(error);
        ++check.checks;
      }
    }
  }
  // The count is 4 x 17 x 72 = 4896 whenever this point is reached, so the division is never by
  // zero.
  check.rms_error = std::sqrt(squares / static_cast<double>(check.checks));
  // Written so that a NaN rms fails too.
  if (first_mismatch || check.max_error > kMaxError || !(check.rms_error <= kRmsError))
    return check_failure(CheckError::AttentionNumerical{check.checks, check.max_error, check.rms_error, first_mismatch});
  return check;
}

// The text says PASS unconditionally because `check_output` returns an error instead of a `Check`
// when a limit is exceeded.
std::string record(const Check& check) {
  return fmt::format("attentionNumericalChecks={} maxError={:.6f} rmsError={:.6f} numericalTest=PASS\n", check.checks,
                     check.max_error, check.rms_error);
}

}  // namespace attention_smoke

std::expected<void, ErrorChain> run_attention_smoke(InferenceDevice& device,
                                                    const ipu_package::Application& application,
                                                    std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                                                    const std::optional<std::filesystem::path>& profile_output) {
  progress::step("filling the attention inputs");
  auto inputs = attention_smoke::fill_inputs(application);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // The weight span is empty: this workload uploads input data only.
  auto output = run_once(device, application, {}, inputs->image, timeout_seconds);
  if (!output) return std::unexpected(std::move(output.error()));
  // Written before the check, so that a failing check keeps the report.
  if (auto written = write_profile(application, *output, clock_hz, profile_output); !written) return written;
  progress::step("recomputing the attention on the host");
  // `parts` must come from the same `fill_inputs` result that produced the image just run.
  auto checked = attention_smoke::check_output(application, *output, inputs->parts);
  if (!checked) return std::unexpected(std::move(checked.error()));
  progress::record(attention_smoke::record(*checked));
  return {};
}

std::expected<void, ErrorChain> run_attention_smoke(const runtime::DeviceHandle& device,
                                                    const ipu_package::Application& application,
                                                    std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                                                    const std::optional<std::filesystem::path>& profile_output) {
  // The session lives for this one call, and the shared implementation sees only the device
  // interface.
  SessionInferences session(device, &application);
  return run_attention_smoke(session, application, clock_hz, timeout_seconds, profile_output);
}

}  // namespace korvel::run
