/*
 * Runs a package on the device and compares its tensors at each checkpoint with values computed on
 * the host. The host evaluation comes first; then the "run" call polls service_checkpoint, which
 * waits for the supervisors to stop, checks sampled elements and resumes the tiles.
 * CheckpointProgress carries the state between polls: the counter names the next checkpoint, and
 * the resumed flag says that tile 0 may still show the last stop. After the call the counter must
 * match the package's checkpoint count before completion is checked and results are collected.
 */
#include "korvel/diagnostic/checkpoint_run.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "ipu-driver/requests.h"
#include "ipu-driver/tile_state.h"
#include "korvel/completion/completion.h"
#include "korvel/diagnostic/element_lookup.h"
#include "korvel/diagnostic/interpreter.h"
#include "korvel/run/failure_report.h"
#include "korvel/run/progress.h"
#include "runtime/runtime.h"
#include "support/arith.h"
#include "support/log.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/package/compiled_package.h"

namespace korvel::diagnostic {

namespace {

constexpr std::uint32_t kSupervisor = 0;
// The state of a supervisor held at a breakpoint. The completion wait looks for other values, 0
// and 3.
constexpr std::uint32_t kStopped = 2;
// Limits the mismatches kept for one tensor; the comparison itself still covers the remaining
// samples.
constexpr std::size_t kRecordedFailures = 16;
constexpr const char* kTarget = "mirradine_test::diagnostic";

std::unexpected<DiagnosticError> driver(ipu_driver::DriverError e) {
  return std::unexpected(DiagnosticError(DiagnosticError::Driver{std::move(e)}));
}

// The exception code a tile halted at `breakpoint` reports.
std::uint32_t expected_code(std::uint8_t breakpoint) { return breakpoint == 0 ? 2 : 3; }

// Takes bits 4..7, so a status of 0x35 gives code 3.
std::uint32_t exception_code(std::uint32_t status) { return (status >> 4) & 0xF; }

// NaN-ignoring maximum.
float larger(float current, float candidate) { return candidate > current ? candidate : current; }

}  // namespace

std::vector<std::uint64_t> sample_indices(std::uint64_t n, std::uint64_t limit) {
  // A limit of 0 is treated as 1, so a nonempty tensor has at least one element checked.
  limit = std::max<std::uint64_t>(limit, 1);
  std::vector<std::uint64_t> indices;
  // An empty tensor also ends here with no indices, which keeps n - 1 below from wrapping.
  if (limit >= n) {
    indices.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) indices.push_back(i);
    return indices;
  }
  // Handled apart because limit - 1, passed on below, would be 0.
  if (limit == 1) return {0};
  indices.reserve(limit);
  for (std::uint64_t k = 0; k < limit; ++k) {
    const auto i = spread_index(k, n - 1, limit - 1);
    // Skips an index equal to the one before it. The caller compares the number of samples with
    // the number of map entries, which can agree only if the indices are distinct.
    if (indices.empty() || indices.back() != i) indices.push_back(i);
  }
  return indices;
}

