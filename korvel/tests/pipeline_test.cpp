/*
 * Checks the steps that turn parsed options into work: building the pipeline configuration and
 * graph, reading a tile mapping, assembling the package configuration, writing a captured
 * schedule, and deciding whether a failed build is retried. Tests fill Arguments by hand and pass
 * them, with the values derived from them, to the functions under test, so the command-line parser
 * takes no part. Two tests enter through run_road and expect an error back. Files go to the
 * temporary directory under names holding the process id, which keeps test processes running at
 * once apart.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "korvel/run/pipeline.h"
#include "korvel/run/program.h"
#include "korvel/run/workload.h"

namespace {

using korvel::options::Arguments;
using korvel::options::Workload;
using korvel::run::RunError;
using namespace zaz_ozazoda::compile::config;

// Derives afresh on each call, because tests change the Arguments between calls and the derived
// values have to match them.
std::expected<korvel::run::CompileSetup, RunError> configure(const Arguments& a) {
  return korvel::run::configure_pipeline(a, korvel::run::derive(a, "/src/device/static_runtime.S"));
}

// Sets many options at once and follows each into its configuration field. Some are converted on
// the way, so the expected value is not always the one that was set.
TEST(PipelineConfiguration, OptionsReachTheConfiguration) {
  Arguments a;
  a.tiles = 64;
  a.workload = Workload::GemmSmoke;
  // Zero does not survive: the configuration holds 1, so at least one candidate is left to choose
  // from.
  a.operator_candidate_limit = 0;
  a.gemm_output_packing = "packed";
  a.stream_conversions = true;
  a.tile_memory_budget_kib = 100;
  a.attention_strategy = korvel::options::AttentionMode::Materialized;
  a.attention_products = korvel::options::AttentionProductMode::PvOnly;
  a.attention_pv_fp8_scale = -2;
  a.memory_profile_directory = "profiles";
  a.optimization_steps = 3;
  a.load_search_state = "in.json";
  a.save_search_state = "out.json";
  a.exchange_stream_words = 16;
  a.max_parallel_reductions = 1;
  a.exchange_diagnostics = true;
  a.export_exchange_schedule = "schedule.json";
  a.exchange_replay_phase = 3;
  a.exchange_table_budget_kib = 8;
  a.exchange_transfer_limit_per_tile = 99;
  // Two constraints name operation 1. The later one, with 4 row partitions, replaces the earlier
  // one with 2, and the survivors keep their typed order: operation 2, then operation 1.
  GemmPlanConstraint first{.source_operation = 1, .row_partitions = 2};
  GemmPlanConstraint other{.source_operation = 2};
  GemmPlanConstraint replacing{.source_operation = 1, .row_partitions = 4};
  a.gemm_plan_constraint = {first, other, replacing};
  auto setup = configure(a);
  ASSERT_TRUE(setup) << setup.error().message();
  const auto& c = setup->pipeline;
  EXPECT_EQ(c.tile_count, 64);
  EXPECT_EQ(c.operator_candidate_limit, 1u);
  EXPECT_EQ(c.gemm_output_packing, GemmOutputPacking::Packed);
  EXPECT_EQ(c.conversion_streaming, ConversionStreamingPolicy::Always);
  // The option counts KiB and the configuration bytes: 100 * 1024 = 102400. The exchange table
  // budget below converts the same way, 8 to 8192.
  EXPECT_EQ(c.tile_memory_budget_bytes, 102'400u);
  EXPECT_EQ(c.attention_strategy, AttentionStrategy::Materialized);
  EXPECT_EQ(c.attention_products, AttentionProducts::PvOnly);
  // The slots are independent: giving the PV scale fills slot 1 and leaves slot 0 empty, with no
  // scale copied across.
  EXPECT_EQ(c.attention_fp8_scales[0], std::nullopt);
  EXPECT_EQ(c.attention_fp8_scales[1], std::int8_t{-2});
  EXPECT_EQ(c.memory_profile_directory, std::filesystem::path("profiles"));
  EXPECT_EQ(c.optimization_steps, 3u);
  EXPECT_EQ(c.load_search_state, std::filesystem::path("in.json"));
  EXPECT_EQ(c.save_search_state, std::filesystem::path("out.json"));
  EXPECT_EQ(c.exchange_stream_words, 16u);
  EXPECT_EQ(c.max_parallel_reductions, 1u);
  EXPECT_TRUE(c.exchange_diagnostics);
  EXPECT_TRUE(c.exchange_schedule_snapshot);
  EXPECT_TRUE(c.exchange_activities);
  EXPECT_EQ(c.exchange_table_budget_bytes, 8192u);
  EXPECT_EQ(c.exchange_transfer_limit_per_tile, 99u);
  EXPECT_EQ(c.gemm_plan_constraints, (std::vector<GemmPlanConstraint>{other, replacing}));
  EXPECT_EQ(setup->graph.inputs().size(), 2u);

  // Defaults: "auto" packing, no limit given keeps the compiler's own.
  Arguments plain;
  // Compares the entire configuration with the one made for 1472 tiles, so an option that changes
  // anything without being set fails here.
  auto defaults = configure(plain);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->pipeline, PipelineConfig::make(1472));
  EXPECT_TRUE(defaults->graph.inputs().empty());
}

// A workload may need settings that go against the user's options. The attention smoke test asks
// for streamed conversions and must still get Never, together with an empty candidate list.
TEST(PipelineConfiguration, WorkloadSettingsWinOverOptions) {
  Arguments a;
  a.tiles = 64;
  a.workload = Workload::AttentionSmoke;
  a.stream_conversions = true;
  auto setup = configure(a);
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_TRUE(setup->pipeline.operator_candidates.empty());
  EXPECT_EQ(setup->pipeline.conversion_streaming, ConversionStreamingPolicy::Never);

  a.workload = Workload::SiglipAttentionBenchmark;
  a.materialize_conversions = true;
  // The two conversion flags exclude each other on the command line, so the first is cleared when
  // the second is set.
  a.stream_conversions = false;
  auto attention = configure(a);
  ASSERT_TRUE(attention) << attention.error().message();
  EXPECT_EQ(attention->pipeline.conversion_streaming, ConversionStreamingPolicy::Never);
  auto unfiltered = PipelineConfig::make(64).operator_candidates;
  // Filters the list in place, so despite its name the variable holds the filtered candidates from
  // here on. The expected list is made from the defaults for the same 64 tiles, so it follows
  // changes to those defaults.
  korvel::run::keep_f16_gemms(unfiltered);
  EXPECT_EQ(attention->pipeline.operator_candidates, unfiltered);
}

TEST(PipelineConfiguration, WorkloadInputsAndProfiling) {
  using zaz_ozazoda::tensor::Layout;
  using zaz_ozazoda::tensor::Precision;
  using zaz_ozazoda::tensor::TensorFormat;
  Arguments a;
  a.tiles = 64;
  a.workload = Workload::GemmSmoke;
  auto smoke = configure(a);
  ASSERT_TRUE(smoke) << smoke.error().message();
  // A reference into the graph owned by `smoke`, which has to stay alive because these inputs are
  // used again further down.
  const auto& inputs = smoke->graph.inputs();
  ASSERT_EQ(inputs.size(), 2u);
  // Fixed inputs have both a precision and a layout, and the two operands are laid out
  // differently.
  EXPECT_EQ(smoke->pipeline.inputs,
            (std::map<zaz_ozazoda::graph::ValueId, TensorFormat>{
                {inputs[0].value, TensorFormat{Precision::f16(), Layout::amp_left(64, 64)}},
                {inputs[1].value, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, 64)}}}));
  EXPECT_TRUE(smoke->pipeline.automatic_inputs.empty());
  EXPECT_TRUE(smoke->pipeline.outputs.empty());  // read through the storage description
  EXPECT_FALSE(smoke->pipeline.profiling);

  Arguments attention = a;
  attention.workload = Workload::AttentionSmoke;
  auto fixed = configure(attention);
  ASSERT_TRUE(fixed) << fixed.error().message();
  // Unlike the GEMM smoke test, the attention workload fixes the format of its output.
  EXPECT_EQ(fixed->pipeline.outputs,
            (std::map<zaz_ozazoda::graph::ValueId, TensorFormat>{
                {fixed->graph.outputs().front(), TensorFormat{Precision::f32(), Layout::attention_output(4, 16)}}}));

  // The operand scale makes the fixed inputs automatic FP8 ones.
  a.fp8_scale = -3;
  // With a scale set, both operands leave the fixed map and appear in the automatic one, which
  // records a precision but no layout. The expected keys come from the earlier graph, so this also
  // needs both configurations to number their inputs alike.
  auto scaled = configure(a);
  ASSERT_TRUE(scaled) << scaled.error().message();
  EXPECT_TRUE(scaled->pipeline.inputs.empty());
  EXPECT_EQ(scaled->pipeline.automatic_inputs,
            (std::map<zaz_ozazoda::graph::ValueId, Precision>{{inputs[0].value, Precision::f8f143(-3)},
                                                              {inputs[1].value, Precision::f8f143(-3)}}));

  Arguments bench;
  bench.tiles = 64;
  bench.workload = Workload::GemmBenchmark;
  // Benchmarks profile by default and smoke tests do not; no_profile turns it off again.
  auto profiled = configure(bench);
  ASSERT_TRUE(profiled) << profiled.error().message();
  EXPECT_TRUE(profiled->pipeline.profiling);
  EXPECT_EQ(profiled->pipeline.automatic_inputs.size(), 2u);
  bench.no_profile = true;
  EXPECT_FALSE(configure(bench)->pipeline.profiling);
}

// Configures twice. The first pass, without a calibration, supplies the names of the weights; a
// calibration file is written from them, and the second pass must take its precisions from that
// file.
TEST(PipelineConfiguration, TheCalibrationOutranksTheWorkloadsPrecisions) {
  using zaz_ozazoda::tensor::Precision;
  const auto path = std::filesystem::temp_directory_path() / fmt::format("korvel-calibration-{}.json", ::getpid());
  Arguments a;
  a.tiles = 64;
  a.workload = Workload::SiglipVitBenchmark;
  a.vit.vit_layers = 1;
  a.vit.vit_small = true;
  auto plain = configure(a);
  ASSERT_TRUE(plain) << plain.error().message();
  std::string scales;
  for (const auto& input : plain->graph.inputs()) {
    // The embedding weight gets no scale, in step with `fp16_embedding` in the file, and is
    // expected to stay at f16 below.
    if (!input.name.ends_with(".weight") || input.name == "vit.embedding.weight") continue;
    // Cuts the 4 characters of `vit.` from the front and the 7 of `.weight` from the end, 11 in
    // all. A name shaped like `vit.embedding.weight` has 20 characters, so 9 remain: `embedding`.
    // Weight names with another prefix length would give wrong keys.
    scales += fmt::format(R"({}"{}": {{"weight": -2, "activation": -2}})", scales.empty() ? "" : ", ",
                          input.name.substr(4, input.name.size() - 11));
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // configure reads the file. Doubled braces are how fmt writes a literal brace.
  std::ofstream(path) << fmt::format(
      R"({{"shared_operand_scale": true, "fp16_embedding": true, "nearest": [], "scales": {{{}}}}})", scales);
  a.reference_calibration = path;
  auto calibrated = configure(a);
  // Removed before the assertion, which would otherwise leave the file behind when it fails.
  std::filesystem::remove(path);
  ASSERT_TRUE(calibrated) << calibrated.error().message();
  std::size_t fp8 = 0;
  for (const auto& input : calibrated->graph.inputs()) {
    // at() throws for an absent key, so every graph input needs an automatic precision, including
    // those that are not weights.
    const auto precision = calibrated->pipeline.automatic_inputs.at(input.value);
    const bool weight = input.name.ends_with(".weight") && input.name != "vit.embedding.weight";
    EXPECT_EQ(precision, weight ? Precision::f8f143(-2) : Precision::f16()) << input.name;
    fp8 += weight;
  }
  // Without this, a graph in which no weight matched would pass the loop without testing any FP8
  // input.
  EXPECT_GT(fp8, 0u);
}

// The limit comes from the conversion to bytes in 64 bits: 2^54 KiB * 1024 is 2^64, one too many,
// while one KiB less gives 2^64 - 1024 and fits. The tile budget is left at that fitting value so
// that the last check gets as far as the exchange table budget.
TEST(PipelineConfiguration, BudgetOverflows) {
  Arguments a;
  a.tile_memory_budget_kib = std::uint64_t{1} << 54;
  EXPECT_EQ(configure(a).error().message(), "tile SRAM budget overflow");
  a.tile_memory_budget_kib = (std::uint64_t{1} << 54) - 1;
  EXPECT_TRUE(configure(a));
  a.exchange_table_budget_kib = std::uint64_t{1} << 54;
  EXPECT_EQ(configure(a).error().message(), "exchange table budget overflow");
}

// Supplies a path but creates no file, which the missing-file case relies on. Removing a path that
// does not exist is not an error, so TearDown works for tests that never write.
class TileMappingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / fmt::format("korvel-mapping-{}.json", ::getpid());
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

// The position in the array carries meaning, so the indices must come back as written and not
// sorted.
TEST_F(TileMappingFile, ReadsAnArrayOfTileIndices) {
  std::ofstream(path_) << "[3, 1, 2]";
  EXPECT_EQ(korvel::run::read_tile_mapping(path_), (std::vector<std::uint16_t>{3, 1, 2}));
}

TEST_F(TileMappingFile, FailuresCarryTheirOwnMessageOnly) {
  // Has to run before the loop below creates the file.
  auto missing = korvel::run::read_tile_mapping(path_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<RunError::TileMappingRead>());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  // In turn: an index above the 16-bit limit of 65535, valid JSON that is not an array, JSON cut
  // short, and a negative index. Opening the stream truncates the file, so each text replaces the
  // one before.
  for (const char* text : {"[70000]", "{\"a\": 1}", "[1,", "[-1]"}) {
    std::ofstream(path_) << text;
    auto bad = korvel::run::read_tile_mapping(path_);
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(bad.error().is<RunError::TileMappingJson>()) << text;
    // A chain of one message means that the underlying cause is not repeated as a second entry.
    EXPECT_EQ(support::ErrorChain::from(bad.error()).messages().size(), 1u);
  }
}

// Reads the file back and compares it with the snapshot, so the check does not depend on how the
// JSON is laid out. The returned record counts phases, here two default ones.
TEST(CapturedSchedule, WrittenWholeWithItsRecord) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("korvel-capture-{}", ::getpid());
  fs::create_directories(dir);
  zaz_ozazoda::exchange::ExchangeScheduleSnapshot snapshot;
  snapshot.tile_count = 64;
  snapshot.phases.resize(2);
  auto record = korvel::run::write_captured_schedule(dir / "s.json", snapshot);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(*record, fmt::format("Captured 2 exchange phases to {}", (dir / "s.json").string()));
  std::ifstream in(dir / "s.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(zaz_ozazoda::exchange::read_snapshot(text), snapshot);

  // The directory `missing` was never created, and the writer must report that instead of creating
  // it.
  auto failed = korvel::run::write_captured_schedule(dir / "missing" / "s.json", snapshot);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<RunError::FileWrite>());
  EXPECT_EQ(support::ErrorChain::from(failed.error()).messages().size(), 1u);
  fs::remove_all(dir);
}

// A bare file name is accepted and gives an empty path, while an empty source and the root are
// refused. Testing the parent path for emptiness would not separate these cases: it is empty for
// `rt.S` too, and for `/` it is `/` itself.
TEST(RuntimeSourceDirectory, ParentOrRefusal) {
  EXPECT_EQ(korvel::run::runtime_source_directory("/src/device/static_runtime.S"),
            std::filesystem::path("/src/device"));
  EXPECT_EQ(korvel::run::runtime_source_directory("rt.S"), std::filesystem::path());
  for (const char* bad : {"", "/"}) {
    auto r = korvel::run::runtime_source_directory(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "runtime source has no parent directory");
  }
}

// Uses the mapping fixture because the package configuration reads that file itself. The kernel
// directory is not an option of its own; it is the parent of the runtime source.
TEST_F(TileMappingFile, ThePackageConfigurationInItsOrder) {
  std::ofstream(path_) << "[3, 1, 2]";
  Arguments a;
  a.sdk = "/opt/sdk";
  a.tile_mapping = path_;
  a.reference_inferences = 4;
  const auto d = korvel::run::derive(a, "/src/device/static_runtime.S");
  auto pipeline = PipelineConfig::make(4);
  auto config = korvel::run::configure_package(a, d, pipeline);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->toolchain.tile_cc, ipu_elf::Toolchain::from_sdk("/opt/sdk").tile_cc);
  EXPECT_EQ(config->runtime_source, std::filesystem::path("/src/device/static_runtime.S"));
  EXPECT_EQ(config->kernel_directory, std::filesystem::path("/src/device"));
  EXPECT_EQ(config->pipeline, pipeline);
  EXPECT_EQ(config->tile_mapping, (std::vector<std::uint16_t>{3, 1, 2}));
  EXPECT_EQ(config->inferences, 4u);

  // The derived values still date from when a mapping was set, yet the result has none: the
  // mapping is taken from the Arguments.
  a.tile_mapping.reset();
  EXPECT_EQ(korvel::run::configure_package(a, d, pipeline)->tile_mapping, std::nullopt);
  EXPECT_EQ(korvel::run::configure_package(a, korvel::run::derive(a, "/"), pipeline).error().message(),
            "runtime source has no parent directory");
}

// The refusal comes back as a single message, with no outer context added by run_road.
TEST(Roads, StressRefusesAReusedPackage) {
  Arguments a;
  a.workload = Workload::ExchangeStress;
  a.reuse_package = true;
  auto r = korvel::run::run_road(a, korvel::run::derive(a, "rt.S"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages(),
            (std::vector<std::string>{
                "--reuse-package is not supported by exchange-stress because its manifest is generated with the package"}));
}

// Three tiles are one short of what the attention workload needs. No SDK is set here, so the
// configuration error has to come before anything that would use one. report() adds the `Error: `
// prefix that the message itself lacks.
TEST(Roads, CompiledRoadStopsAtAFailingConfiguration) {
  Arguments a;
  a.workload = Workload::AttentionSmoke;
  a.tiles = 3;
  auto r = korvel::run::run_road(a, korvel::run::derive(a, "rt.S"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "Error: attention workload requires at least 4 tiles");
}

}  // namespace

namespace {

// A retry is worthwhile when memory ran out and the failed attempt used the default plans. Each
// negative case changes one of these two conditions and keeps the other.
TEST(CapacityBaselineRetry, OnlyWhenATileRanOutOfMemoryUnderTheDefaultPlans) {
  using zaz_ozazoda::package::PackageBuildCause;
  using zaz_ozazoda::package::PackageBuildError;
  using zaz_ozazoda::place::PlacementError;
  // Wraps a placement error in the two layers a package build puts around it, so the decision has
  // to look through them to find the cause.
  const auto placement = [](PlacementError e) {
    return PackageBuildError(PackageBuildError::Placement{PackageBuildCause{std::move(e)}});
  };
  const PackageBuildError short_of_memory = placement(
      PlacementError::OutOfMemory{0, zaz_ozazoda::tensor::MemoryClass::Ipu21Standard, 41472});
  PipelineConfig defaults;
  EXPECT_TRUE(korvel::run::retry_with_capacity_baseline(short_of_memory, defaults));
  // Overflow is a placement error as well, so the kind of build failure alone is not enough to
  // allow a retry.
  EXPECT_FALSE(korvel::run::retry_with_capacity_baseline(placement(PlacementError::Overflow{}), defaults));
  EXPECT_FALSE(korvel::run::retry_with_capacity_baseline(PackageBuildError::invalid("x"), defaults));
  PipelineConfig capacity;
  // The failed attempt already used the capacity baseline; retrying would repeat the same build.
  capacity.capacity_baseline = true;
  EXPECT_FALSE(korvel::run::retry_with_capacity_baseline(short_of_memory, capacity));
  PipelineConfig resumed;
  // A loaded search state means that the plans were not the defaults, so the retry is refused even
  // though memory ran out.
  resumed.load_search_state = "state.json";
  EXPECT_FALSE(korvel::run::retry_with_capacity_baseline(short_of_memory, resumed));
}

}  // namespace
