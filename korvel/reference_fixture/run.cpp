/*
 * Runs the cases of a fixture directory through a device and compares each output with the stored
 * one. Parameters are read and packed into one weight image up front; after that two callbacks
 * serve each inference, one packing the inputs of case k and the other saving, comparing and
 * recording its output. The callbacks share the manifest, the value map, a reused input image and
 * the list of failed cases, which live in the run's stack frame. A failed comparison is printed
 * and collected, while an unreadable tensor or a failed write ends the run at once.
 */
#include "korvel/reference_fixture/run.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "korvel/diagnostic/compare.h"
#include "korvel/diagnostic/inputs.h"
#include "korvel/reference_fixture/manifest.h"
#include "korvel/run/device_inferences.h"
#include "korvel/run/progress.h"
#include "korvel/run/run_error.h"

namespace korvel::reference_fixture {

namespace json = support::json;
using support::ErrorChain;
using zaz_ozazoda::graph::GraphInputKind;

namespace {

// The returned std::unexpected converts to whichever std::expected the caller returns, so the run
// and both of its callbacks can share this helper.
template <class E>
std::unexpected<ErrorChain> fail(const E& e) {
  return std::unexpected(ErrorChain::from(e));
}

}  // namespace

std::expected<void, ErrorChain> run(run::InferenceDevice& device, const ipu_package::Application& application,
                                    const zaz_ozazoda::graph::ComputeGraph& graph,
                                    const zaz_ozazoda::package::CompiledPackage& compiled,
                                    const std::filesystem::path& directory, std::uint64_t timeout_seconds,
                                    std::uint32_t inferences) {
  auto manifest = read_manifest(directory, inferences);
  if (!manifest) return fail(manifest.error());

  diagnostic::ValueMap values;
  const json::Value& parameters = member(manifest->document, "parameters");
  for (const auto& input : graph.inputs()) {
    if (input.kind != GraphInputKind::Parameter) continue;
    auto t = tensor(directory, member(parameters, input.name), input.shape.dims);
    if (!t) return fail(FixtureError::context(fmt::format("parameter {}", input.name), std::move(t.error())));
    values.insert_or_assign(input.value, std::move(*t));
  }
  auto weights = diagnostic::pack_bindings(application.weights, compiled.inputs, values);
  if (!weights) return fail(weights.error());
  // The parameters are in the weight image by now. The same map is reused by the input callback,
  // so from here on it holds host inputs alone.
  values.clear();

  // Searched before any inference, so a package without this output fails before the device is
  // used. The iterator points into `compiled.outputs`, which has to outlive the run.
  const auto description = std::ranges::find_if(
      compiled.outputs, [](const diagnostic::DiagnosticTensor& d) { return d.name && *d.name == "output.0"; });
  if (description == compiled.outputs.end()) return fail(FixtureError(FixtureError::NoOutputMetadata{}));

  // Declared outside the callback because the callback returns a view of it. The next call
  // replaces the bytes, so a view is good only until then.
  run::Bytes input_image;
  const auto input = [&](std::uint32_t k) -> std::expected<std::span<const std::uint8_t>, ErrorChain> {
    const json::Value& inputs = member(manifest->cases[k], "inputs");
    for (const auto& graph_input : graph.inputs()) {
      if (graph_input.kind != GraphInputKind::Host) continue;
      auto t = tensor(directory, member(inputs, graph_input.name), graph_input.shape.dims);
      if (!t) return fail(t.error());
      // Overwrites the tensor the previous case stored under the same graph value.
      values.insert_or_assign(graph_input.value, std::move(*t));
    }
    auto image = diagnostic::pack_bindings(application.inputs, compiled.inputs, values);
    if (!image) return fail(image.error());
    input_image = std::move(*image);
    return std::span<const std::uint8_t>(input_image);
  };

  std::vector<std::size_t> failed;
  const auto check = [&](std::uint32_t k, std::span<const std::uint8_t> output) -> std::expected<void, ErrorChain> {
    const json::Value& fixture_case = manifest->cases[k];
    run::progress::record(case_record(fixture_case));
    auto expected = tensor(directory, member(fixture_case, "expected"), description->shape.dims);
    if (!expected) return fail(expected.error());
    // Saved ahead of the comparison, so a case that fails it still leaves its output for
    // inspection.
    if (auto written = write_device_output(directory, k, output); !written) return fail(written.error());
    auto compared = diagnostic::verify_logical_output(application, *description, output, expected->values,
                                                      diagnostic::Cosine{kMinimumCosine});
    if (!compared) {
      // Standard output and error may share a terminal: keep them in order.
      std::fflush(stdout);
      std::fputs(failure_record(ErrorChain::from(compared.error())).c_str(), stderr);
      // The index is kept for `cases_outcome`, and returning success lets the remaining cases run.
      failed.push_back(k);
      return {};
    }
    run::progress::record(pass_record(*compared));
    return {};
  };

  auto ran = run::run_checked_inferences(device, application, *weights, input, timeout_seconds, inferences, check);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // Reached only when the inferences themselves went through; the collected indices decide here
  // whether the run as a whole fails.
  if (auto outcome = cases_outcome(std::move(failed)); !outcome) return fail(outcome.error());
  return {};
}

std::expected<void, ErrorChain> run(const runtime::DeviceHandle& device, const ipu_package::Application& application,
                                    const zaz_ozazoda::graph::ComputeGraph& graph,
                                    const zaz_ozazoda::package::CompiledPackage& compiled,
                                    const std::filesystem::path& directory, std::uint64_t timeout_seconds,
                                    std::uint32_t inferences) {
  run::SessionInferences session(device, &application);
  return run(session, application, graph, compiled, directory, timeout_seconds, inferences);
}

std::expected<void, ErrorChain> checked_run(const run::LoadedRun& loaded) {
  // The logical layouts of inputs and outputs come from the freshly compiled package, so without
  // one nothing can be packed or compared.
  if (loaded.fresh == nullptr)
    return fail(run::RunError(run::RunError::NeedsFreshPackage{"fixture needs logical storage metadata"}));
  const options::Arguments& a = *loaded.args;
  return run(*loaded.device, *loaded.application, *loaded.graph, *loaded.fresh, *a.reference_fixture,
             a.timeout_seconds, a.reference_inferences);
}

}  // namespace korvel::reference_fixture