// Works in two steps: it first gathers a device value for the sampled indices from the shards,
// then compares them with the reference. Comparing afterwards lets a sample be found in any shard,
// and one missing from all of them is reported as absent.
std::expected<TensorSamples, DiagnosticError> check_tensor_samples(ipu_driver::Device& device,
                                                                  const DiagnosticTensor& tensor,
                                                                  const HostTensor& reference,
                                                                  std::uint32_t operation, const SampleCheck& check) {
  const std::uint64_t n = tensor.shape.elements();
  const std::vector<std::uint64_t> samples = sample_indices(n, check.sample_limit);
  std::map<std::uint64_t, float> device_values;
  // Words already read, keyed by tile and aligned address, so that samples sharing a word cost one
  // device read.
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> words;
  for (const DiagnosticShard& shard : tensor.shards) {
    // Once each sample has a value, the remaining shards need no lookup.
    if (device_values.size() == samples.size()) break;
    auto lookup = ShardLookup::make(tensor, shard);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    for (std::uint64_t index : samples) {
      // The first shard that yields an element supplies its value; copies in later shards are not
      // compared.
      if (device_values.contains(index)) continue;
      const auto offset = lookup->offset(index);
      if (!offset) continue;
      std::uint32_t address = 0;
      if (support::add_overflows(shard.address, *offset, address))
        return std::unexpected(DiagnosticError::TensorAddressOverflow{});
      // The device is read by aligned word: an element at 0x50006 is found in the word at 0x50004,
      // starting at byte 2.
      const std::pair key{shard.physical_tile, address & ~3u};
      auto cached = words.find(key);
      if (cached == words.end()) {
        auto word = device.read_tile_word(key.first, key.second);
        if (!word) return driver(std::move(word.error()));
        cached = words.emplace(key, *word).first;
      }
      // The element's bytes from its position in the word to the word's end.
      std::uint8_t bytes[4];
      // Splits the word with its lowest byte first: 0x44332211 becomes 11, 22, 33, 44, and an
      // element at byte 2 is decoded from 33, 44.
      for (int b = 0; b < 4; ++b) bytes[b] = static_cast<std::uint8_t>(cached->second >> (8 * b));
      const std::size_t first = address % 4;
      auto value = decode_value(std::span<const std::uint8_t>(bytes + first, 4 - first), tensor.precision);
      if (!value) return std::unexpected(std::move(value.error()));
      device_values.emplace(index, *value);
    }
  }

  std::vector<DiagnosticError::Mismatch> failures;
  float largest = 0;
  for (std::uint64_t index : samples) {
    auto found = device_values.find(index);
    if (found == device_values.end()) return std::unexpected(DiagnosticError::SampleAbsent{tensor.value.value, index});
    if (index >= reference.values.size()) return std::unexpected(DiagnosticError::ReferenceSampleOutOfRange{});
    // With a reference of 2, rtol 0.01 and atol 0.001 the allowed error is about 0.021. A device
    // value that is not finite fails whatever the tolerance.
    const float d = found->second;
    const float r = reference.values[static_cast<std::size_t>(index)];
    const float e = std::fabs(d - r);
    // A non-finite reference alone does not fail a sample: its error is NaN or compares as not above.
    const bool failed = !std::isfinite(d) || e > std::fabs(r) * check.rtol + check.atol;
    if (failed && failures.size() < kRecordedFailures) failures.push_back({index, r, d, e});
    // Updated for passing samples and for failures beyond the recorded 16 as well.
    largest = larger(largest, e);
  }
  if (!failures.empty()) {
    return std::unexpected(DiagnosticError::CheckpointComparison{operation, tensor.value.value, std::move(failures)});
  }
  return TensorSamples{samples.size(), largest};
}

std::expected<void, ipu_driver::DriverError> resume_supervisors(ipu_driver::Device& device,
                                                                std::span<const std::uint16_t> tiles) {
  for (std::uint16_t t : tiles) {
    // The resume word is written at the address where the supervisor stopped, so the counter has
    // to be read first. The write goes through the stopped context and therefore comes before the
    // exception is cleared. An error returns at once and leaves the later tiles untouched.
    auto pc = device.read_tile_program_counter(t, kSupervisor);
    if (!pc) return std::unexpected(std::move(pc.error()));
    if (auto w = device.write_tile_word_from_stopped_context(t, kSupervisor, *pc, kResumeWord); !w) return w;
    if (auto c = device.clear_tile_exception(t, kSupervisor); !c) return c;
  }
  return {};
}

