// Graphs with scalar (rank-0) values compiled end to end and run on the
// simulated D600: each output is compared with the host reference of the
// same graph, so a scalar that is lost, misplaced or padded into the wrong
// bytes anywhere between the host image and the kernel fails the check.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include "korvel/diagnostic/compare.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/reference_run.h"
#include "korvel/run/startup.h"
#include "stand-ins/device/open.h"
#include "zaz-ozazoda/compile/build_package.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace {

using korvel::run::Bytes;
using zaz_ozazoda::graph::ComputeGraph;
using zaz_ozazoda::graph::ValueId;
using zaz_ozazoda::tensor::Precision;

// One parameter of the suite: a graph to build and the output shape that compiling it must yield.
// The name serves as the failure label and, once rewritten, as part of the test's name.
struct ScalarGraph {
  std::string name;
  // Builds the graph; every input it declares is F16 with the planner's layout.
  std::function<void(ComputeGraph&, std::vector<ValueId>&)> build;
  // Dimensions expected of output.0 in the compiled package; an empty list means rank 0, which is
  // one element and not none.
  std::vector<std::uint32_t> output_shape;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case by name instead
// of dumping the struct's raw bytes.
void PrintTo(const ScalarGraph& graph, std::ostream* out) { *out << graph.name; }

// The first two cases swap the operands as well as the kind of the scalar, so broadcasting is
// needed once on the right and once on the left. A builder must put every input it declares into
// `in`, because the test gives a precision only to the values listed there.
std::vector<ScalarGraph> scalar_graphs() {
  return {
      {"matrix plus scalar input",
       [](ComputeGraph& g, std::vector<ValueId>& in) {
         in = {*g.host_input("x", {64, 64}), *g.host_input("s", {})};
         EXPECT_TRUE(g.set_outputs({*g.add(in[0], in[1])}));
       },
       {64, 64}},
      {"scalar weight plus matrix",
       [](ComputeGraph& g, std::vector<ValueId>& in) {
         in = {*g.host_input("x", {64, 64}), *g.parameter("s", {})};
         // The scalar comes first here, yet the result must still take the matrix shape {64, 64}.
         EXPECT_TRUE(g.set_outputs({*g.add(in[1], in[0])}));
       },
       {64, 64}},
      {"scalar plus scalar",
       [](ComputeGraph& g, std::vector<ValueId>& in) {
         in = {*g.host_input("a", {}), *g.host_input("b", {})};
         // With no matrix operand the output itself is rank 0, so the scalar's way back to the
         // host is tested too.
         EXPECT_TRUE(g.set_outputs({*g.add(in[0], in[1])}));
       },
       {}},
  };
}

class ScalarGraphs : public ::testing::TestWithParam<ScalarGraph> {};

TEST_P(ScalarGraphs, CompileAndMatchTheHostReferenceOnTheSimulatedCard) {
  const ScalarGraph& c = GetParam();
  korvel::options::Arguments a;
  a.tiles = 64;
  a.sdk = KORVEL_STAND_IN_SDK_DIR;
  const auto derived = korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE);

  ComputeGraph graph;
  std::vector<ValueId> inputs;
  c.build(graph, inputs);
  auto pipeline = zaz_ozazoda::compile::config::PipelineConfig::make(64);
  pipeline.optimization_steps = 0;
  for (const ValueId v : inputs) pipeline.automatic_inputs.emplace(v, Precision::f16());
  auto config = korvel::run::configure_package(a, derived, std::move(pipeline));
  ASSERT_TRUE(config) << config.error().message();
  const auto compiled = zaz_ozazoda::compile::build_package(graph, *config);
  ASSERT_TRUE(compiled) << compiled.error().message();
  const ipu_package::Application& app = compiled->application;
  const auto output = std::ranges::find(app.outputs, "output.0", &ipu_package::Binding::name);
  ASSERT_NE(output, app.outputs.end());
  EXPECT_EQ(output->shape, c.output_shape);

  std::ifstream in(derived.bootloader, std::ios::binary);
  const Bytes bootloader{std::istreambuf_iterator<char>(in), {}};
  const std::uint8_t configuration[] = {'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
  // The opener passed here hands back a newly created simulated card, so no state carries over
  // from one case to the next.
  auto device = korvel::run::open_and_load_once(
      "/dev/ipu-none", configuration, app, bootloader, app.host_exchange.startup_mark, [](std::string_view path) {
        return stand_ins::device::open_simulated(path, stand_ins::device::SimulatedD600::create());
      });
  ASSERT_TRUE(device) << device.error().message();
  ::testing::internal::CaptureStdout();
  auto run = korvel::run::run_reference(*device, app, graph, *compiled, 60, korvel::diagnostic::Elementwise{0.01f, 0.0f},
                                        false, 1, std::nullopt, std::nullopt);
  // The capture ends before the run is asserted; otherwise a failed run would leave the test
  // through ASSERT_TRUE with stdout still redirected.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(run) << run.error().report();
  // The whole text is compared, so an additional line fails the test just as a missing PASS does.
  EXPECT_EQ(printed, "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n");
}

INSTANTIATE_TEST_SUITE_P(Add, ScalarGraphs, ::testing::ValuesIn(scalar_graphs()),
                         [](const ::testing::TestParamInfo<ScalarGraph>& info) {
                           std::string name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "scalar plus scalar" becomes "scalar_plus_scalar". Two
                           // cases whose names differ only in punctuation would collide.
                           for (const char ch : info.param.name) name += std::isalnum(ch) ? ch : '_';
                           return name;
                         });

}  // namespace
