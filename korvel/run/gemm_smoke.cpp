/*
 * Builds operands for a matrix product, runs the package on them and compares the output with
 * values computed straight from index formulas. The left operand has a single 1 in each row, so
 * each output row is a copy of one right-operand row. The formulas in gemm_smoke_inputs and
 * gemm_smoke_expected must therefore change together. Both run_gemm overloads fill, pack, run and
 * check in that order, and print the record only after the check has passed.
 */
#include "korvel/run/gemm_smoke.h"

#include <algorithm>

#include <fmt/format.h>

#include "korvel/diagnostic/compare.h"
#include "korvel/run/progress.h"
#include "korvel/run/reference_run.h"
#include "korvel/run/single_run.h"

namespace korvel::run {

using diagnostic::DiagnosticTensor;

namespace {

// The patterns read these axes; a tensor without them cannot carry them.
bool has_axes(const zaz_ozazoda::tensor::TensorShape& shape, std::size_t rank) {
  // Zero dimensions are refused as well, because the patterns divide by the row and column counts.
  return shape.dims.size() >= rank && std::ranges::none_of(shape.dims, [](std::uint32_t d) { return d == 0; });
}

}  // namespace

std::expected<diagnostic::ValueMap, CheckError> gemm_smoke_inputs(std::span<const DiagnosticTensor> descriptions) {
  diagnostic::ValueMap values;
  for (const DiagnosticTensor& d : descriptions) {
    const bool left = d.name && *d.name == "left";
    // The left pattern reads dims[1] and the others also dims[2], hence ranks 2 and 3. An unnamed
    // input counts as a right operand.
    if (!has_axes(d.shape, left ? 2 : 3)) return std::unexpected(CheckError::GemmShape{d.name.value_or("")});
    diagnostic::HostTensor tensor{d.shape, std::vector<float>(d.shape.elements())};
    const std::uint32_t rows = d.shape.dims[1];
    for (std::size_t flat = 0; flat < tensor.values.size(); ++flat) {
      // Index arithmetic is 32-bit, as the device's host code has it.
      const auto i = static_cast<std::uint32_t>(flat);
      if (left) {
        const std::uint32_t row = i / 64;
        // Here row / rows is the batch and row % rows the row within it. With 4 rows per batch,
        // row 5 is batch 1, row 1, so its 1 stands in column 1 + 7 = 8. The batch shift makes a
        // mix-up between batches show in the output, and the final mod 64 keeps the column within
        // the row.
        tensor.values[flat] = (i % 64) == ((row % rows) + 7 * (row / rows)) % 64 ? 1.0f : 0.0f;
      } else {
        const std::uint32_t columns = d.shape.dims[2];
        // Continuing that example, right-operand row 8, column 2 takes index (24 + 2) % 5 = 1,
        // which is -0.5.
        tensor.values[flat] = kGemmSmokeValues[(3 * (i / columns) + (i % columns)) % 5];
      }
    }
    // If two descriptions share a value, the later tensor replaces the earlier one.
    values.insert_or_assign(d.value, std::move(tensor));
  }
  return values;
}

// Repeats the left operand's selection to find which right row k each output row t copies, then
// evaluates the right pattern at that row. For 4 rows per batch, t = 5 gives k = 8, and column 2
// gives index 26 % 5 = 1, so -0.5 as in the operand itself.
std::expected<std::vector<float>, CheckError> gemm_smoke_expected(const zaz_ozazoda::tensor::TensorShape& shape) {
  if (!has_axes(shape, 3)) return std::unexpected(CheckError::GemmShape{"output.0"});
  const std::uint32_t rows = shape.dims[1];
  const std::uint32_t columns = shape.dims[2];
  std::vector<float> expected(shape.elements());
  for (std::size_t flat = 0; flat < expected.size(); ++flat) {
    const auto o = static_cast<std::uint32_t>(flat);
    const std::uint32_t t = o / columns;
    const std::uint32_t k = ((t % rows) + 7 * (t / rows)) % 64;
    expected[flat] = kGemmSmokeValues[(3 * k + (o % columns)) % 5];
  }
  return expected;
}

std::expected<std::uint64_t, support::ErrorChain> check_gemm_output(const ipu_package::Application& application,
                                                                    std::span<const DiagnosticTensor> outputs,
                                                                    std::span<const std::uint8_t> output) {
  const auto description =
      std::ranges::find_if(outputs, [](const DiagnosticTensor& d) { return d.name && *d.name == "output.0"; });
  // A package without this output is an error, so a run that compared nothing cannot count as a
  // pass.
  if (description == outputs.end())
    return std::unexpected(support::ErrorChain::from(CheckError(CheckError::GemmNoOutputStorage{})));
  auto expected = gemm_smoke_expected(description->shape);
  if (!expected) return std::unexpected(support::ErrorChain::from(expected.error()));
  // Each expected element is one table value times 1 plus zero terms, so there is no rounding to
  // allow for and the comparison can be exact.
  auto compared =
      diagnostic::verify_logical_output(application, *description, output, *expected, diagnostic::Elementwise{0, 0});
  if (!compared) return std::unexpected(support::ErrorChain::from(compared.error()));
  return expected->size();
}

std::string gemm_smoke_record(std::uint64_t checks) {
  return fmt::format("gemmNumericalChecks={} numericalTest=PASS\n", checks);
}

// Runs through the InferenceDevice interface, with the check as a callback of
// run_checked_inferences. A mismatch comes back as that call's error, so the record below is not
// reached.
std::expected<void, support::ErrorChain> run_gemm(InferenceDevice& device, const ipu_package::Application& application,
                                                  const zaz_ozazoda::package::CompiledPackage& compiled,
                                                  std::uint64_t timeout_seconds) {
  auto values = gemm_smoke_inputs(compiled.inputs);
  if (!values) return std::unexpected(support::ErrorChain::from(values.error()));
  auto images = diagnostic::pack_inputs(application, compiled.inputs, *values);
  if (!images) return std::unexpected(support::ErrorChain::from(images.error()));
  // One inference: weights, run, completion, then the check.
  std::uint64_t checks = 0;
  // The callbacks capture by reference, so `images` and `checks` must outlive this call. The count
  // of 1 asks for a single inference, which is why the input callback can ignore its index.
  auto output = run_checked_inferences(
      device, application, images->first,
      [&](std::uint32_t) -> std::expected<std::span<const std::uint8_t>, support::ErrorChain> {
        return images->second;
      },
      timeout_seconds, 1, [&](std::uint32_t, std::span<const std::uint8_t> out) -> std::expected<void, support::ErrorChain> {
        auto checked = check_gemm_output(application, compiled.outputs, out);
        if (!checked) return std::unexpected(std::move(checked.error()));
        checks = *checked;
        return {};
      });
  if (!output) return std::unexpected(std::move(output.error()));
  progress::record(gemm_smoke_record(checks));
  return {};
}

// Works on a device handle instead: the output comes back as a value, so the check runs here after
// the program has finished and not in a callback.
std::expected<void, support::ErrorChain> run_gemm(const runtime::DeviceHandle& device,
                                                  const ipu_package::Application& application,
                                                  const zaz_ozazoda::package::CompiledPackage& compiled,
                                                  std::uint64_t timeout_seconds) {
  auto values = gemm_smoke_inputs(compiled.inputs);
  if (!values) return std::unexpected(support::ErrorChain::from(values.error()));
  auto images = diagnostic::pack_inputs(application, compiled.inputs, *values);
  if (!images) return std::unexpected(support::ErrorChain::from(images.error()));
  auto output = run_initialized_program(device, application, images->first, images->second, timeout_seconds);
  if (!output) return std::unexpected(support::ErrorChain::from(output.error()));
  auto checks = check_gemm_output(application, compiled.outputs, *output);
  if (!checks) return std::unexpected(std::move(checks.error()));
  progress::record(gemm_smoke_record(*checks));
  return {};
}

}  // namespace korvel::run
