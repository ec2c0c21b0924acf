/*
 * Runs an application on a device and judges its output against values computed on the host. The
 * host side comes first: inputs are prepared, optionally saved, and evaluated through the graph's
 * operations. The device side then opens and starts a session, uploads the weights and repeats the
 * inference, passing the output of each round to a check hook. That hook compares with the host
 * values, and from the second round on also with the first output. The first error ends the run,
 * and the session is closed on the way out.
 */
#include "korvel/run/reference_run.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "korvel/diagnostic/interpreter.h"
#include "korvel/run/device_inferences.h"
#include "korvel/run/profile_report.h"
#include "korvel/run/progress.h"
#include "support/atomic_file.h"
#include "support/log.h"

namespace korvel::run {

using diagnostic::DiagnosticTensor;
using support::ErrorChain;

namespace {

template <class E>
std::unexpected<ErrorChain> fail(const E& e) {
  return std::unexpected(ErrorChain::from(e));
}

// Measured on the steady clock, so a change of the system time cannot distort it. Fractions are
// cut off: 1.9 ms gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::expected<void, ErrorChain> save(const std::filesystem::path& directory, const char* name,
                                     std::span<const std::uint8_t> bytes) {
  if (auto written = support::write_file_atomic(directory / name, bytes); !written) return fail(written.error());
  return {};
}

// Releases the session on every way out of the run.
class SessionGuard {
 public:
  // Holds a plain pointer, so the device must outlive the guard.
  explicit SessionGuard(InferenceDevice* device) : device_(device) {}
  ~SessionGuard() { device_->close_session(); }
  SessionGuard(const SessionGuard&) = delete;
  // Copying is forbidden because a second guard would close the same session twice.
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  InferenceDevice* device_;
};

}  // namespace

// The number of runs is fixed in the application's host calls, so the requested count has to equal
// it exactly. With 4 invocations in the "run" call, asking for 3 or 5 fails, as does an
// application without such a call.
std::expected<void, RunError> check_inference_count(const ipu_package::Application& application,
                                                    std::uint32_t inferences) {
  const auto& calls = application.host_exchange.calls;
  const auto run = std::ranges::find_if(calls, [](const ipu_package::HostCall& c) { return c.name == "run"; });
  if (run == calls.end()) return std::unexpected(RunError::NoRunCall{});
  if (run->invocations != inferences) return std::unexpected(RunError::InferenceCalls{inferences, run->invocations});
  return {};
}

std::expected<OutputBytes, ErrorChain> run_checked_inferences(InferenceDevice& device,
    const ipu_package::Application& application, std::span<const std::uint8_t> weights, const InputHook& input,
    std::uint64_t timeout_seconds, std::uint32_t inferences, const CheckHook& check,
    const std::function<void()>& uploaded) {
  // Checked before the device is touched, so a mismatch opens no session.
  if (auto counted = check_inference_count(application, inferences); !counted) return fail(counted.error());
  if (auto opened = device.open_session(); !opened) return std::unexpected(std::move(opened.error()));
  // Created only after a successful open, so a failed open closes nothing, while a failed start
  // below still closes the session.
  SessionGuard guard(&device);
  if (auto started = device.start_session(); !started) {
    // The report is taken here because returning destroys the guard, which closes the session the
    // report is about.
    progress::note(fmt::format("startFailureDiagnostics={}", device.failure_report()));
    return std::unexpected(std::move(started.error()));
  }
  if (!application.weights.empty()) {
    if (auto initialized = device.initialize(weights); !initialized)
      return std::unexpected(std::move(initialized.error()));
    // The hook may free the memory behind `weights`, so nothing after this point may read that
    // span. It is not called when the application has no weights.
    if (uploaded) uploaded();
  }
  OutputBytes output;
  for (std::uint32_t k = 0; k < inferences; ++k) {
    progress::step(fmt::format("running inference {} of {} on the device", k + 1, inferences));
    auto image = input(k);
    if (!image) return std::unexpected(std::move(image.error()));
    if (auto invoked = device.invoke_run(*image); !invoked) {
      progress::note(fmt::format("runFailureDiagnostics={}", device.failure_report()));
      return std::unexpected(std::move(invoked.error()));
    }
    auto finished = device.finish_run();
    if (!finished) return std::unexpected(std::move(finished.error()));
    // Replaces the previous round's bytes, so a span given to an earlier check no longer holds and
    // only the last output is returned.
    output = std::move(*finished);
    // Only the last round waits for the tiles, since earlier ones still have runs to come: with 3
    // inferences the wait happens at k = 2. It precedes the check, so a device that does not
    // complete is reported before any wrong value.
    if (k + 1 == inferences) {
      progress::step("waiting for every tile to complete");
      if (auto completed = device.wait_for_completion(timeout_seconds); !completed) {
        // The diagnostics are added to the error while the session is still open.
        return std::unexpected(std::move(completed.error())
                                   .context(fmt::format("deviceFailureDiagnostics={}", device.failure_report())));
      }
    }
    progress::step(fmt::format("checking the output of inference {}", k + 1));
    if (auto checked = check(k, output); !checked) return std::unexpected(std::move(checked.error()));
  }
  return output;
}

