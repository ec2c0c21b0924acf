#pragma once
// The benchmark workloads: one run of a compiled package with constant
// inputs (or the host reference for the MLP), its output checked, and the
// per-tile cycle counters of a profiled package turned into device time and
// throughput.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-driver/host_staging.h"
#include "ipu-package/application.h"
#include "korvel/diagnostic/host_tensor.h"
#include "korvel/diagnostic/inputs.h"
#include "runtime/runtime.h"
#include "support/error.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/package/compiled_package.h"

namespace korvel::run {

class InferenceDevice;

// What every benchmark takes from the command line besides its shape.
struct BenchmarkRun {
  std::uint64_t clock_hz = 0;
  std::uint64_t timeout_seconds = 0;
  std::optional<std::filesystem::path> profile_output;
  bool profiling = true;  // false with --no-profile; the attention benchmark has none
};

struct GemmBenchmarkShape {
  std::uint16_t tiles = 0;  // execution tiles
  std::uint32_t rows = 0;
  std::uint32_t inner = 0;
  std::uint32_t columns = 0;
};

struct MlpBenchmarkShape {
  std::uint16_t tiles = 0;  // execution tiles
  std::uint32_t batch = 0;
  std::uint32_t tokens = 0;
  std::uint32_t dimension = 0;
  std::uint32_t hidden = 0;
  std::uint32_t blocks = 0;
};

// The largest per-tile interval (what the records call cycles) and the smallest.
struct CycleInterval {
  std::uint32_t cycles = 0;
  std::uint32_t minimum = 0;
  bool operator==(const CycleInterval&) const = default;
};

// The u32 in every 4-byte slice of the output binding `name`, in slice order,
// read from `output` (all output bindings' data end to end).
std::expected<std::vector<std::uint32_t>, support::ErrorChain> binding_u32_values(
    const ipu_package::Application& application, std::span<const std::uint8_t> output, std::string_view name);

// The per-tile intervals between "profile.start-cycle" and "profile.end-cycle"
// (modulo 2^32); both must hold one sample per execution tile.
std::expected<CycleInterval, support::ErrorChain> benchmark_cycles(const ipu_package::Application& application,
                                                                   std::span<const std::uint8_t> output,
                                                                   std::uint16_t execution_tiles);

// The number of distinct physical tiles holding a slice of "output.0".
std::expected<std::uint16_t, support::ErrorChain> binding_tile_count(const ipu_package::Application& application);

// 1.0 for "left", 0.25 for every other input.
float gemm_benchmark_input(const diagnostic::DiagnosticTensor& description);

// b^blocks with b = w x FP16(1 / w), by square-and-multiply in single precision.
float projected_attention_expected(std::uint32_t width, std::uint32_t blocks);

// Device time and throughput of a profiled run, in double precision.
struct Throughput {
  double microseconds = 0;
  double tflops = 0;
  double peak_tflops = 0;
  double efficiency_percent = 0;
};
Throughput throughput(double flops, std::uint32_t cycles, std::uint64_t clock_hz, std::uint16_t execution_tiles);

// What a profiled record shows beyond the shape.
struct BenchmarkTiming {
  std::uint16_t active_tiles = 0;
  std::uint16_t execution_tiles = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t weight_bytes = 0;
  CycleInterval interval;
  std::uint64_t clock_hz = 0;
};

// The result records, each one line ending in a newline; without a timing the
// unprofiled form.
std::string gemm_benchmark_record(const GemmBenchmarkShape& shape, const std::optional<BenchmarkTiming>& timing,
                                  float maximum_error);
std::string mlp_benchmark_record(const MlpBenchmarkShape& shape, const std::optional<BenchmarkTiming>& timing,
                                 float maximum_error);
std::string projected_attention_record(std::uint64_t checks, std::uint32_t blocks, float expected,
                                       float maximum_error);
// "{head} cycles={} minimumTileCycles={} deviceMicroseconds={:.3} flop={:.0}
// tflops={:.3} peakTflops={:.3} efficiencyPercent={:.2}": a graph's device time
// and its products' throughput against the execution tiles' peak.
std::string device_cycles_record(std::string_view head, double flops, const CycleInterval& interval,
                                 std::uint64_t clock_hz, std::uint16_t execution_tiles);

// After a profiled run of `graph`'s package: its device cycles record (headed
// `head`, counting `graph_flops`), then where its slowest tile spent the run
// against the graph's kernel bound when the package profiles its steps.
std::expected<void, support::ErrorChain> record_graph_cycles(const ipu_package::Application& application,
                                                             std::span<const std::uint8_t> output,
                                                             const zaz_ozazoda::graph::ComputeGraph& graph,
                                                             std::string_view head, std::uint16_t execution_tiles,
                                                             std::uint64_t clock_hz);

// One "run" of the package with `input`, the weights uploaded first; gives
// the collected output.
std::expected<ipu_driver::HostBytes, support::ErrorChain> run_once(InferenceDevice& device,
                                                                   const ipu_package::Application& application,
                                                                   std::span<const std::uint8_t> weights,
                                                                   std::span<const std::uint8_t> input,
                                                                   std::uint64_t timeout_seconds);

// A profiled package with per-step samples also prints, after the benchmark
// record, where its slowest tile spends its cycles against the even-split
// kernel bound of its operations (`critical_tile_record`).
std::expected<void, support::ErrorChain> run_gemm_benchmark(InferenceDevice& device,
                                                            const ipu_package::Application& application,
                                                            const zaz_ozazoda::package::CompiledPackage& compiled,
                                                            const GemmBenchmarkShape& shape, const BenchmarkRun& run);
std::expected<void, support::ErrorChain> run_gemm_benchmark(const runtime::DeviceHandle& device,
                                                            const ipu_package::Application& application,
                                                            const zaz_ozazoda::package::CompiledPackage& compiled,
                                                            const GemmBenchmarkShape& shape, const BenchmarkRun& run);

std::expected<void, support::ErrorChain> run_siglip_mlp_benchmark(
    InferenceDevice& device, const ipu_package::Application& application,
    const zaz_ozazoda::graph::ComputeGraph& graph, const zaz_ozazoda::package::CompiledPackage& compiled,
    const MlpBenchmarkShape& shape, const BenchmarkRun& run);
std::expected<void, support::ErrorChain> run_siglip_mlp_benchmark(
    const runtime::DeviceHandle& device, const ipu_package::Application& application,
    const zaz_ozazoda::graph::ComputeGraph& graph, const zaz_ozazoda::package::CompiledPackage& compiled,
    const MlpBenchmarkShape& shape, const BenchmarkRun& run);

// The attention's shape and, when profiling, the graph whose device cycles and
// kernel bound follow its record.
struct AttentionBenchmark {
  std::uint32_t blocks = 0;
  std::uint32_t heads = 0;
  const zaz_ozazoda::graph::ComputeGraph* graph = nullptr;
  std::uint16_t tiles = 0;  // execution tiles
};
std::expected<void, support::ErrorChain> run_projected_attention_benchmark(
    InferenceDevice& device, const ipu_package::Application& application,
    const zaz_ozazoda::package::CompiledPackage& compiled, const AttentionBenchmark& shape, const BenchmarkRun& run);
std::expected<void, support::ErrorChain> run_projected_attention_benchmark(
    const runtime::DeviceHandle& device, const ipu_package::Application& application,
    const zaz_ozazoda::package::CompiledPackage& compiled, const AttentionBenchmark& shape, const BenchmarkRun& run);

}  // namespace korvel::run
