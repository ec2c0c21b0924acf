/*
 * Checks the compute graphs built for several workloads, plus the later step that narrows operator
 * candidates and sets FP8 precisions. Most tests fill an Arguments, build a WorkloadGraph from it
 * and inspect input names, shapes, pinned formats, requested precisions and flags. Refusals are
 * recognised by the error's message or kind. Within a test one Arguments is often altered and
 * built again, so a setting made for an early case still holds for the later ones unless it is put
 * back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/run/workload.h"
#include "zaz-ozazoda/tensor/layout.h"

namespace {

using korvel::options::Arguments;
using korvel::options::Workload;
using korvel::run::RunError;
using korvel::run::WorkloadGraph;
using zaz_ozazoda::planner::catalogue::OperatorCandidate;
using zaz_ozazoda::planner::catalogue::ParallelGemm;
using zaz_ozazoda::tensor::Layout;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::TensorFormat;

// The derived settings and the graph come from the same arguments, so a test changes only the
// Arguments between builds.
std::expected<WorkloadGraph, RunError> build(const Arguments& a) {
  return korvel::run::build_workload_graph(a, korvel::run::derive(a, "/src/device/static_runtime.S"));
}

// Names come back in the graph's input order, so comparing the list also pins the order in which
// inputs are created.
std::vector<std::string> input_names(const WorkloadGraph& w) {
  std::vector<std::string> names;
  for (const auto& input : w.graph.inputs()) names.push_back(input.name);
  return names;
}

// The precision the workload asks for the input of that name.
std::optional<Precision> automatic(const WorkloadGraph& w, std::string_view name) {
  // Goes from name to value id through the graph inputs, then from id to precision through
  // automatic_inputs. An unknown name and an input without an entry both give nullopt, and of two
  // entries for one value the first wins.
  for (const auto& input : w.graph.inputs())
    if (input.name == name)
      for (const auto& [value, precision] : w.automatic_inputs)
        if (value == input.value) return precision;
  return std::nullopt;
}

TEST(WorkloadGraphs, DiagnosticIsEmpty) {
  auto w = build(Arguments{});
  // The streamed message is evaluated only when the assertion fails, which matters because error()
  // may not be called on a result that holds a value.
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->graph, zaz_ozazoda::graph::ComputeGraph{});
  EXPECT_TRUE(w->fixed_inputs.empty());
  // Profiling is optional: here it must be unset, which differs from the explicit true and false
  // that other workloads give.
  EXPECT_FALSE(w->profiling.has_value());
}

TEST(WorkloadGraphs, SmokeWorkloadsFixTheirFormats) {
  Arguments a;
  a.tiles = 128;
  a.workload = Workload::BatchedGemmSmoke;
  auto gemm = build(a);
  ASSERT_TRUE(gemm) << gemm.error().message();
  EXPECT_EQ(input_names(*gemm), (std::vector<std::string>{"left", "right"}));
  EXPECT_EQ(gemm->graph.inputs()[0].shape, zaz_ozazoda::tensor::TensorShape({3, 128, 64}));
  // With 128 tiles the last axis is 128 * 64 = 8192. The middle axis, 64, matches the last axis of
  // the left operand, as the product needs.
  EXPECT_EQ(gemm->graph.inputs()[1].shape, zaz_ozazoda::tensor::TensorShape({1, 64, 128 * 64}));
  // An assertion rather than an expectation, because the lines below index both entries.
  ASSERT_EQ(gemm->fixed_inputs.size(), 2u);
  EXPECT_EQ(gemm->fixed_inputs[0].second.layout, Layout::amp_left(64, 128));
  EXPECT_EQ(gemm->fixed_inputs[1].second.layout, Layout::block_major_matrix(64, 128));
  EXPECT_EQ(gemm->graph.outputs().size(), 1u);

  // The tile count of 128 carries over from the first half.
  a.workload = Workload::MlpSmoke;
  auto mlp = build(a);
  ASSERT_TRUE(mlp) << mlp.error().message();
  EXPECT_EQ(input_names(*mlp), (std::vector<std::string>{"left", "right.0", "right.1"}));
  EXPECT_EQ(mlp->graph.operations().size(), 4u);
  EXPECT_EQ(mlp->fixed_inputs.size(), 3u);
}

TEST(WorkloadGraphs, AttentionSmokeTileCounts) {
  Arguments a;
  a.workload = Workload::AttentionSmoke;
  a.tiles = 3;
  auto refused = build(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "attention workload requires at least 4 tiles");
  // 4 is the smallest accepted count, one above the refused 3. At 100 tiles the first input is
  // split for 17 query tiles, while the second stays at 1 in both cases.
  for (auto [tiles, query_tiles] : {std::pair{4u, 1}, std::pair{100u, 17}}) {
    a.tiles = tiles;
    auto w = build(a);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_EQ(w->fixed_inputs.size(), 3u);
    EXPECT_EQ(w->fixed_inputs[0].second.layout, Layout::attention_output(4, query_tiles)) << tiles;
    EXPECT_EQ(w->fixed_inputs[1].second.layout, Layout::attention_output(4, 1));
    // The output stays in the query's parts at single precision, as the smoke check reads it.
    ASSERT_EQ(w->fixed_outputs.size(), 1u);
    EXPECT_EQ(w->fixed_outputs[0].first, w->graph.outputs().front());
    EXPECT_EQ(w->fixed_outputs[0].second,
              (TensorFormat{Precision::f32(), Layout::attention_output(4, static_cast<std::uint16_t>(query_tiles))}));
    EXPECT_TRUE(w->clear_operator_candidates);
    EXPECT_TRUE(w->never_stream_conversions);
    // Comparing the optional with true fails for an unset value as well as for false.
    EXPECT_EQ(w->profiling, true);
  }
}

TEST(WorkloadGraphs, GemmBenchmarkShape) {
  Arguments a;
  a.workload = Workload::GemmBenchmark;
  a.no_profile = true;
  auto w = build(a);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->profiling, false);
  EXPECT_EQ(automatic(*w, "left"), Precision::f16());
  EXPECT_EQ(automatic(*w, "right"), Precision::f16());
  // Each triple spoils one dimension: a zero in rows, inner or columns, then an inner size of 32
  // and a column count of 8. All five must give the same error kind.
  for (auto [rows, inner, columns] : {std::tuple{0u, 64u, 64u}, std::tuple{8u, 0u, 64u}, std::tuple{8u, 64u, 0u},
                                      std::tuple{8u, 32u, 64u}, std::tuple{8u, 64u, 8u}}) {
    a.benchmark_rows = rows;
    a.benchmark_inner = inner;
    a.benchmark_columns = columns;
    auto r = build(a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<RunError::BenchmarkShape>());
  }
}

TEST(WorkloadGraphs, MlpBenchmarkBlocks) {
  Arguments a;
  a.workload = Workload::SiglipMlpBenchmark;
  a.mlp_batch = 1;
  a.mlp_tokens = 8;
  a.mlp_dim = 64;
  a.mlp_blocks = 3;
  auto w = build(a);
  ASSERT_TRUE(w) << w.error().message();
  // Weights are named by block, then by position within the block. Three blocks of two weights
  // plus "left" make the 7 inputs that must each have a requested precision below.
  EXPECT_EQ(input_names(*w), (std::vector<std::string>{"left", "right.0.0", "right.0.1", "right.1.0", "right.1.1",
                                                      "right.2.0", "right.2.1"}));
  // Sequences group weights by role across blocks, so three blocks still give two sequences.
  ASSERT_EQ(w->graph.sequences().size(), 2u);
  EXPECT_EQ(w->graph.sequences()[0].name, "MLP up weights");
  EXPECT_EQ(w->graph.sequences()[1].name, "MLP down weights");
  // The first up weight widens mlp_dim, 64, to four times that, 256.
  EXPECT_EQ(w->graph.inputs()[1].shape, zaz_ozazoda::tensor::TensorShape({1, 64, 256}));
  EXPECT_EQ(w->automatic_inputs.size(), 7u);

  // A single block needs no repeat, so its names lose the block index and no sequences are made.
  a.mlp_blocks = 1;
  auto one = build(a);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(input_names(*one), (std::vector<std::string>{"left", "right.0", "right.1"}));
  EXPECT_TRUE(one->graph.sequences().empty());

  a.mlp_blocks = 0;
  EXPECT_EQ(build(a).error().message(), "--mlp-blocks must be nonzero");
  // Back to a valid block count, so that the width of 96 is what gets refused.
  a.mlp_blocks = 1;
  a.mlp_dim = 96;
  EXPECT_TRUE(build(a).error().is<RunError::MlpShape>());
}

TEST(WorkloadGraphs, AttentionBenchmarkFusedBlocks) {
  Arguments a;
  a.workload = Workload::SiglipAttentionBenchmark;
  a.fuse_qkv = true;
  a.attention_blocks = 2;
  auto w = build(a);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(input_names(*w), (std::vector<std::string>{"input", "qkv.0.weight", "qkv.1.weight"}));
  ASSERT_EQ(w->graph.sequences().size(), 1u);
  EXPECT_EQ(w->graph.sequences()[0].name, "attention weights 0");
  // The repeat carries "input" and takes the attention's F16 result back.
  EXPECT_EQ(automatic(*w, "input"), Precision::f16());
  EXPECT_EQ(automatic(*w, "qkv.0.weight"), Precision::f16());
  // The model width is 16 * 72 = 1152, and the fused weight yields query, key and value side by
  // side, 3 * 1152 = 3456 columns.
  EXPECT_EQ(w->graph.inputs()[1].shape, zaz_ozazoda::tensor::TensorShape({16 * 72, 3 * 16 * 72}));
  EXPECT_TRUE(w->keep_only_f16_gemms);

  a.fuse_qkv = false;
  a.attention_blocks = 1;
  auto single = build(a);
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(input_names(*single), (std::vector<std::string>{"input", "query.weight", "key.weight", "value.weight"}));
  EXPECT_EQ(automatic(*single, "input"), Precision::f16());

  // Unfused blocks have three weights each, hence three sequences. The two fused blocks above gave
  // one, so the count follows weights per block and not the number of blocks.
  a.attention_blocks = 3;
  auto unfused = build(a);
  ASSERT_TRUE(unfused) << unfused.error().message();
  EXPECT_EQ(unfused->graph.sequences().size(), 3u);
  EXPECT_EQ(unfused->graph.sequences()[2].name, "attention weights 2");

  // At 72 per head this width is far beyond 32 bits, so the error comes before fusing matters;
  // fuse_qkv is still false here.
  a.attention_heads = 0x4000'0000;
  EXPECT_EQ(build(a).error().message(), "attention model width overflow");
  // 20,000,000 * 72 is 1,440,000,000, below the 32-bit limit of 4,294,967,295; tripled it is
  // 4,320,000,000, just above.
  a.attention_heads = 20'000'000;  // width fits, three times it does not
  a.fuse_qkv = true;
  EXPECT_EQ(build(a).error().message(), "QKV width overflow");
}

TEST(WorkloadGraphs, VisionEncoderGraphAtFullSize) {
  Arguments a;
  a.workload = Workload::SiglipVitBenchmark;
  auto w = build(a);
  ASSERT_TRUE(w) << w.error().message();
  // 729 is 27 * 27 patches, with no extra class token.
  EXPECT_EQ(w->graph.inputs()[0].shape, zaz_ozazoda::tensor::TensorShape({1, 729, 588}));
  EXPECT_EQ(*w->graph.value_shape(w->graph.outputs().at(0)), zaz_ozazoda::tensor::TensorShape({1, 1, 1152}));
}

// Holds both candidate forms, concrete and parallel, each with an F16 gemm and one of another
// precision, between two operators that are not gemms. Tests pick entries by index, so a new one
// must not shift those already here.
std::vector<OperatorCandidate> mixed_candidates() {
  using zaz_ozazoda::planner::plan::OperatorFamily;
  auto concrete = [](OperatorFamily family) {
    OperatorCandidate::Concrete c;
    c.plan.family = std::move(family);
    return OperatorCandidate{c};
  };
  return {
      concrete(OperatorFamily::Gelu{}),
      concrete(OperatorFamily::Gemm{.multiply = Precision::f16()}),
      concrete(OperatorFamily::Gemm{.multiply = Precision::f32()}),
      OperatorCandidate{ParallelGemm{.tile_count = 4, .multiply = Precision::f16()}},
      OperatorCandidate{ParallelGemm{.tile_count = 4, .multiply = Precision::f8f143(-2)}},
      concrete(OperatorFamily::Add{}),
  };
}

TEST(CandidateFilters, KeepOrderOfTheAccepted) {
  const auto all = mixed_candidates();
  auto f16 = all;
  korvel::run::keep_f16_gemms(f16);
  // Only gemms of another precision go: the F32 concrete one and the F8 parallel one. Gelu and Add
  // pass untouched.
  EXPECT_EQ(f16, (std::vector<OperatorCandidate>{all[0], all[1], all[3], all[5]}));
  auto none = all;
  korvel::run::remove_gemms(none);
  EXPECT_EQ(none, (std::vector<OperatorCandidate>{all[0], all[5]}));
}

TEST(Fp8Scale, RangeCandidatesAndInputs) {
  Arguments a;
  a.workload = Workload::GemmSmoke;
  a.tiles = 64;
  // Both ends of the accepted range, each with its first refused neighbour.
  for (auto [scale, accepted] : {std::pair{15, true}, std::pair{16, false}, std::pair{-16, true}, std::pair{-17, false}}) {
    a.fp8_scale = static_cast<std::int8_t>(scale);
    auto w = build(a);
    ASSERT_TRUE(w);
    // The call changes both the candidates and the graph's precisions, so each scale starts from
    // fresh ones.
    auto candidates = mixed_candidates();
    auto r = korvel::run::apply_fp8_scale(a, 64, candidates, *w);
    ASSERT_EQ(r.has_value(), accepted) << scale;
    if (!accepted) {
      EXPECT_EQ(r.error().message(), "FP8 operand scale must be in -16..=15 so the product scale fits the ISA");
      continue;
    }
    const auto all = mixed_candidates();
    // The earlier gemms are all dropped, even the F8 one, and a single new candidate is appended.
    // Its tile count is the 64 passed in, not the 4 of the old entries.
    EXPECT_EQ(candidates, (std::vector<OperatorCandidate>{
                              all[0], all[5],
                              OperatorCandidate{ParallelGemm{.tile_count = 64,
                                                             .multiply = Precision::f8f143(static_cast<std::int8_t>(scale)),
                                                             .options = {},
                                                             .accumulate = zaz_ozazoda::kernel::AccumulationPrecision::F16}}}));
    EXPECT_EQ(automatic(*w, "left"), Precision::f8f143(static_cast<std::int8_t>(scale)));
    EXPECT_EQ(automatic(*w, "right"), Precision::f8f143(static_cast<std::int8_t>(scale)));
  }

  // Without the option nothing changes.
  a.fp8_scale.reset();
  auto w = build(a);
  auto candidates = mixed_candidates();
  ASSERT_TRUE(korvel::run::apply_fp8_scale(a, 64, candidates, *w));
  EXPECT_EQ(candidates, mixed_candidates());
  // This workload requests no precisions itself, so the entries found in the loop came from the
  // scale.
  EXPECT_TRUE(w->automatic_inputs.empty());
}

TEST(Fp8Scale, ReplacesAnEarlierPrecision) {
  Arguments a;
  a.workload = Workload::GemmBenchmark;
  a.fp8_scale = -3;
  auto w = build(a);
  ASSERT_TRUE(w);
  std::vector<OperatorCandidate> candidates;
  ASSERT_TRUE(korvel::run::apply_fp8_scale(a, 1472, candidates, *w));
  // GemmBenchmark already asks for F16 on both inputs, so the count must stay at 2. The lookup
  // helper stops at the first match and would miss a stale duplicate behind it.
  EXPECT_EQ(w->automatic_inputs.size(), 2u);
  EXPECT_EQ(automatic(*w, "left"), Precision::f8f143(-3));
}

}  // namespace