// Called once per poll. Success may also mean that there was nothing to do yet: the function
// returns early while tiles are still running, and a later poll tries again.
std::expected<void, DiagnosticError> service_checkpoint(CheckpointProgress& progress, ipu_driver::Device& device,
                                                        const ipu_package::Application& application,
                                                        std::span<const DiagnosticCheckpoint> checkpoints,
                                                        const ValueMap& reference, const SampleCheck& check) {
  // Tile 0 is read below without a further check, so an empty package has to be refused here.
  if (application.tiles.empty()) return std::unexpected(DiagnosticError::NoTiles{});
  std::vector<std::uint16_t> tiles;
  tiles.reserve(application.tiles.size());
  for (const auto& image : application.tiles) {
    if (image.physical_tile > std::numeric_limits<std::uint16_t>::max())
      return std::unexpected(DiagnosticError::IntegerConversion{});
    tiles.push_back(static_cast<std::uint16_t>(image.physical_tile));
  }

  auto first_state = device.tile_context_state(tiles[0], kSupervisor);
  if (!first_state) return driver(std::move(first_state.error()));
  // After a resume, tile 0 may still look stopped. If it is running, the old stop is over; if it
  // is stopped, the exception code tells the old breakpoint from the next one. This relies on
  // neighbouring checkpoints having different codes.
  if (progress.resumed) {
    if (*first_state != kStopped) {
      progress.resumed = false;
      return {};
    }
    auto status = device.read_tile_context_status(tiles[0], kSupervisor);
    if (!status) return driver(std::move(status.error()));
    // The counter has already moved on, so with a counter of 3 the last stop was checkpoint 2. The
    // maximum keeps 0 from wrapping.
    const std::uint64_t previous = std::max<std::uint64_t>(progress.counter, 1) - 1;
    if (previous >= checkpoints.size()) return std::unexpected(DiagnosticError::PreviousCheckpointMissing{});
    // Tile 0 has not left the last breakpoint yet.
    if (exception_code(*status) == expected_code(checkpoints[previous].breakpoint)) return {};
    progress.resumed = false;
  } else if (*first_state != kStopped) {
    return {};
  }
  // Tensors may be spread over many tiles, so nothing is read until the whole set has stopped.
  for (std::uint16_t t : tiles) {
    auto state = device.tile_context_state(t, kSupervisor);
    if (!state) return driver(std::move(state.error()));
    if (*state != kStopped) return {};
  }

  // A stop after the last listed checkpoint is an error, not something to resume from.
  if (progress.counter >= checkpoints.size())
    return std::unexpected(DiagnosticError::ExtraCheckpoint{progress.counter});
  const DiagnosticCheckpoint& checkpoint = checkpoints[progress.counter];
  const std::uint32_t operation = checkpoint.operation.value;
  // Checks the stop reason on the full set of tiles before reading tensor data, so that values
  // from a wrong stop are not compared.
  for (std::uint16_t t : tiles) {
    auto status = device.read_tile_context_status(t, kSupervisor);
    if (!status) return driver(std::move(status.error()));
    if (exception_code(*status) != expected_code(checkpoint.breakpoint)) {
      const auto exception = ipu_driver::tile_exception_from_status(*status);
      return std::unexpected(
          DiagnosticError::WrongStop{t, operation, std::string(ipu_driver::display_name(exception)), *status});
    }
  }

  std::uint64_t samples = 0;
  float largest = 0;
  for (const DiagnosticTensor& tensor : checkpoint.tensors) {
    auto found = reference.find(tensor.value);
    if (found == reference.end()) return std::unexpected(DiagnosticError::ReferenceMissing{tensor.value.value});
    // The reference lookup comes first, so a missing reference fails even for a tensor without
    // shards. Skipped tensors still count in the recorded tensor total but add no samples.
    if (tensor.shards.empty()) {
      support::log::emit(support::log::Level::Warn, kTarget,
                         "operator result has no materialized canonical storage; skipping readback",
                         {support::log::Field("operation", operation), support::log::Field("value", tensor.value.value)});
      continue;
    }
    auto checked = check_tensor_samples(device, tensor, found->second, operation, check);
    if (!checked) return std::unexpected(std::move(checked.error()));
    samples += checked->samples;
    largest = larger(largest, checked->largest);
  }
  run::progress::record(fmt::format("checkpoint={} operation={} tensors={} samples={} maximumAbsoluteError={:.6f}\n",
                                    progress.counter, operation, checkpoint.tensors.size(), samples, largest));

  // The flag and the counter change only after the resume has succeeded; on failure the counter
  // still names this checkpoint. The next poll depends on the two changing together.
  if (auto resumed = resume_supervisors(device, tiles); !resumed) return driver(std::move(resumed.error()));
  progress.resumed = true;
  ++progress.counter;
  return {};
}