std::expected<OutputBytes, ErrorChain> run_checked_inferences(const runtime::DeviceHandle& device,
    const ipu_package::Application& application, std::span<const std::uint8_t> weights, const InputHook& input,
    std::uint64_t timeout_seconds, std::uint32_t inferences, const CheckHook& check) {
  // Lives in this frame, so it outlasts the guard inside the call below, which points to it.
  SessionInferences session(device, &application);
  return run_checked_inferences(session, application, weights, input, timeout_seconds, inferences, check);
}

std::expected<PreparedReference, ErrorChain> prepare_reference(
    const zaz_ozazoda::graph::ComputeGraph& graph, const ipu_package::Application& application,
    const zaz_ozazoda::package::CompiledPackage& compiled, bool reference_fp32,
    const std::optional<std::filesystem::path>& save_directory) {
  progress::step("preparing the reference inputs");
  const auto preparing = std::chrono::steady_clock::now();
  auto prepared = diagnostic::prepare_inputs(graph, application, compiled.inputs, reference_fp32);
  if (!prepared) return fail(prepared.error());
  // Both files are written before the evaluation and the device run, so a failure in either leaves
  // the inputs on disk.
  if (save_directory) {
    std::error_code code;
    std::filesystem::create_directories(*save_directory, code);
    if (code) return fail(support::OsError{fmt::format("create directory {}", save_directory->string()), code.value()});
    if (auto saved = save(*save_directory, "weights.bin", prepared->weights); !saved)
      return std::unexpected(std::move(saved.error()));
    if (auto saved = save(*save_directory, "input.bin", prepared->inputs); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  support::log::emit(support::log::Level::Info, "mirradine_test", "prepared reference inputs",
                     {support::log::Field("elapsed_ms", elapsed_ms(preparing))});

  progress::step("evaluating the host reference");
  const auto evaluating = std::chrono::steady_clock::now();
  // Empty tables replace the compiled precisions when an fp32 reference is asked for, so no value
  // or multiply is given a device precision.
  const diagnostic::ValuePrecisions no_values;
  const diagnostic::MultiplyPrecisions no_multiplies;
  const auto absent = diagnostic::input_source(graph, compiled.inputs, reference_fp32);
  if (auto evaluated = diagnostic::evaluate_operations(graph.operations(), graph, prepared->values,
                                                       reference_fp32 ? no_values : compiled.value_precisions,
                                                       reference_fp32 ? no_multiplies : compiled.multiply_precisions,
                                                       absent);
      !evaluated)
    return fail(evaluated.error());
  progress::record(fmt::format("referencePrecision={}\n", reference_fp32 ? "fp32" : "device"));
  support::log::emit(support::log::Level::Info, "mirradine_test", "evaluated host reference",
                     {support::log::Field("elapsed_ms", elapsed_ms(evaluating))});

  const auto& output_descriptions = compiled.outputs;
  // The name is optional, so it is tested before it is compared.
  const auto description = std::ranges::find_if(
      output_descriptions, [](const DiagnosticTensor& d) { return d.name && *d.name == "output.0"; });
  if (description == output_descriptions.end()) return fail(CheckError(CheckError::NoOutputStorage{}));
  const auto tensor = prepared->values.find(description->value);
  if (tensor == prepared->values.end()) return fail(CheckError(CheckError::NoReferenceOutput{}));
  // The position of "output.0" is returned instead of its description; it indexes
  // `compiled.outputs`, so the caller must use the same package. The prepared buffers are moved
  // out, not copied.
  return PreparedReference{std::move(prepared->weights), std::move(prepared->inputs), std::move(tensor->second.values),
                           static_cast<std::size_t>(description - output_descriptions.begin())};
}

// Judges one round in a fixed order: profile, comparison with the host values, then comparison
// with the first round. `tally` carries the largest error and the first output between calls, so
// rounds must come in order starting from k = 0.
std::expected<void, ErrorChain> check_reference_inference(const ipu_package::Application& application,
                                                          const DiagnosticTensor& description,
                                                          std::span<const float> reference,
                                                          const diagnostic::OutputCheck& check,
                                                          std::uint32_t inferences,
                                                          const std::optional<ProfileRequest>& profile,
                                                          std::uint32_t k, std::span<const std::uint8_t> output,
                                                          ReferenceTally& tally) {
  // The profile is written before the comparison, so a failing run keeps it.
  if (profile && k == 0) {
    if (auto written = write_profile(application, output, profile->clock_hz, profile->path); !written)
      return written;
  }
  auto error = diagnostic::verify_logical_output(application, description, output, reference, check);
  if (!error) return fail(error.error());
  // Errors of 0.01, 0.03 and 0.02 over three rounds leave 0.03.
  if (*error > tally.largest) tally.largest = *error;  // a NaN leaves it as it was
  // Later rounds are held against the first one's output. The number passed on counts from one, so
  // k = 1 is named as inference 2.
  if (k >= 1) {
    const auto binding = application.output_binding("output.0");
    if (!binding) return fail(binding.error());
    if (auto same = diagnostic::verify_same_output(*binding, description, tally.first, output, k + 1); !same)
      return fail(same.error());
  } else if (inferences > 1) {
    // A copy is needed because the caller replaces its output buffer in the next round. With a
    // single inference there is nothing to compare later, so none is made.
    tally.first.assign(output.begin(), output.end());
  }
  // Reached only when every comparison of this round has passed.
  progress::record(fmt::format("referenceInference={} numericalTest=PASS\n", k + 1));
  return {};
}

std::expected<ReferenceRunResult, ErrorChain> run_reference(
    InferenceDevice& device, const ipu_package::Application& application,
    const zaz_ozazoda::graph::ComputeGraph& graph, const zaz_ozazoda::package::CompiledPackage& compiled,
    std::uint64_t timeout_seconds,
    const diagnostic::OutputCheck& check, bool reference_fp32, std::uint32_t inferences,
    const std::optional<std::filesystem::path>& save_directory, const std::optional<ProfileRequest>& profile) {
  // A package built for another inference count cannot pass: say so before
  // the host reference is computed and any file is written.
  if (auto counted = check_inference_count(application, inferences); !counted) return fail(counted.error());
  auto prepared = prepare_reference(graph, application, compiled, reference_fp32, save_directory);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const DiagnosticTensor& description = compiled.outputs[prepared->output];

  ReferenceTally tally;
  // The input hook ignores its index and gives the same bytes each round, which is why the outputs
  // can be required to agree. Swapping the weights with an empty temporary gives their memory back
  // at once, where clearing could keep the capacity. The hooks capture locals by reference, which
  // holds because they are called only during this call.
  auto output = run_checked_inferences(
      device, application, prepared->weights,
      [&](std::uint32_t) -> std::expected<std::span<const std::uint8_t>, ErrorChain> { return prepared->inputs; },
      timeout_seconds, inferences, [&](std::uint32_t k, std::span<const std::uint8_t> out) {
        return check_reference_inference(application, description, prepared->reference, check, inferences, profile,
                                         k, out, tally);
      },
      // The image is on the device; a saved copy was written before.
      [&] { Bytes().swap(prepared->weights); });
  if (!output) return std::unexpected(std::move(output.error()));
  if (save_directory) {
    // Written only after all rounds have passed, so a failed run leaves weights.bin and input.bin
    // without a new output.bin.
    if (auto saved = save(*save_directory, "output.bin", *output); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  return ReferenceRunResult{std::move(*output), tally.largest};
}

std::expected<ReferenceRunResult, ErrorChain> run_reference(
    const runtime::DeviceHandle& device, const ipu_package::Application& application,
    const zaz_ozazoda::graph::ComputeGraph& graph, const zaz_ozazoda::package::CompiledPackage& compiled,
    std::uint64_t timeout_seconds, const diagnostic::OutputCheck& check, bool reference_fp32,
    std::uint32_t inferences, const std::optional<std::filesystem::path>& save_directory,
    const std::optional<ProfileRequest>& profile) {
  SessionInferences session(device, &application);
  return run_reference(session, application, graph, compiled, timeout_seconds, check, reference_fp32, inferences,
                       save_directory, profile);
}

// Six decimals, rounded: 0.01234567 prints as 0.012346. The PASS is fixed text, so call this only
// after a run that succeeded.
std::string reference_record(float largest_error) {
  return fmt::format("referenceMaximumAbsoluteError={:.6f} numericalTest=PASS\n", largest_error);
}

std::string mlp_smoke_record(std::uint64_t checks, float largest_error) {
  return fmt::format("mlpNumericalChecks={} maximumAbsoluteError={:.6f} numericalTest=PASS\n", checks, largest_error);
}

}  // namespace korvel::run
