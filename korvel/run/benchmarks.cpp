/*
 * Runs benchmark workloads, checks their numerical result and turns the cycle counters in the
 * output into throughput records. The GEMM and attention benchmarks feed constant inputs, so that
 * one number is expected everywhere in the output; the MLP benchmark leaves inputs and comparison
 * to the reference run. A result is recorded only after it has passed its check, and timing is
 * added only when profiling is on. Cycle counts come from the start and end samples of the
 * executing tiles, and the slowest tile sets the time. A further record compares that tile's time
 * with operation bounds where both are available.
 */
#include "korvel/run/benchmarks.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "korvel/diagnostic/compare.h"
#include "korvel/run/check_error.h"
#include "korvel/run/critical_tile.h"
#include "korvel/run/device_inferences.h"
#include "korvel/run/profile_report.h"
#include "korvel/run/progress.h"
#include "korvel/run/reference_run.h"
#include "korvel/run/workload.h"
#include "support/arith.h"
#include "zaz-ozazoda/tensor/element_codes.h"

namespace korvel::run {

using diagnostic::DiagnosticTensor;
using support::ErrorChain;

namespace {

// The name is optional and is tested before it is read. The result points into `outputs`, so it is
// valid only as long as the compiled package; null means there is no such output.
const DiagnosticTensor* find_output(std::span<const DiagnosticTensor> outputs) {
  const auto found = std::ranges::find_if(outputs, [](const DiagnosticTensor& d) { return d.name && *d.name == "output.0"; });
  return found == outputs.end() ? nullptr : &*found;
}

// Every element of "output.0" against one value; gives the largest error.
std::expected<float, ErrorChain> verify_constant_output(const ipu_package::Application& application,
                                                        const DiagnosticTensor& description,
                                                        std::span<const std::uint8_t> output, float expected,
                                                        diagnostic::Elementwise tolerance) {
  auto error = diagnostic::verify_constant_output(application, description, output, expected, tolerance);
  if (!error) return chain_failure(error.error());
  return *error;
}

// The cycle interval, the profile report and the active tiles of a profiled run.
std::expected<BenchmarkTiming, ErrorChain> profiled_timing(const ipu_package::Application& application,
                                                           std::span<const std::uint8_t> output,
                                                           std::uint16_t execution_tiles, const BenchmarkRun& run) {
  // Comes first because it rejects missing or mismatched samples, so no report is written for a
  // run that cannot be timed.
  auto interval = benchmark_cycles(application, output, execution_tiles);
  if (!interval) return std::unexpected(std::move(interval.error()));
  if (auto written = write_profile(application, output, run.clock_hz, run.profile_output); !written)
    return std::unexpected(std::move(written.error()));
  auto active = binding_tile_count(application);
  if (!active) return std::unexpected(std::move(active.error()));
  // The two zeros are the input and weight byte counts, which are not known here; the caller fills
  // them in before recording.
  return BenchmarkTiming{*active, execution_tiles, 0, 0, *interval, run.clock_hz};
}

// After a profiled benchmark's record: where its slowest tile spent the run
// against the sum of `bounds` (none when an operation has no bound), when the
// package profiles its steps.
std::expected<void, ErrorChain> record_critical_tile(const ipu_package::Application& application,
                                                     std::span<const std::uint8_t> output, std::uint64_t clock_hz,
                                                     std::uint32_t cycles,
                                                     const std::optional<std::vector<OperationBound>>& bounds) {
  // The extra record is optional: without profiled tiles or without bounds this succeeds and
  // prints nothing.
  if (application.profile_tiles.empty() || !bounds || bounds->empty()) return {};
  auto report = application.profile_report(output, clock_hz);
  if (!report) return chain_failure(report.error());
  // A report that yields no split is skipped as well and is not an error.
  if (const auto split = critical_tile_split(*report)) progress::record(critical_tile_record(*split, *bounds, cycles));
  return {};
}

}  // namespace

// Returns one value per slice, in slice order. Callers depend on that order to match samples of
// different bindings.
std::expected<std::vector<std::uint32_t>, ErrorChain> binding_u32_values(const ipu_package::Application& application,
                                                                         std::span<const std::uint8_t> output,
                                                                         std::string_view name) {
  auto found = application.output_binding(name);
  if (!found) return chain_failure(found.error());
  const ipu_package::Binding& binding = *found->binding;
  std::vector<std::uint32_t> values;
  values.reserve(binding.slices.size());
  for (const auto& slice : binding.slices) {
    // Each sample is a single 32-bit counter, so a slice of any other size cannot be read as one.
    if (slice.size != 4) return chain_failure(CheckError(CheckError::ProfileSliceNotU32{binding.name}));
    std::uint64_t position = 0;
    std::uint64_t end = 0;
    // The slice offset is relative to its binding, hence the sum with the binding's own offset.
    // Both additions are checked before the range test, because a wrapped end could appear to lie
    // inside the output.
    if (support::add_overflows(found->offset, slice.offset, position) || support::add_overflows(position, 4, end))
      return chain_failure(CheckError(CheckError::ProfileOffsetOverflow{}));
    if (end > output.size()) return chain_failure(CheckError(CheckError::ProfileBeyondOutput{binding.name}));
    const std::uint8_t* p = output.data() + position;
    // The counters are stored low byte first.
    values.push_back(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                     std::uint32_t{p[3]} << 24);
  }
  return values;
}

// Pairs start and end samples by index, so both profile bindings must list the tiles in the same
// order. The result holds the longest interval as `cycles` and the shortest as `minimum`.
std::expected<CycleInterval, ErrorChain> benchmark_cycles(const ipu_package::Application& application,
                                                          std::span<const std::uint8_t> output,
                                                          std::uint16_t execution_tiles) {
  auto start = binding_u32_values(application, output, "profile.start-cycle");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = binding_u32_values(application, output, "profile.end-cycle");
  if (!end) return std::unexpected(std::move(end.error()));
  // Both bindings need exactly one sample per executing tile; this also keeps the shared index
  // below in range for both.
  if (start->size() != execution_tiles || end->size() != execution_tiles)
    return chain_failure(CheckError(CheckError::ProfileSamples{start->size(), end->size(), execution_tiles}));
  // The starting values are the opposite extremes, so the first tile replaces both.
  CycleInterval interval{0, std::numeric_limits<std::uint32_t>::max()};
  for (std::size_t i = 0; i < start->size(); ++i) {
    // Unsigned subtraction: a counter that wrapped once still gives the interval.
    const std::uint32_t cycles = (*end)[i] - (*start)[i];
    // The slowest tile decides how long the run took. As an example of a wrapped counter, start
    // 0xFFFFFFF0 and end 0x00000010 give 32 cycles.
    interval.cycles = std::max(interval.cycles, cycles);
    interval.minimum = std::min(interval.minimum, cycles);
  }
  // Later code divides by this interval. With no samples at all the value is still the initial 0,
  // so that case ends here too.
  if (interval.cycles == 0) return chain_failure(CheckError(CheckError::ZeroCycleInterval{}));
  return interval;
}

// Counts distinct tiles that hold part of the output; the set is needed because several slices may
// lie on one tile.
std::expected<std::uint16_t, ErrorChain> binding_tile_count(const ipu_package::Application& application) {
  auto found = application.output_binding("output.0");
  if (!found) return chain_failure(found.error());
  std::set<std::uint32_t> tiles;
  for (const auto& slice : found->binding->slices) tiles.insert(slice.physical_tile);
  // Makes the cast to 16 bits below exact.
  if (tiles.size() > std::numeric_limits<std::uint16_t>::max())
    return chain_failure(CheckError(CheckError::BindingTileCount{}));
  return static_cast<std::uint16_t>(tiles.size());
}

// Serves as the value rule for packing: ones on the left and 0.25 elsewhere make every element of
// the product equal to inner x 0.25.
float gemm_benchmark_input(const DiagnosticTensor& description) {
  return description.name && *description.name == "left" ? 1.0f : 0.25f;
}

// Computes (width x FP16(1 / width)) to the power of `blocks`. The rounding of the reciprocal is
// part of the expected value: for width 72 the FP16 number is 1820 / 131072, so one block gives
// 4095 / 4096, about 0.999756, and not 1.
float projected_attention_expected(std::uint32_t width, std::uint32_t blocks) {
  const float w = static_cast<float>(width);
  const float r = zaz_ozazoda::tensor::f32_from_f16(zaz_ozazoda::tensor::f16_from_f32(1.0f / w));
  float base = w * r;
  float result = 1.0f;
  // Raises the base by repeated squaring: 5 blocks are binary 101, so the result is base times
  // base to the fourth. Zero blocks skip the loop and give 1.
  for (std::uint32_t bits = blocks; bits != 0; bits >>= 1) {
    if (bits & 1u) result *= base;
    // Squared only while higher bits remain, as the walk over the bits has it.
    if (bits > 1) base *= base;
  }
  return result;
}

// Divides by both the cycles and the clock, so callers must have ruled out zero for each. As an
// example, 64 million operations in 1000 cycles at 1 GHz on 1000 tiles take 1 microsecond, which
// is 64 TFLOP/s.
Throughput throughput(double flops, std::uint32_t cycles, std::uint64_t clock_hz, std::uint16_t execution_tiles) {
  const double seconds = static_cast<double>(cycles) / static_cast<double>(clock_hz);
  Throughput t;
  t.microseconds = seconds * 1'000'000.0;
  t.tflops = flops / seconds / 1e12;
  // The peak assumes 128 operations per tile and cycle. The example above has a peak of 128
  // TFLOP/s, hence an efficiency of 50 percent.
  t.peak_tflops = static_cast<double>(execution_tiles) * static_cast<double>(clock_hz) * 128.0 / 1e12;
  t.efficiency_percent = t.tflops / t.peak_tflops * 100.0;
  return t;
}

// Without timing the record has no cycle or throughput fields and says profiling=false, so a
// reader can tell an unprofiled run from a measured one.
std::string gemm_benchmark_record(const GemmBenchmarkShape& s, const std::optional<BenchmarkTiming>& timing,
                                  float maximum_error) {
  const std::string head = fmt::format("workload=gemm-f16-r{}-k{}-c{} benchmark=gemm-f16 rows={} inner={} columns={}",
                                       s.rows, s.inner, s.columns, s.rows, s.inner, s.columns);
  if (!timing) return fmt::format("{} profiling=false maximumAbsoluteError={:.6f}\n", head, maximum_error);
  const double rows = s.rows;
  // Each output element takes `inner` multiplications and as many additions, hence twice the rows.
  // The product is formed in double because it could exceed an integer type for large shapes.
  const double flops = (rows + rows) * static_cast<double>(s.inner) * static_cast<double>(s.columns);
  const Throughput t = throughput(flops, timing->interval.cycles, timing->clock_hz, timing->execution_tiles);
  return fmt::format(
      "{} activeTiles={} executionTiles={} inputBytes={} weightBytes={} cycles={} minimumTileCycles={} "
      "deviceMicroseconds={:.3f} tflops={:.3f} peakTflops={:.3f} efficiencyPercent={:.2f} "
      "maximumAbsoluteError={:.6f}\n",
      head, timing->active_tiles, timing->execution_tiles, timing->input_bytes, timing->weight_bytes,
      timing->interval.cycles, timing->interval.minimum, t.microseconds, t.tflops, t.peak_tflops,
      t.efficiency_percent, maximum_error);
}

// Both forms start with the same workload name; only the profiled one reports tiles, bytes and
// throughput.
std::string mlp_benchmark_record(const MlpBenchmarkShape& s, const std::optional<BenchmarkTiming>& timing,
                                 float maximum_error) {
  const std::string workload = fmt::format("workload=siglip-mlp-f16-b{}-t{}-d{}-h{}-n{} benchmark=siglip-mlp-f16",
                                           s.batch, s.tokens, s.dimension, s.hidden, s.blocks);
  if (!timing) {
    return fmt::format(
        "{} batch={} tokens={} dimension={} hiddenDimension={} blocks={} biases=false profiling=false "
        "maximumAbsoluteError={:.6f}\n",
        workload, s.batch, s.tokens, s.dimension, s.hidden, s.blocks, maximum_error);
  }
  // Widened before multiplying, so batch x tokens cannot wrap in 32 bits.
  const std::uint64_t rows = std::uint64_t{s.batch} * s.tokens;
  // The factor 4 stands for two matrix products per block, into the hidden width and back, at 2
  // operations per inner step. With 6 rows, dimension 4, hidden width 8 and one block that is 6 x
  // 4 x 4 x 8 = 768.
  const double flops = static_cast<double>(rows) * 4.0 * static_cast<double>(s.dimension) *
                       static_cast<double>(s.hidden) * static_cast<double>(s.blocks);
  const Throughput t = throughput(flops, timing->interval.cycles, timing->clock_hz, timing->execution_tiles);
  return fmt::format(
      "{} batch={} tokens={} rows={} dimension={} hiddenDimension={} blocks={} biases=false activeTiles={} "
      "executionTiles={} inputBytes={} weightBytes={} cycles={} minimumTileCycles={} deviceMicroseconds={:.3f} "
      "effectiveGemmTflops={:.3f} peakTflops={:.3f} efficiencyPercent={:.2f} maximumAbsoluteError={:.6f}\n",
      workload, s.batch, s.tokens, rows, s.dimension, s.hidden, s.blocks, timing->active_tiles,
      timing->execution_tiles, timing->input_bytes, timing->weight_bytes, timing->interval.cycles,
      timing->interval.minimum, t.microseconds, t.tflops, t.peak_tflops, t.efficiency_percent, maximum_error);
}

// Formats a result that has already passed: the PASS text is fixed, so call it only after the
// output check succeeded.
std::string projected_attention_record(std::uint64_t checks, std::uint32_t blocks, float expected,
                                       float maximum_error) {
  return fmt::format("attentionNumericalChecks={} blocks={} expected={:.6f} maxError={:.6f} numericalTest=PASS\n",
                     checks, blocks, expected, maximum_error);
}

// The caller supplies the leading text and the operation count, which lets one record format serve
// different graphs. `clock_hz` and the interval must be nonzero, because both are divisors in
// `throughput`.
std::string device_cycles_record(std::string_view head, double flops, const CycleInterval& interval,
                                 std::uint64_t clock_hz, std::uint16_t execution_tiles) {
  const Throughput t = throughput(flops, interval.cycles, clock_hz, execution_tiles);
  return fmt::format(
      "{} cycles={} minimumTileCycles={} deviceMicroseconds={:.3f} flop={:.0f} tflops={:.3f} peakTflops={:.3f} "
      "efficiencyPercent={:.2f}\n",
      head, interval.cycles, interval.minimum, t.microseconds, flops, t.tflops, t.peak_tflops, t.efficiency_percent);
}

std::expected<void, ErrorChain> record_graph_cycles(const ipu_package::Application& application,
                                                    std::span<const std::uint8_t> output,
                                                    const zaz_ozazoda::graph::ComputeGraph& graph,
                                                    std::string_view head, std::uint16_t execution_tiles,
                                                    std::uint64_t clock_hz) {
  // Refused up front, since the throughput computation divides by the clock.
  if (clock_hz == 0) return chain_failure(CheckError(CheckError::BenchmarkClock{}));
  auto interval = benchmark_cycles(application, output, execution_tiles);
  if (!interval) return std::unexpected(std::move(interval.error()));
  // The operation count is taken from the whole graph, so the rate covers everything the graph
  // counts and not a single product.
  progress::record(device_cycles_record(head, graph_flops(graph), *interval, clock_hz, execution_tiles));
  return record_critical_tile(application, output, clock_hz, interval->cycles,
                              graph_kernel_bounds(graph, execution_tiles));
}

// Wraps the multi-inference runner for a single inference. Its check callback accepts any output,
// so success here means only that the run completed; comparing the returned bytes is left to the
// caller. The input callback hands out the caller's own span, which must therefore stay valid for
// the whole call.
std::expected<ipu_driver::HostBytes, ErrorChain> run_once(InferenceDevice& device,
                                                          const ipu_package::Application& application,
                                                          std::span<const std::uint8_t> weights,
                                                          std::span<const std::uint8_t> input,
                                                          std::uint64_t timeout_seconds) {
  return run_checked_inferences(
      device, application, weights,
      [&](std::uint32_t) -> std::expected<std::span<const std::uint8_t>, ErrorChain> { return input; },
      timeout_seconds, 1,
      [](std::uint32_t, std::span<const std::uint8_t>) -> std::expected<void, ErrorChain> { return {}; });
}

// Validates shape and clock before touching the device, then packs constants, runs once and checks
// the output. Timing is evaluated last, so a wrong product never gets a throughput record.
std::expected<void, ErrorChain> run_gemm_benchmark(InferenceDevice& device, const ipu_package::Application& application,
                                                   const zaz_ozazoda::package::CompiledPackage& compiled,
                                                   const GemmBenchmarkShape& shape, const BenchmarkRun& run) {
  if (auto valid = validate_benchmark_shape(shape.rows, shape.inner, shape.columns); !valid) return chain_failure(valid.error());
  if (run.clock_hz == 0) return chain_failure(CheckError(CheckError::BenchmarkClock{}));
  auto images = diagnostic::pack_constant_inputs(application, compiled.inputs, gemm_benchmark_input);
  if (!images) return chain_failure(images.error());
  // The pair holds the weights first and the host input second; these names also supply the byte
  // counts for the record.
  const auto& [weights, input] = *images;
  auto output = run_once(device, application, weights, input, run.timeout_seconds);
  if (!output) return std::unexpected(std::move(output.error()));

  const DiagnosticTensor* description = find_output(compiled.outputs);
  if (!description) return chain_failure(CheckError(CheckError::BenchmarkNoOutputStorage{}));
  // Each element sums `inner` products of 1 and 0.25: an inner size of 128 gives 32.
  const float expected = static_cast<float>(shape.inner) * 0.25f;
  auto error = verify_constant_output(application, *description, *output, expected, {0.01f, 0.002f});
  if (!error) return std::unexpected(std::move(error.error()));
  // Ends before the cycle samples are read, so an unprofiled run does not need them in the
  // package.
  if (!run.profiling) {
    progress::record(gemm_benchmark_record(shape, std::nullopt, *error));
    return {};
  }
  auto timing = profiled_timing(application, *output, shape.tiles, run);
  if (!timing) return std::unexpected(std::move(timing.error()));
  // Replaces the zeros left by `profiled_timing`; it must happen before the record is formatted.
  timing->input_bytes = input.size();
  timing->weight_bytes = weights.size();
  progress::record(gemm_benchmark_record(shape, *timing, *error));
  // Stays empty when no even-split bound exists for this shape, and `record_critical_tile` then
  // prints nothing.
  std::optional<std::vector<OperationBound>> bounds;
  if (const auto bound = even_split_gemm_bound(shape.rows, shape.inner, shape.columns, shape.tiles))
    bounds = std::vector{product_bound(*bound)};
  return record_critical_tile(application, *output, run.clock_hz, timing->interval.cycles, bounds);
}

// Differs from the other benchmarks in that the expected values come from `run_reference`, which
// gives back both the largest error and the raw output. That output is reused for the timing, so
// the device is not run a second time for it.
std::expected<void, ErrorChain> run_siglip_mlp_benchmark(InferenceDevice& device,
                                                         const ipu_package::Application& application,
                                                         const zaz_ozazoda::graph::ComputeGraph& graph,
                                                         const zaz_ozazoda::package::CompiledPackage& compiled,
                                                         const MlpBenchmarkShape& shape, const BenchmarkRun& run) {
  if (auto valid = validate_mlp_benchmark_shape(shape.batch, shape.tokens, shape.dimension, shape.hidden); !valid)
    return chain_failure(valid.error());
  if (run.clock_hz == 0) return chain_failure(CheckError(CheckError::BenchmarkClock{}));
  auto reference = run_reference(device, application, graph, compiled, run.timeout_seconds,
                                 diagnostic::Elementwise{0.03f, 0.05f}, false, 1, std::nullopt, std::nullopt);
  // A failed reference run returns here, before anything is recorded.
  if (!reference) return std::unexpected(std::move(reference.error()));
  if (!run.profiling) {
    progress::record(mlp_benchmark_record(shape, std::nullopt, reference->largest_error));
    return {};
  }
  auto timing = profiled_timing(application, reference->output, shape.tiles, run);
  if (!timing) return std::unexpected(std::move(timing.error()));
  // The packed images are not at hand here as they are in the GEMM benchmark, so the sizes are
  // summed from the application's bindings.
  auto input_bytes = ipu_package::total_byte_len(application.inputs);
  if (!input_bytes) return chain_failure(input_bytes.error());
  auto weight_bytes = ipu_package::total_byte_len(application.weights);
  if (!weight_bytes) return chain_failure(weight_bytes.error());
  timing->input_bytes = *input_bytes;
  timing->weight_bytes = *weight_bytes;
  progress::record(mlp_benchmark_record(shape, *timing, reference->largest_error));
  // Each block's products and GeLU.
  return record_critical_tile(application, reference->output, run.clock_hz, timing->interval.cycles,
                              graph_kernel_bounds(graph, shape.tiles));
}

// Feeds ones through projections filled with 1 / width, so every output element should equal the
// value from `projected_attention_expected`. Unlike the GEMM benchmark, it prints its numerical
// record with or without profiling and adds the cycle record separately.
std::expected<void, ErrorChain> run_projected_attention_benchmark(InferenceDevice& device,
                                                                  const ipu_package::Application& application,
                                                                  const zaz_ozazoda::package::CompiledPackage& compiled,
                                                                  const AttentionBenchmark& shape,
                                                                  const BenchmarkRun& run) {
  // Each head is 72 wide, so 2 heads give 144. The multiplication is checked because a wrapped
  // width would yield wrong constants and a wrong expected value.
  std::uint32_t width = 0;
  if (support::mul_overflows(shape.heads, std::uint32_t{72}, width))
    return chain_failure(RunError(RunError::AttentionWidth{}));
  const float inverse = 1.0f / static_cast<float>(width);
  // Only the tensor named "input" is filled with ones; everything else that is packed, named or
  // not, gets the reciprocal. The rule captures `inverse` by reference and is used within this
  // function only.
  const diagnostic::ValueRule rule = [&](const DiagnosticTensor& d) {
    return d.name && *d.name == "input" ? 1.0f : inverse;
  };
  auto images = diagnostic::pack_constant_inputs(application, compiled.inputs, rule);
  if (!images) return chain_failure(images.error());
  auto output = run_once(device, application, images->first, images->second, run.timeout_seconds);
  if (!output) return std::unexpected(std::move(output.error()));
  // Written ahead of the output check, so the report survives a numerical failure. It does not
  // depend on the profiling flag.
  if (auto written = write_profile(application, *output, run.clock_hz, run.profile_output); !written) return written;

  const DiagnosticTensor* description = find_output(compiled.outputs);
  if (!description) return chain_failure(CheckError(CheckError::AttentionNoOutputStorage{}));
  // Limits the block count to the signed 32-bit range before the expected value is computed.
  if (shape.blocks > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return chain_failure(CheckError(CheckError::IntegerConversion{}));
  // Takes the same width that produced `inverse`, so the expected value includes the rounding
  // error of exactly that constant.
  const float expected = projected_attention_expected(width, shape.blocks);
  auto error = verify_constant_output(application, *description, *output, expected, {0.02f, 0.0f});
  if (!error) return std::unexpected(std::move(error.error()));
  progress::record(projected_attention_record(description->shape.elements(), shape.blocks, expected, *error));
  // The cycle record needs the graph for its operation count and bounds; without one the numerical
  // record above is the whole result.
  if (!run.profiling || shape.graph == nullptr) return {};
  const std::string head = fmt::format("benchmark=siglip-attention-f16 heads={} blocks={}", shape.heads, shape.blocks);
  return record_graph_cycles(application, *output, *shape.graph, head, shape.tiles, run.clock_hz);
}

// Opens a session for this one call and forwards to the overload on the device interface, which
// holds all the checks.
std::expected<void, ErrorChain> run_gemm_benchmark(const runtime::DeviceHandle& device,
                                                   const ipu_package::Application& application,
                                                   const zaz_ozazoda::package::CompiledPackage& compiled,
                                                   const GemmBenchmarkShape& shape, const BenchmarkRun& run) {
  SessionInferences session(device, &application);
  return run_gemm_benchmark(session, application, compiled, shape, run);
}

std::expected<void, ErrorChain> run_siglip_mlp_benchmark(const runtime::DeviceHandle& device,
                                                         const ipu_package::Application& application,
                                                         const zaz_ozazoda::graph::ComputeGraph& graph,
                                                         const zaz_ozazoda::package::CompiledPackage& compiled,
                                                         const MlpBenchmarkShape& shape, const BenchmarkRun& run) {
  // Declared before the forwarding call and destroyed after it, so the session covers the complete
  // reference run.
  SessionInferences session(device, &application);
  return run_siglip_mlp_benchmark(session, application, graph, compiled, shape, run);
}

std::expected<void, ErrorChain> run_projected_attention_benchmark(const runtime::DeviceHandle& device,
                                                                  const ipu_package::Application& application,
                                                                  const zaz_ozazoda::package::CompiledPackage& compiled,
                                                                  const AttentionBenchmark& shape,
                                                                  const BenchmarkRun& run) {
  // The session keeps a pointer to `application`, which the caller must keep alive until this
  // function returns.
  SessionInferences session(device, &application);
  return run_projected_attention_benchmark(session, application, compiled, shape, run);
}

}  // namespace korvel::run
