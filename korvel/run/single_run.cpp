/*
 * Takes a loaded package through one inference: find its "run" call, start a host session, send
 * the weights, run, collect the output, then wait for the tiles to complete. Each step returns at
 * its first failure, with driver errors wrapped as RunError. The output reaches the caller only
 * after the completion wait has passed.
 */
#include "korvel/run/single_run.h"

#include <cstdio>
#include <limits>

#include "korvel/completion/completion.h"
#include "korvel/run/failure_report.h"

namespace korvel::run {

std::chrono::seconds timeout_duration(std::uint64_t timeout_seconds) {
  using Rep = std::chrono::seconds::rep;
  // The limit is compared as unsigned, before the cast to the signed count. Without it, a timeout
  // of 2^64 - 1 seconds would turn into -1.
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  return std::chrono::seconds(static_cast<Rep>(std::min(timeout_seconds, kMost)));
}

std::expected<ipu_driver::HostBytes, RunError> run_initialized_program(const runtime::DeviceHandle& device,
                                                                       const ipu_package::Application& application,
                                                                       std::span<const std::uint8_t> weights,
                                                                       std::span<const std::uint8_t> input,
                                                                       std::uint64_t timeout_seconds) {
  // Looked up before the session exists, so a package that doesn't fit is refused without starting
  // anything on the device.
  const ipu_package::HostCall* run_call = nullptr;
  for (const auto& call : application.host_exchange.calls) {
    if (call.name == "run") {
      run_call = &call;
      break;
    }
  }
  if (!run_call) return std::unexpected(RunError::NoRunCall{});
  // This function invokes "run" once. A package built for 3 invocations is refused with requested
  // 1, built 3.
  if (run_call->invocations != 1) return std::unexpected(RunError::InferenceCalls{1, run_call->invocations});

  const auto report_to_stderr = [&](const char* key) {
    const std::string report = device_failure_diagnostics(*device, application);
    std::fprintf(stderr, "%s=%s\n", key, report.c_str());
  };

  auto session = runtime::Runtime::host_session(device, application);
  if (!session) return std::unexpected(RunError::Driver{std::move(session.error())});
  if (auto r = session->start(); !r) {
    report_to_stderr("startFailureDiagnostics");
    return std::unexpected(RunError::Driver{std::move(r.error())});
  }
  // The package's own weight bindings decide, not the span passed in: without bindings
  // "initialize" is skipped and `weights` is ignored. The call is collected before "run" is
  // invoked, so a failed upload ends here.
  if (!application.weights.empty()) {
    auto call = session->invoke_streaming_deferred("initialize", weights);
    if (!call) return std::unexpected(RunError::Driver{std::move(call.error())});
    if (auto r = session->collect(*call); !r) return std::unexpected(RunError::Driver{std::move(r.error())});
  }
  auto call = session->invoke_streaming_deferred("run", input);
  if (!call) {
    report_to_stderr("runFailureDiagnostics");
    return std::unexpected(RunError::Driver{std::move(call.error())});
  }
  auto output = session->finish(*call);
  if (!output) return std::unexpected(RunError::Driver{std::move(output.error())});
  // Having the output doesn't yet prove that the tiles finished, so a failed wait discards it. The
  // device report becomes the context's text and the wait's own error stays reachable as its
  // cause.
  if (auto r = completion::diagnose_completion(device, application, timeout_duration(timeout_seconds)); !r) {
    return std::unexpected(RunError::context(
        fmt::format("deviceFailureDiagnostics={}", device_failure_diagnostics(*device, application)),
        std::move(r.error())));
  }
  return std::move(*output);
}

}  // namespace korvel::run
