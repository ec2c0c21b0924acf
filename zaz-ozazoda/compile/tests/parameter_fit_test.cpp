// The parameter fit: what a graph's parameters need at their precisions
// against the tiles' data memory, refused before any compile phase.
#include "zaz-ozazoda/compile/parameter_fit.h"

#include <gtest/gtest.h>

#include "support/log.h"
#include "zaz-ozazoda/compile/build_package.h"
#include "zaz-ozazoda/compile/tests/stand_in_compile.h"

namespace zaz_ozazoda::compile {
namespace {

using graph::ComputeGraph;
using graph::ValueId;
using tensor::Precision;

// x [64, 128] through an F16 [128, 256] and an F143 [256, 64] product: 65,536
// + 16,384 parameter bytes; the host input counts for nothing.
ComputeGraph two_products(config::PipelineConfig& config) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {64, 128});
  const ValueId up = *graph.parameter("up", {128, 256});
  const ValueId down = *graph.parameter("down", {256, 64});
  EXPECT_TRUE(graph.set_outputs({*graph.gemm(*graph.gemm(x, up), down)}));
  config.automatic_inputs = {{x, Precision::f16()}, {up, Precision::f16()}, {down, Precision::f8f143(0)}};
  return graph;
}

TEST(ParameterFit, NeededAtTheirPrecisionsAgainstTheTilesBudget) {
  config::PipelineConfig config = config::PipelineConfig::make(64);
  const ComputeGraph graph = two_products(config);
  // The default budget is the whole data range, 586,960 bytes, less the
  // 49,152 held back for the runtime.
  EXPECT_EQ(parameter_fit(graph, config), (ParameterFit{81'920, 537'808, 64 * 537'808}));
  EXPECT_TRUE(check_parameter_fit(graph, config));
  // A budget beyond the data range counts only the range.
  config.tile_memory_budget_bytes = 1'000'000'000;
  EXPECT_EQ(parameter_fit(graph, config).per_tile, 537'808u);
  // 50,432 bytes a tile leave 1,280, 81,920 over 64 tiles: just enough.
  config.tile_memory_budget_bytes = 50'432;
  EXPECT_TRUE(check_parameter_fit(graph, config));
  config.tile_memory_budget_bytes = 50'431;
  const auto refused = check_parameter_fit(graph, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid package build: the parameters need 81920 bytes but the tiles offer them 81856 bytes "
            "(64 tiles x 1279 bytes)");
  // A budget below the reservation offers nothing.
  config.tile_memory_budget_bytes = 1'000;
  EXPECT_EQ(parameter_fit(graph, config).offered, 0u);
}

class ParameterFitBuild : public fixtures::StandInCompile {
 protected:
  ParameterFitBuild() : StandInCompile("parameter-fit") {}
};

TEST_F(ParameterFitBuild, TooManyParametersStopEveryEntryPointBeforeAnyPhase) {
  const ComputeGraph graph = two_products(config_.pipeline);
  config_.pipeline.tile_memory_budget_bytes = 50'000;
  config_.pipeline.save_search_state = scratch_ / "state.json";
  support::log::Capture capture;
  const auto plain = build_package(graph, config_);
  const auto baseline = capture_exchange_baseline(graph, config_);
  ASSERT_FALSE(plain);
  ASSERT_FALSE(baseline);
  const std::string expected =
      "invalid package build: the parameters need 81920 bytes but the tiles offer them 54272 bytes "
      "(64 tiles x 848 bytes)";
  EXPECT_EQ(plain.error().message(), expected);
  EXPECT_EQ(baseline.error().message(), expected);
  EXPECT_TRUE(capture.find("package build phase finished").empty());
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "state.json"));
}

}  // namespace
}  // namespace zaz_ozazoda::compile
