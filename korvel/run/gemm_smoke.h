#pragma once
// The GEMM smoke check: operands whose product is known in closed form, so
// the device output must equal one right-operand row per output row, bit for
// bit, with no host matrix product.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ipu-package/application.h"
#include "korvel/diagnostic/host_tensor.h"
#include "korvel/diagnostic/inputs.h"
#include "korvel/run/check_error.h"
#include "runtime/runtime.h"
#include "support/error.h"
#include "zaz-ozazoda/package/compiled_package.h"

namespace korvel::run {

// -1, -0.5, 0, 0.5, 1: exact in binary16.
inline constexpr float kGemmSmokeValues[5] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};

// One tensor per input description: "left" [B, M, 64] selects row
// (m + 7 b) mod 64 of the right operand; every other input [.., K, N] holds
// T[(3 k + n) mod 5].
std::expected<diagnostic::ValueMap, CheckError> gemm_smoke_inputs(
    std::span<const diagnostic::DiagnosticTensor> descriptions);

// The product of those operands for an output of `shape` [B, M, N].
std::expected<std::vector<float>, CheckError> gemm_smoke_expected(const zaz_ozazoda::tensor::TensorShape& shape);

// Compares the collected output with the closed form exactly and gives the
// number of output elements checked.
std::expected<std::uint64_t, support::ErrorChain> check_gemm_output(
    const ipu_package::Application& application, std::span<const diagnostic::DiagnosticTensor> outputs,
    std::span<const std::uint8_t> output);

// "gemmNumericalChecks={} numericalTest=PASS\n".
std::string gemm_smoke_record(std::uint64_t checks);

class InferenceDevice;

// Fills the operands, runs the package once on the loaded device, checks the
// output exactly and prints the record.
std::expected<void, support::ErrorChain> run_gemm(InferenceDevice& device, const ipu_package::Application& application,
                                                  const zaz_ozazoda::package::CompiledPackage& compiled,
                                                  std::uint64_t timeout_seconds);
// The same on a loaded device: one "run" through `run_initialized_program`.
std::expected<void, support::ErrorChain> run_gemm(const runtime::DeviceHandle& device,
                                                  const ipu_package::Application& application,
                                                  const zaz_ozazoda::package::CompiledPackage& compiled,
                                                  std::uint64_t timeout_seconds);

}  // namespace korvel::run
