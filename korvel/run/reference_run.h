#pragma once
// Reference runs: the host reference of a compiled workload, then one "run"
// call per inference on the device, each output compared with the reference
// and, from the second on, byte for byte with the first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu-driver/host_staging.h"
#include "ipu-package/application.h"
#include "korvel/diagnostic/compare.h"
#include "korvel/diagnostic/host_tensor.h"
#include "korvel/diagnostic/inputs.h"
#include "korvel/run/check_error.h"
#include "korvel/run/run_error.h"
#include "runtime/runtime.h"
#include "support/error.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/package/compiled_package.h"

namespace korvel::run {

using Bytes = std::vector<std::uint8_t>;
// A run's output, as the driver's host session hands it over: no copy into
// a `Bytes`, which would fault in every page on one thread.
using OutputBytes = ipu_driver::HostBytes;

// The host session steps of a checked run on one loaded device, in the order
// `run_checked_inferences` calls them. The device glue implements them over
// the driver's host session; tests replace the device.
class InferenceDevice {
 public:
  virtual ~InferenceDevice() = default;
  virtual std::expected<void, support::ErrorChain> open_session() = 0;
  virtual std::expected<void, support::ErrorChain> start_session() = 0;
  // Invokes "initialize" with the weight image and collects it.
  virtual std::expected<void, support::ErrorChain> initialize(std::span<const std::uint8_t> weights) = 0;
  virtual std::expected<void, support::ErrorChain> invoke_run(std::span<const std::uint8_t> input) = 0;
  // Finishes the "run" call: the output bindings' data end to end.
  virtual std::expected<OutputBytes, support::ErrorChain> finish_run() = 0;
  virtual std::expected<void, support::ErrorChain> wait_for_completion(std::uint64_t timeout_seconds) = 0;
  // The one-line device failure report; never fails.
  virtual std::string failure_report() = 0;
  // Releases the session, if one is open.
  virtual void close_session() = 0;
};

// The input image of inference k; the bytes stay valid until the next call.
using InputHook = std::function<std::expected<std::span<const std::uint8_t>, support::ErrorChain>(std::uint32_t)>;
// Checks the output of inference k.
using CheckHook =
    std::function<std::expected<void, support::ErrorChain>(std::uint32_t, std::span<const std::uint8_t>)>;

// The package's "run" call must have been built for exactly `inferences` invocations.
std::expected<void, RunError> check_inference_count(const ipu_package::Application& application,
                                                      std::uint32_t inferences);

// Uploads the weights once, runs and checks every inference and gives the
// last output. The completion of the tiles is checked after the last
// inference, before its output is checked. `uploaded` runs once the weights
// are on the device, before the first inference: a caller lets their image
// go there (a whole encoder's is hundreds of megabytes beside the card's).
std::expected<OutputBytes, support::ErrorChain> run_checked_inferences(
    InferenceDevice& device, const ipu_package::Application& application, std::span<const std::uint8_t> weights,
    const InputHook& input, std::uint64_t timeout_seconds, std::uint32_t inferences, const CheckHook& check,
    const std::function<void()>& uploaded = {});

// The same on a loaded device, through the application's host exchange session.
std::expected<OutputBytes, support::ErrorChain> run_checked_inferences(
    const runtime::DeviceHandle& device, const ipu_package::Application& application,
    std::span<const std::uint8_t> weights, const InputHook& input, std::uint64_t timeout_seconds,
    std::uint32_t inferences, const CheckHook& check);

struct ProfileRequest {
  std::filesystem::path path;
  std::uint64_t clock_hz = 0;
};

// The images sent to the device and the host reference of "output.0".
struct PreparedReference {
  Bytes weights;
  Bytes inputs;
  std::vector<float> reference;
  std::size_t output = 0;  // index of the "output.0" description among the compiled outputs
};

// Draws the inputs, saves "weights.bin" and "input.bin" into
// `save_directory` when one is given, evaluates the graph on the host (with
// the device's precisions unless `reference_fp32`) and prints
// "referencePrecision={}".
std::expected<PreparedReference, support::ErrorChain> prepare_reference(
    const zaz_ozazoda::graph::ComputeGraph& graph, const ipu_package::Application& application,
    const zaz_ozazoda::package::CompiledPackage& compiled, bool reference_fp32,
    const std::optional<std::filesystem::path>& save_directory);

// What the checks of one reference run carry from inference to inference.
struct ReferenceTally {
  float largest = 0;
  Bytes first;  // the first output, kept only when more inferences follow
};

// The check of inference k: the profile (first inference only), the
// comparison with the reference, the same-output check against the first
// output, then the "referenceInference={} numericalTest=PASS" record.
std::expected<void, support::ErrorChain> check_reference_inference(
    const ipu_package::Application& application, const diagnostic::DiagnosticTensor& description,
    std::span<const float> reference, const diagnostic::OutputCheck& check, std::uint32_t inferences,
    const std::optional<ProfileRequest>& profile, std::uint32_t k, std::span<const std::uint8_t> output,
    ReferenceTally& tally);

struct ReferenceRunResult {
  OutputBytes output;   // the last inference's output
  float largest_error = 0;  // over every inference
};

// The whole reference run on a loaded device; "output.bin" is saved after
// the last inference passed.
std::expected<ReferenceRunResult, support::ErrorChain> run_reference(
    InferenceDevice& device, const ipu_package::Application& application,
    const zaz_ozazoda::graph::ComputeGraph& graph, const zaz_ozazoda::package::CompiledPackage& compiled,
    std::uint64_t timeout_seconds, const diagnostic::OutputCheck& check, bool reference_fp32,
    std::uint32_t inferences, const std::optional<std::filesystem::path>& save_directory,
    const std::optional<ProfileRequest>& profile);

std::expected<ReferenceRunResult, support::ErrorChain> run_reference(
    const runtime::DeviceHandle& device, const ipu_package::Application& application,
    const zaz_ozazoda::graph::ComputeGraph& graph, const zaz_ozazoda::package::CompiledPackage& compiled,
    std::uint64_t timeout_seconds, const diagnostic::OutputCheck& check, bool reference_fp32,
    std::uint32_t inferences, const std::optional<std::filesystem::path>& save_directory,
    const std::optional<ProfileRequest>& profile);

// The run driver's summary records after a passed reference run:
// "referenceMaximumAbsoluteError={:.6} numericalTest=PASS\n" and, for the MLP
// smoke workload, "mlpNumericalChecks={} maximumAbsoluteError={:.6} numericalTest=PASS\n".
std::string reference_record(float largest_error);
std::string mlp_smoke_record(std::uint64_t checks, float largest_error);

}  // namespace korvel::run
