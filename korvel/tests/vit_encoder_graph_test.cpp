/*
 * Builds vision transformer graphs from options and checks their structure: dimensions, the names,
 * shapes and order of the parameters, fused projections, and layers gathered into one repeat.
 * Structure tests read the graph through small lookup helpers and run nothing. One test goes
 * further and evaluates a repeated graph and a hand-written one on the host with the same inputs,
 * chosen by parameter name, so the naming rules checked earlier carry that comparison. The
 * remaining tests cover the benchmark workload's input precisions and a reference run refused for
 * lack of a compiled package.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "korvel/diagnostic/interpreter.h"
#include "korvel/run/workload.h"
#include "korvel/vit/random_input.h"
#include "korvel/vit/encoder_graph.h"
#include "korvel/vit/reference_run.h"
#include "support/log.h"

namespace {

using korvel::vit::Model;
using korvel::vit::Options;
using korvel::vit::VitError;
using zaz_ozazoda::graph::ComputeGraph;
using zaz_ozazoda::graph::GraphInputKind;
using zaz_ozazoda::tensor::TensorShape;

using Declared = std::pair<std::string, std::vector<std::uint32_t>>;

// Keeps the graph's declaration order, which the tests compare position by position; host inputs
// are skipped.
std::vector<Declared> parameters(const ComputeGraph& g) {
  std::vector<Declared> out;
  for (const auto& input : g.inputs())
    if (input.kind == GraphInputKind::Parameter) out.emplace_back(input.name, input.shape.dims);
  return out;
}

// Returns a pointer into the graph's own input list, so the graph must outlive it, or null when no
// input has the name. The tests use null to prove that a parameter was not declared.
const zaz_ozazoda::graph::GraphInput* find(const ComputeGraph& g, std::string_view name) {
  for (const auto& input : g.inputs())
    if (input.name == name) return &input;
  return nullptr;
}

// Counts only the graph's top-level operations; a repeat nested inside another one's body would
// not be seen.
std::size_t repeats(const ComputeGraph& g) {
  std::size_t n = 0;
  for (const auto& op : g.operations()) n += std::holds_alternative<zaz_ozazoda::graph::Repeat>(op.kind) ? 1 : 0;
  return n;
}

// Options for the reduced model, with an image side of 28 and so 2 * 2 = 4 patches, which keeps
// the expected shapes short.
Options small(Model model, std::uint32_t batch = 1, std::uint32_t layers = 1) {
  return Options{.vit_model = model, .vit_batch = batch, .vit_layers = layers, .vit_small = true};
}

TEST(VitDimensions, PresetsSizesAndImageSides) {
  struct Case {
    Model model;
    bool small;
    std::optional<std::uint32_t> image;
    korvel::vit::Dimensions expected;
  };
  // The last number is the token count, the square of the image side over 14, plus one class slot
  // for the PE model. A side of 378 gives 27 * 27 = 729 and 336 gives 24 * 24 + 1 = 577. A given
  // image side replaces the preset's and changes nothing but the side and the tokens, even on the
  // small model.
  const std::vector<Case> cases = {
      {Model::SiglipSo400m, true, {}, {144, 288, 2, 2, 28, 4}},
      {Model::PeCoreL14Capacity, true, {}, {128, 512, 2, 8, 28, 5}},
      {Model::SiglipSo400m, false, {}, {1152, 4304, 16, 16, 378, 729}},
      {Model::PeCoreL14Capacity, false, {}, {1024, 4096, 16, 8, 336, 577}},
      {Model::SiglipSo400m, false, 224, {1152, 4304, 16, 16, 224, 256}},
      {Model::PeCoreL14Capacity, true, 224, {128, 512, 2, 8, 224, 257}},
  };
  for (const auto& c : cases) {
    Options o{.vit_model = c.model, .vit_small = c.small, .vit_image_size = c.image};
    auto d = korvel::vit::dimensions(o);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.expected) << c.expected.width << " image " << c.image.value_or(0);
  }
}

TEST(VitDimensions, RefusedOptions) {
  // With both batch and layers zero the batch is reported, so the order of the checks is fixed as
  // well. 230 is no multiple of 14 (16 * 14 = 224), and 0 needs refusing although it divides
  // evenly. 14 * 65536 gives 65536 patches a side, whose square, 2^32, no longer fits in 32 bits.
  const std::vector<std::pair<Options, std::string>> cases = {
      {{.vit_batch = 0}, "--vit-batch must be nonzero"},
      {{.vit_layers = 0}, "--vit-layers must be nonzero"},
      {{.vit_batch = 0, .vit_layers = 0}, "--vit-batch must be nonzero"},
      {{.vit_image_size = 230}, "ViT image side must be a positive multiple of 14"},
      {{.vit_image_size = 0}, "ViT image side must be a positive multiple of 14"},
      {{.vit_image_size = 14u * 65536}, "ViT token count overflow"},
  };
  for (const auto& [options, message] : cases) {
    auto g = korvel::vit::build(options, false);
    ASSERT_FALSE(g) << message;
    EXPECT_EQ(g.error().message(), message);
  }
  // The largest square that fits still leaves room for the PE class slot.
  auto largest = korvel::vit::dimensions(
      {.vit_model = Model::PeCoreL14Capacity, .vit_image_size = 14u * 65535});
  ASSERT_TRUE(largest);
  // 65535 * 65535 + 1 is 4294836226, still below 2^32, so the expected value does not wrap around
  // in unsigned arithmetic either.
  EXPECT_EQ(largest->tokens, 65535u * 65535u + 1);
}

TEST(VitBuild, SiglipSingleLayerParametersInCreationOrder) {
  auto g = korvel::vit::build(small(Model::SiglipSo400m, 2), false);
  ASSERT_TRUE(g) << g.error().message();
  const std::uint32_t W = 144, M = 288;
  const std::vector<std::uint32_t> row{1, 1, W};
  // The order matters as much as the shapes, since the whole list is compared at once. Batch is 2
  // here: the position has a leading 1 and is shared by the batch, while the probe is declared
  // once per batch element. A single layer has no "layer0" in its names.
  const std::vector<Declared> expected = {
      {"vit.embedding.weight", {588, W}},
      {"vit.embedding.bias", row},
      {"vit.position", {1, 4, W}},
      {"vit.encoder.attention_norm.scale", row},
      {"vit.encoder.attention_norm.bias", row},
      {"vit.encoder.attention.query.weight", {W, W}},
      {"vit.encoder.attention.query.bias", row},
      {"vit.encoder.attention.key.weight", {W, W}},
      {"vit.encoder.attention.key.bias", row},
      {"vit.encoder.attention.value.weight", {W, W}},
      {"vit.encoder.attention.value.bias", row},
      {"vit.encoder.attention.output.weight", {W, W}},
      {"vit.encoder.attention.output.bias", row},
      {"vit.encoder.mlp_norm.scale", row},
      {"vit.encoder.mlp_norm.bias", row},
      {"vit.encoder.mlp.up.weight", {W, M}},
      {"vit.encoder.mlp.up.bias", {1, 1, M}},
      {"vit.encoder.mlp.down.weight", {M, W}},
      {"vit.encoder.mlp.down.bias", row},
      {"vit.encoder.final_norm.scale", row},
      {"vit.encoder.final_norm.bias", row},
      {"vit.map.probe", {2, 1, W}},
      {"vit.map.attention.query.weight", {W, W}},
      {"vit.map.attention.query.bias", row},
      {"vit.map.attention.key.weight", {W, W}},
      {"vit.map.attention.key.bias", row},
      {"vit.map.attention.value.weight", {W, W}},
      {"vit.map.attention.value.bias", row},
      {"vit.map.attention.output.weight", {W, W}},
      {"vit.map.attention.output.bias", row},
      {"vit.map.norm.scale", row},
      {"vit.map.norm.bias", row},
      {"vit.map.mlp.up.weight", {W, M}},
      {"vit.map.mlp.up.bias", {1, 1, M}},
      {"vit.map.mlp.down.weight", {M, W}},
      {"vit.map.mlp.down.bias", row},
  };
  EXPECT_EQ(parameters(*g), expected);
  // The patches come first and are the only host input.
  ASSERT_FALSE(g->inputs().empty());
  EXPECT_EQ(g->inputs()[0].name, "vit.image.patches");
  EXPECT_EQ(g->inputs()[0].kind, GraphInputKind::Host);
  EXPECT_EQ(g->inputs()[0].shape, TensorShape({2, 4, 588}));
  EXPECT_EQ(g->inputs().size(), expected.size() + 1);
  ASSERT_EQ(g->outputs().size(), 1u);
  // The four tokens of each image are pooled into one, leaving one row for each of the two images.
  EXPECT_EQ(*g->value_shape(g->outputs()[0]), TensorShape({2, 1, W}));
  EXPECT_EQ(repeats(*g), 0u);
  EXPECT_TRUE(g->sequences().empty());
}

TEST(VitBuild, PeCapacityPresetAndItsWarning) {
  // The capture must exist before the graph is built, because the warning is logged during the
  // build.
  support::log::Capture capture;
  auto g = korvel::vit::build(small(Model::PeCoreL14Capacity), false);
  ASSERT_TRUE(g) << g.error().message();
  const auto warnings = capture.find(
      "PE capacity probe: RoPE omitted; layernorm epsilon remains 1e-6 instead of PE's 1e-5; numerical results are "
      "not PE model accuracy");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, support::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "mirradine_test::vit");

  EXPECT_EQ(g->inputs()[0].name, "vit.pe.image.patches");
  // Five tokens for four patches: the class slot is already part of the host input, so the
  // position has five rows too.
  EXPECT_EQ(g->inputs()[0].shape, TensorShape({1, 5, 588}));
  const auto p = parameters(*g);
  ASSERT_GE(p.size(), 5u);
  EXPECT_EQ(p[0], (Declared{"vit.embedding.weight", {588, 128}}));
  EXPECT_EQ(p[1], (Declared{"vit.position", {1, 5, 128}}));
  EXPECT_EQ(p[2], (Declared{"vit.embedding.norm.scale", {1, 1, 128}}));
  EXPECT_EQ(p[3], (Declared{"vit.embedding.norm.bias", {1, 1, 128}}));
  EXPECT_EQ(p.back(), (Declared{"vit.projection.weight", {128, 128}}));
  // This model's embedding has no bias; a norm after the position takes that place in the order.
  EXPECT_EQ(find(*g, "vit.embedding.bias"), nullptr);
  EXPECT_EQ(*g->value_shape(g->outputs()[0]), TensorShape({1, 1, 128}));

  // Eight pooling heads even when small: the pooled attention runs on 8 heads of 16.
  bool eight_heads = false;
  // Looks for an attention whose first input has a single token, which is the pooling one. The
  // heads are folded into the leading dimension, so a batch of 1 with 8 heads gives 8, and a width
  // of 128 split over 8 heads leaves 16.
  for (const auto& op : g->operations())
    if (std::holds_alternative<zaz_ozazoda::graph::AttentionOptions>(op.kind))
      eight_heads = eight_heads || *g->value_shape(op.inputs[0]) == TensorShape({8, 1, 16});
  EXPECT_TRUE(eight_heads);

}

TEST(VitBuild, SiglipPresetWarnsOfNothing) {
  support::log::Capture quiet;
  ASSERT_TRUE(korvel::vit::build(small(Model::SiglipSo400m), false));
  // Only events with the ViT target count; other parts of the build may log what they like.
  for (const auto& event : quiet.events()) EXPECT_NE(event.target, "mirradine_test::vit") << event.message;
}

TEST(VitBuild, FusedProjections) {
  auto g = korvel::vit::build(small(Model::SiglipSo400m), true);
  ASSERT_TRUE(g) << g.error().message();
  const auto p = parameters(*g);
  std::vector<std::string> names;
  for (const auto& [name, dims] : p) names.push_back(name);
  // Position of a parameter in declaration order, for comparing neighbours; a missing name yields
  // the size of the list.
  const auto at = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  ASSERT_NE(find(*g, "vit.encoder.attention.qkv.weight"), nullptr);
  // One matrix makes query, key and value together, so it has 3 * 144 = 432 columns. In the
  // pooling attention the query comes from the probe and not from the tokens, so only key and
  // value are fused, into 2 * 144 = 288 columns.
  EXPECT_EQ(find(*g, "vit.encoder.attention.qkv.weight")->shape, TensorShape({144, 432}));
  EXPECT_EQ(find(*g, "vit.encoder.attention.qkv.bias")->shape, TensorShape({1, 1, 432}));
  EXPECT_EQ(find(*g, "vit.encoder.attention.query.weight"), nullptr);
  ASSERT_NE(find(*g, "vit.map.attention.kv.weight"), nullptr);
  EXPECT_EQ(find(*g, "vit.map.attention.kv.weight")->shape, TensorShape({144, 288}));
  EXPECT_EQ(find(*g, "vit.map.attention.kv.bias")->shape, TensorShape({1, 1, 288}));
  EXPECT_EQ(at("vit.map.attention.kv.bias") + 1, at("vit.map.attention.query.weight"));
  // Two places apart because the query's bias lies between them; separate key or value parameters
  // would widen the gap.
  EXPECT_EQ(at("vit.map.attention.query.weight") + 2, at("vit.map.attention.output.weight"));
  EXPECT_EQ(find(*g, "vit.map.attention.key.weight"), nullptr);

  // Key and value are the last two thirds (halves) of the fused projection.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slices;
  for (const auto& op : g->operations())
    if (const auto* s = std::get_if<zaz_ozazoda::graph::AxisSlice>(&op.kind)) slices.emplace_back(s->start, s->length);
  // The first three slices cut the encoder's 432 columns into 0..143, 144..287 and 288..431, the
  // last two cut the pooling's 288 into halves. The order of the operations is fixed by this
  // comparison as well.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {0, 144}, {144, 144}, {288, 144}, {0, 144}, {144, 144}};
  EXPECT_EQ(slices, expected);
}

TEST(VitBuild, LayersFormOneRepeatOverNamedSequences) {
  auto g = korvel::vit::build(small(Model::SiglipSo400m, 1, 3), false);
  ASSERT_TRUE(g) << g.error().message();
  for (std::string_view name :
       {"vit.encoder.layer0.mlp.up.weight", "vit.encoder.layer1.mlp.up.weight", "vit.encoder.layer2.mlp.up.weight",
        "vit.encoder.layer2.attention_norm.scale", "vit.encoder.final_norm.scale"})
    EXPECT_NE(find(*g, name), nullptr) << name;
  for (std::string_view name : {"vit.encoder.mlp.up.weight", "vit.encoder.layer3.mlp.up.weight",
                                "vit.encoder.layer0.final_norm.scale"})
    EXPECT_EQ(find(*g, name), nullptr) << name;

  // Each body parameter's copies follow one another, layer by layer.
  const auto p = parameters(*g);
  // Positions 0 to 2 hold the embedding's weight and bias and the position, so the layers'
  // parameters start at 3.
  ASSERT_GE(p.size(), 7u);
  EXPECT_EQ(p[3].first, "vit.encoder.layer0.attention_norm.scale");
  EXPECT_EQ(p[4].first, "vit.encoder.layer1.attention_norm.scale");
  EXPECT_EQ(p[5].first, "vit.encoder.layer2.attention_norm.scale");
  EXPECT_EQ(p[6].first, "vit.encoder.layer0.attention_norm.bias");

  // One sequence for each parameter of a layer: 4 for the two norms, 8 for the four attention
  // projections and 4 for the two MLP projections, each a pair. The final norm is applied once
  // after the layers and has none.
  ASSERT_EQ(g->sequences().size(), 16u);
  EXPECT_EQ(g->sequences()[0].name, "vit.encoder.attention_norm.scale");
  const zaz_ozazoda::graph::ValueSequence* up = nullptr;
  for (const auto& s : g->sequences())
    if (s.name == "vit.encoder.mlp.up.weight") up = &s;
  ASSERT_NE(up, nullptr);
  ASSERT_EQ(up->values.size(), 3u);
  // Compares value ids and not only names: iteration i must read the copy of layer i, or the
  // layers would run with each other's weights.
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(up->values[i], find(*g, fmt::format("vit.encoder.layer{}.mlp.up.weight", i))->value);

  ASSERT_EQ(repeats(*g), 1u);
  for (const auto& op : g->operations()) {
    const auto* repeat = std::get_if<zaz_ozazoda::graph::Repeat>(&op.kind);
    if (!repeat) continue;
    EXPECT_EQ(repeat->count, 3u);
    // The token tensor is the only value handed from one iteration to the next, and the 16
    // sequences supply everything else. The body therefore takes 1 + 16 = 17 arguments and needs
    // no invariant input.
    EXPECT_EQ(repeat->carried_inputs, 1u);
    EXPECT_EQ(repeat->invariant_inputs, 0u);
    EXPECT_EQ(repeat->iterated_inputs.size(), 16u);
    EXPECT_EQ(repeat->body.arguments.size(), 17u);
    // The body holds the single layer's operations: 6 GEMMs, 6 bias adds, 2 residual adds.
    std::size_t gemms = 0;
    for (const auto& body_op : repeat->body.operations)
      gemms += std::holds_alternative<zaz_ozazoda::graph::GemmOptions>(body_op.kind) ? 1 : 0;
    EXPECT_EQ(gemms, 6u);
    // The carried value leaves the repeat with the shape it came in with: one image, four tokens,
    // width 144.
    EXPECT_EQ(*g->value_shape(op.results[0]), TensorShape({1, 4, 144}));
  }
  EXPECT_EQ(*g->value_shape(g->outputs()[0]), TensorShape({1, 1, 144}));

  // One layer built with a repeat of one iteration would differ: one layer has no repeat.
  auto one = korvel::vit::build(small(Model::SiglipSo400m, 1, 1), true);
  ASSERT_TRUE(one);
  EXPECT_EQ(repeats(*one), 0u);
  EXPECT_NE(find(*one, "vit.encoder.attention.qkv.weight"), nullptr);
}

TEST(VitBuild, FusedLayersNameTheirSequencesAfterTheSingleLayer) {
  auto g = korvel::vit::build(small(Model::PeCoreL14Capacity, 2, 2), true);
  ASSERT_TRUE(g) << g.error().message();
  bool qkv = false;
  // The sequence drops the layer number that its members carry, so it has the name the parameter
  // would have in a graph of one layer.
  for (const auto& s : g->sequences()) qkv = qkv || s.name == "vit.encoder.attention.qkv.weight";
  EXPECT_TRUE(qkv);
  EXPECT_EQ(find(*g, "vit.encoder.layer1.attention.qkv.weight")->shape, TensorShape({128, 384}));
  EXPECT_EQ(*g->value_shape(g->outputs()[0]), TensorShape({2, 1, 128}));
}

TEST(VitWorkload, CompiledAsABenchmarkWithF16InputsOrFp8Weights) {
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::SiglipVitBenchmark;
  a.vit.vit_small = true;
  const auto derived = korvel::run::derive(a, "/src/device/static_runtime.S");
  auto w = korvel::run::build_workload_graph(a, derived);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->profiling, std::optional<bool>(true));
  // Every graph input has a precision, the patches included; the loop below shows that all of them
  // start as F16.
  EXPECT_EQ(w->automatic_inputs.size(), w->graph.inputs().size());
  for (const auto& [value, precision] : w->automatic_inputs) EXPECT_EQ(precision, zaz_ozazoda::tensor::Precision::f16());

  a.fp8_scale = -3;
  std::vector<zaz_ozazoda::planner::catalogue::OperatorCandidate> candidates;
  // Rewrites the precisions in the workload in place; the candidate list is required by the call
  // and stays out of this check.
  ASSERT_TRUE(korvel::run::apply_fp8_scale(a, derived.tile_count, candidates, *w));
  for (const auto& input : w->graph.inputs()) {
    const auto it = std::find_if(w->automatic_inputs.begin(), w->automatic_inputs.end(),
                                 [&](const auto& e) { return e.first == input.value; });
    ASSERT_NE(it, w->automatic_inputs.end());
    // Only names ending in ".weight" change to the FP8 format with the given scale. Patches,
    // biases, norm scales, positions and the probe stay F16.
    const auto expected = input.name.ends_with(".weight") ? zaz_ozazoda::tensor::Precision::f8f143(-3)
                                                          : zaz_ozazoda::tensor::Precision::f16();
    EXPECT_EQ(it->second, expected) << input.name;
  }

  // The refusal of the ViT options must come through the workload builder with its text unchanged.
  a.vit.vit_layers = 0;
  auto refused = korvel::run::build_workload_graph(a, derived);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "--vit-layers must be nonzero");
}

}  // namespace

namespace {

using korvel::diagnostic::HostTensor;
using korvel::diagnostic::ValueMap;

// Every input filled by its name's rule, layer copies as their single-layer name.
ValueMap inputs_by_name(const ComputeGraph& g) {
  // Two graphs that declare the same parameters under the same names get the same numbers, even if
  // their value ids differ. The map is keyed by value id, so each layer's copy still has an entry
  // of its own.
  ValueMap values;
  for (const auto& input : g.inputs()) {
    auto named = input;
    // Cuts from ".layer" up to the next dot: "vit.encoder.layer1.mlp.up.weight" becomes
    // "vit.encoder.mlp.up.weight". Only the local copy is renamed, and as a result all layers
    // receive equal weights.
    if (const auto at = named.name.find(".layer"); at != std::string::npos)
      named.name.erase(at, named.name.find('.', at + 1) - at);
    HostTensor t{.shape = input.shape, .values = std::vector<float>(input.shape.elements())};
    for (std::size_t i = 0; i < t.values.size(); ++i) t.values[i] = korvel::vit::random_input(named, 7, i).value();
    values.emplace(input.value, std::move(t));
  }
  return values;
}

// The evaluation adds its results to the same map that holds the inputs, and the graph's first
// output is then read from there by its id.
std::vector<float> evaluate(const ComputeGraph& g) {
  auto values = inputs_by_name(g);
  auto r = korvel::diagnostic::evaluate_operations(g.operations(), g, values, {}, {});
  EXPECT_TRUE(r) << r.error().message();
  return values.at(g.outputs().at(0)).values;
}

// Compares one repeat of two iterations with the same layers unrolled by hand. This can work
// because inputs_by_name gives layer 0 and layer 1 the same weights, which are also those of the
// single-layer names used in the hand-written graph.
TEST(VitBuild, RepeatedLayersComputeTheLayerTwice) {
  const Options o = small(Model::SiglipSo400m, 2, 2);
  auto repeated = korvel::vit::build(o, false);
  ASSERT_TRUE(repeated) << repeated.error().message();

  // The same two layers written out one after the other.
  ComputeGraph g;
  const std::uint32_t W = 144, M = 288;
  auto patches = *g.host_input("vit.image.patches", {2, 4, 588});
  auto x = *korvel::vit::dense(g, patches, "embedding", 588, W);
  x = *g.add(x, *g.parameter("vit.position", {1, 4, W}));
  x = *korvel::vit::encoder(g, x, W, M, 2, false);
  // The second call repeats the first with the same names and feeds on its result, just as the
  // second iteration takes the carried value of the first.
  x = *korvel::vit::encoder(g, x, W, M, 2, false);
  x = *korvel::vit::norm(g, x, "encoder.final_norm", W);
  auto probe = *g.parameter("vit.map.probe", {2, 1, W});
  auto a = *korvel::vit::attention(g, probe, x, "map.attention", W, 2, false);
  auto m = *korvel::vit::mlp(g, *korvel::vit::norm(g, a, "map.norm", W), "map.mlp", W, M);
  // The pooled value is added back to its own MLP output, the last residual step before the single
  // output.
  ASSERT_TRUE(g.set_outputs({*g.add(a, m)}));

  const auto expected = evaluate(g);
  const auto actual = evaluate(*repeated);
  ASSERT_EQ(actual.size(), 2u * W);
  // Exact equality of floats is intended: both graphs must do the same arithmetic in the same
  // order, so no tolerance is needed.
  EXPECT_EQ(actual, expected);
  // Guards against an empty success: two outputs full of one constant would be equal without
  // showing that the layers computed anything.
  EXPECT_TRUE(std::ranges::any_of(actual, [&](float v) { return v != actual[0]; }));
}

TEST(VitReferenceRunArm, NeedsThePackageCompiledInThisRun) {
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::SiglipVitBenchmark;
  // Only the arguments are set, as in a run that did not compile its package itself. The refusal
  // must therefore come before the other members are needed, and it is a single message with no
  // cause beneath it.
  const korvel::run::LoadedRun loaded{.args = &a};
  auto r = korvel::vit::checked_reference_run(loaded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages(), std::vector<std::string>{"reference validation needs logical storage metadata"});
}

}  // namespace