std::expected<void, support::ErrorChain> run(const std::shared_ptr<ipu_driver::Device>& device,
                                             const zaz_ozazoda::graph::ComputeGraph& graph,
                                             const ipu_package::Application& application,
                                             const zaz_ozazoda::package::CompiledPackage& package,
                                             std::uint64_t sample_limit, std::chrono::seconds timeout, float atol,
                                             float rtol) {
  const auto chain = [](const auto& e) { return std::unexpected(support::ErrorChain::from(e)); };
  // Host preparation and evaluation finish before the session is created, so a failure there ends
  // the run before any device call made here.
  auto prepared = prepare_inputs(graph, application, package.inputs, false);
  if (!prepared) return chain(prepared.error());
  if (auto evaluated = evaluate_operations(graph.operations(), graph, prepared->values, package.value_precisions,
                                           package.multiply_precisions, input_source(graph, package.inputs, false));
      !evaluated)
    return chain(evaluated.error());

  auto session = runtime::Runtime::host_session(device, application);
  if (!session) return chain(session.error());
  if (auto started = session->start(); !started) return chain(started.error());
  // Weights go in through a separate "initialize" call, which is collected before "run" is
  // invoked. A package without weights skips it.
  if (!application.weights.empty()) {
    auto call = session->invoke_streaming_deferred("initialize", prepared->weights);
    if (!call) return chain(call.error());
    if (auto collected = session->collect(*call); !collected) return chain(collected.error());
  }

  CheckpointProgress progress;
  const SampleCheck check{sample_limit, atol, rtol};
  // Captures progress, check and the prepared values by reference, so the callback must not be
  // used after this function returns.
  const ipu_driver::DevicePollCallback poll =
      [&](const std::shared_ptr<ipu_driver::Device>& polled) -> std::expected<void, ipu_driver::DriverError> {
    auto serviced = service_checkpoint(progress, *polled, application, package.checkpoints, prepared->values, check);
    // The wait ends with the outermost message alone.
    if (!serviced) return std::unexpected(ipu_driver::DriverError::invalid(serviced.error().message()));
    return {};
  };
  auto call = session->invoke_streaming_deferred_with_poll("run", prepared->inputs, poll);
  if (!call) {
    // Gathering the device diagnostics is extra work, so it is done only when the message will be
    // logged.
    if (support::log::enabled(support::log::Level::Error, kTarget)) {
      support::log::emit(support::log::Level::Error, kTarget, "diagnostic run failed",
                         {support::log::Field("error", call.error().message()),
                          support::log::Field("completed", progress.counter),
                          support::log::Field("device", run::device_failure_diagnostics(*device, application))});
    }
    return chain(call.error());
  }
  // A call that succeeds can still have stopped too few times; without this test, unchecked
  // checkpoints would pass unnoticed.
  if (progress.counter != package.checkpoints.size())
    return chain(DiagnosticError(DiagnosticError::MissingCheckpoints{progress.counter, package.checkpoints.size()}));
  // The host mark is written before the completion wait, and the call is collected only after that
  // wait has succeeded.
  if (auto marked = device->write_sync_mark(ipu_driver::kMarkHost, 1); !marked) return chain(marked.error());
  if (auto done = completion::diagnose_completion(device, application, timeout); !done) return chain(done.error());
  if (auto collected = session->collect(*call); !collected) return chain(collected.error());
  // Reached only when the checkpoints, the completion check and the collection have all succeeded,
  // so PASS is not recorded for a partial run.
  run::progress::record(
      fmt::format("diagnosticCheckpoints={} sampleLimit={} numericalTest=PASS\n", progress.counter, sample_limit));
  return {};
}

}  // namespace korvel::diagnostic
