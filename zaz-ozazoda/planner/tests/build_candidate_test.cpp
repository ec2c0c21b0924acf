/*
 * Exercises the step that turns a graph, a configuration and a recipe into a complete mid program,
 * and shows what the outcome may depend on. Many tests start from CandidateGraph, whose build runs
 * build_candidate with its own config, model and cache; a test edits the config or recipe first,
 * then compares programs, resolved recipes or error messages. The recipe resolved by one build can
 * be fed into another, which is how rebuilt, concurrent and remembered builds are compared. The
 * later tests vary the cache, the plan memo and the thread count and demand equal candidates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "support/parallel.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/graph/region_builder.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/parameter_homes.h"

namespace zaz_ozazoda::planner::build {

using compile::config::PipelineConfig;
using error::LoweringError;
using graph::ComputeGraph;
using graph::OperationId;
using graph::ValueId;
using tensor::Precision;
using tensor::TensorShape;

constexpr std::uint16_t kTiles = 16;

namespace {

TEST(FlatParameterLayout, BlocksAndPartitions) {
  struct Case {
    std::vector<std::uint32_t> dims;
    Precision precision;
    std::uint16_t tiles;
    std::uint32_t block;
    std::uint16_t partitions;
  };
  // The partitions are the elements divided by the block size, capped by the tiles. 15 elements in
  // blocks of 1 fill 15 of 1472 tiles, or all 4 of 4; 4096 in blocks of 8 give 512; 64 x 64 in
  // blocks of 4 give 1024, cut to 16. The empty shape is a scalar: one element, one partition.
  const Case cases[] = {
      {{3, 5}, Precision::f32(), 1472, 1, 15},
      {{3, 5}, Precision::f32(), 4, 1, 4},
      {{4096}, Precision::f8f143(0), 1472, 8, 512},
      {{64, 64}, Precision::f16(), 16, 4, 16},
      {{}, Precision::f16(), 16, 1, 1},
  };
  for (const Case& c : cases) {
    const auto layout = flat_parameter_layout(TensorShape{c.dims}, c.precision, c.tiles);
    ASSERT_TRUE(layout.has_value());
    ASSERT_TRUE(layout->tiling.is_linear());
    EXPECT_EQ(layout->tiling.tile_count, c.partitions);
    EXPECT_EQ(layout->tiling.axes.front().partitions, c.partitions);
    EXPECT_EQ(layout->tiling.axes.front().block_size, c.block);
    // Padding rounds up to the block size, so a block is not split between partitions.
    EXPECT_EQ(layout->tiling.axes.front().padding_multiple, c.block);
  }
  // A zero dimension leaves nothing to place, so the answer is no layout instead of an empty one.
  EXPECT_FALSE(flat_parameter_layout(TensorShape{{4, 0}}, Precision::f16(), 16).has_value());
}

}  // namespace

// h = gemm(x, w1) multiplied in FP8, g = gelu(h), s = g + y,
// n = layer_norm(s, scale, bias), then a repeat adding the invariant
// parameter w2 to the carried value twice. Host inputs have fixed formats,
// parameters are automatic.
struct CandidateGraph {
  ComputeGraph graph;
  PipelineConfig config = PipelineConfig::make(kTiles);
  estimate::cycles::Ipu21CostModel model;
  // Shared by the builds of one fixture, so a later build can find fragments an earlier one made.
  cache::FragmentCache cache;
  ValueId x, w1, y, scale, bias, w2, out;
  OperationId gemm, repeat_body_add;

  CandidateGraph() {
    // Later expectations follow this order of creation: y is ValueId(2), and inputs a test adds
    // come after these six, from index 6 on.
    x = *graph.host_input("x", {64, 128});
    w1 = *graph.parameter("w1", {128, 64});
    y = *graph.host_input("y", {64, 64});
    scale = *graph.parameter("scale", {64});
    bias = *graph.parameter("bias", {64});
    w2 = *graph.parameter("w2", {64, 64});
    const ValueId h = *graph.gemm(x, w1);
    // Must be read right here, while the product is still the last operation. The FP8 precision
    // and the early-cast recipes are keyed by it.
    gemm = graph.operations().back().id;
    const ValueId g = *graph.gelu(h);
    const ValueId s = *graph.add(g, y);
    const ValueId n = *graph.layer_norm(s, scale, bias);
    // Two rounds: n is carried and w2 is passed in unchanged. Both are 64 x 64, so the sum can be
    // carried into the next round.
    auto results = graph.repeat(2, {n}, {w2}, {},
                                [&](graph::RegionBuilder& body, const graph::RepeatArguments& a)
                                    -> std::expected<std::vector<ValueId>, graph::GraphError> {
                                  auto t = body.add(a.carried[0], a.invariant[0]);
                                  if (!t) return std::unexpected(t.error());
                                  // Taken inside the callback, while the add is the last operation
                                  // of the body, so that tests can key policies by an operation
                                  // within the repeat.
                                  repeat_body_add = body.operations().back().id;
                                  return std::vector<ValueId>{*t};
                                });
    out = results->front();
    (void)graph.set_outputs({out});
    // The inputs are F16, so an FP8 product needs casts on its operands, which gives the build its
    // cast-storage sites.
    config.gemm_precisions[gemm] = Precision::f8f143(0);
    for (ValueId host : {x, y}) {
      config.inputs[host] = tensor::TensorFormat{Precision::f16(), *canonical(*graph.value_shape(host),
                                                                               Precision::f16(), kTiles, false)};
    }
    // An input needs an entry either here or in config.inputs; one with neither fails the build.
    // Here the precision is fixed and the layout is left to the build.
    for (ValueId parameter : {w1, scale, bias, w2}) config.automatic_inputs[parameter] = Precision::f16();
  }

  std::expected<candidate::Candidate, LoweringError> build(const recipe::Recipe& recipe = {}) {
    // Reads the fixture's config at the time of the call, so a test's changes count from the next
    // build on.
    return build_candidate(graph, config, model, cache, recipe);
  }
};

namespace {

TEST(BuildCandidate, SmallGraphBuildsIntoAValidatedEstimatedCandidate) {
  CandidateGraph f;
  // Copies taken before the build, to show that it changes neither the graph nor the
  // configuration.
  const ComputeGraph graph_before = f.graph;
  const PipelineConfig config_before = f.config;
  const recipe::Recipe recipe_before;
  const auto candidate = f.build(recipe_before);
  ASSERT_TRUE(candidate.has_value()) << candidate.error().message();
  EXPECT_TRUE(candidate->program.validate().has_value());
  EXPECT_GT(candidate->program.estimated_cycles, 0u);
  EXPECT_EQ(f.graph, graph_before);
  EXPECT_EQ(f.config, config_before);

  const recipe::Recipe& resolved = candidate->recipe;
  for (const graph::Operation& operation : f.graph.walk_operations()) {
    // A repeat has no plan of its own, but the operations in its body do, and the walk reaches
    // them.
    if (std::holds_alternative<graph::Repeat>(operation.kind)) continue;
    EXPECT_TRUE(resolved.plans.contains(operation.id)) << operation.id.value;
    EXPECT_TRUE(candidate->alternatives.contains(operation.id)) << operation.id.value;
  }
  ASSERT_TRUE(resolved.cast_storage.has_value());
  // The given recipe had no cast-storage policy; the resolved one writes out the default that was
  // used.
  EXPECT_EQ(resolved.cast_storage->default_, mid::CastStorage::Separate);
  EXPECT_FALSE(resolved.has_legacy_choices());
  EXPECT_TRUE(resolved.early_casts.empty());
  // A cast moved before its copy must be at a site the candidate also offers for such a move.
  for (const auto& site : resolved.cast_before_copies) EXPECT_TRUE(candidate->cast_motion_sites.contains(site));
  // The FP8 product casts its operands.
  EXPECT_FALSE(candidate->cast_storage_sites.empty());

  // Proposals per group size come before the preparation-homes proposal.
  for (std::size_t i = 0; i + 1 < candidate->group_proposals.size(); ++i) {
    EXPECT_FALSE(candidate->group_proposals[i].groups.empty());
  }

  // Inputs in graph order, parameters flagged.
  ASSERT_EQ(candidate->program.inputs.size(), f.graph.inputs().size());
  for (std::size_t i = 0; i < f.graph.inputs().size(); ++i) {
    EXPECT_EQ(candidate->program.inputs[i].name, f.graph.inputs()[i].name);
    EXPECT_EQ(candidate->program.inputs[i].parameter,
              f.graph.inputs()[i].kind == graph::GraphInputKind::Parameter);
  }

  // Building the resolved recipe again gives the same program and pins every plan.
  const auto again = f.build(resolved);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->program, candidate->program);
  // With no plan left to choose there are no alternatives to list, unlike in the first build.
  EXPECT_TRUE(again->alternatives.empty());
}

TEST(BuildCandidate, ChecksRunBeforeAnythingIsBuilt) {
  CandidateGraph f;
  struct Case {
    const char* name;
    // Edits a copy of the fixture's config and an empty recipe, so one row cannot affect the next.
    std::function<void(PipelineConfig&, recipe::Recipe&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"no tiles", [](PipelineConfig& c, recipe::Recipe&) { c.tile_count = 0; },
       "mid-level lowering requires a nonzero tile count"},
      {"ownership before cast storage",
       [](PipelineConfig&, recipe::Recipe& r) {
         // Both policies name operators the graph lacks, 77 and 78. The message names 77, so
         // ownership is checked first; the next row leaves ownership out and gets to 78.
         r.owners.operators[OperationId(77)] = tensor::OwnerMap{};
         r.cast_storage = mid::CastStoragePolicy{};
         r.cast_storage->operators[OperationId(78)] = mid::CastStorage::Separate;
       },
       "invalid mid program: ownership policy names unknown operator OperationId(77)"},
      {"cast storage",
       [](PipelineConfig&, recipe::Recipe& r) {
         r.cast_storage = mid::CastStoragePolicy{};
         r.cast_storage->operators[OperationId(78)] = mid::CastStorage::Separate;
       },
       "invalid mid program: cast-storage policy names unknown operator OperationId(78)"},
      {"input without a format", [&](PipelineConfig& c, recipe::Recipe&) { c.inputs.erase(f.y); },
       "no tensor type was supplied for graph input ValueId(2)"},
      {"diagnostic checkpoints with packing",
       [](PipelineConfig& c, recipe::Recipe& r) {
         // Diagnostic checkpoints build well enough with an empty recipe; it is the packing choice
         // beside them that is refused.
         c.diagnostic_checkpoints = true;
         r.packing[mid::WorkSite{OperationId(0), mid::LocalSite::from("x")}] = mid::PanelPacking{32, {}};
       },
       "invalid mid program: packing choices cannot apply with diagnostic checkpoints"},
      {"diagnostic checkpoints with grouping",
       [](PipelineConfig& c, recipe::Recipe& r) {
         c.diagnostic_checkpoints = true;
         // One group with nothing filled in is enough to be refused.
         r.reduction_groups = {mid::ReductionGroup{}};
       },
       "invalid mid program: reduction grouping cannot apply with diagnostic checkpoints"},
      {"diagnostic checkpoints with cast-storage overrides",
       [](PipelineConfig& c, recipe::Recipe& r) {
         c.diagnostic_checkpoints = true;
         r.cast_storage = mid::CastStoragePolicy{};
         r.cast_storage->operators[OperationId(0)] = mid::CastStorage::Separate;
       },
       "invalid mid program: cast-storage overrides cannot apply with diagnostic checkpoints"},
      {"per-site storage where no FP8 cast is",
       [](PipelineConfig&, recipe::Recipe& r) {
         r.cast_storage = mid::CastStoragePolicy{};
         // Keyed by a site instead of an operator. No cast to FP8 stands there, so the message
         // spells out the whole site.
         r.cast_storage->sites[mid::WorkSite{OperationId(1), mid::LocalSite::from("nowhere")}] =
             mid::CastStorage::Separate;
       },
       "cast-storage choice is unavailable at WorkSite { source: OperationId(1), local: LocalSite { role: "
       "\"nowhere\", coordinates: [] } }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineConfig config = f.config;
    recipe::Recipe recipe;
    c.change(config, recipe);
    const auto built = build_candidate(f.graph, config, f.model, f.cache, recipe);
    // Stops the row before error() is read, which is only valid when the build failed.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), c.message);
  }
}

// Only the first result of a computing operation meets a fixed output format
// at its boundary; any other fixed value fails the build instead of leaving
// the output in a format its reader does not expect.
TEST(BuildCandidate, FixedOutputFormatThatCannotBeMetFails) {
  CandidateGraph f;
  // Canonical over 2 tiles where the graph is built for 16, so the values below do not meet it by
  // chance.
  const tensor::TensorFormat format{Precision::f16(), *canonical(TensorShape{{64, 64}}, Precision::f16(), 2, true)};
  // One is a host input and the other the result of a repeat. Neither is the first result of a
  // computing operation, so neither is converted at a boundary.
  for (ValueId value : {f.x, f.out}) {
    SCOPED_TRACE(value.value);
    PipelineConfig config = f.config;
    config.outputs[value] = format;
    const auto built = build_candidate(f.graph, config, f.model, f.cache, {});
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(),
              fmt::format("invalid mid program: fixed output format not met by ValueId({})", value.value));
  }
}

TEST(BuildCandidate, BodyOperationsAndDiagnosticCheckpoints) {
  CandidateGraph f;
  recipe::Recipe recipe;
  // An operator inside the repeat body is part of the graph, so policies may name it; the unknown
  // 77 and 78 above are refused.
  recipe.owners.operators[f.repeat_body_add] = tensor::OwnerMap{};
  recipe.cast_storage = mid::CastStoragePolicy{};
  recipe.cast_storage->operators[f.repeat_body_add] = mid::CastStorage::Separate;
  const auto body_keyed = f.build(recipe);
  ASSERT_TRUE(body_keyed.has_value()) << body_keyed.error().message();

  // Set only after the keyed build, because cast-storage overrides are refused once diagnostic
  // checkpoints are on.
  f.config.diagnostic_checkpoints = true;
  f.config.capacity_baseline = true;
  const auto diagnostic = f.build();
  ASSERT_TRUE(diagnostic.has_value()) << diagnostic.error().message();
  // What a recipe may not choose under diagnostic checkpoints is not offered either: no packing,
  // no cast-storage sites and no groups.
  EXPECT_TRUE(diagnostic->packing_options.empty());
  EXPECT_TRUE(diagnostic->cast_storage_sites.empty());
  for (const auto& proposal : diagnostic->group_proposals) EXPECT_TRUE(proposal.groups.empty());
  // With these two flags set the default becomes reuse when smaller, where the plain build
  // resolves to Separate.
  EXPECT_EQ(diagnostic->recipe.cast_storage->default_, mid::CastStorage::ReuseIfSmaller);
}

TEST(BuildCandidate, AutomaticInputsStartCanonicalOrFlat) {
  CandidateGraph f;
  // Inputs nothing reads keep the layout they start in.
  const ValueId host = *f.graph.host_input("z", {64, 64});
  const ValueId parameter = *f.graph.parameter("p", {3, 5});
  f.config.automatic_inputs[host] = Precision::f16();
  f.config.automatic_inputs[parameter] = Precision::f32();
  const auto candidate = f.build();
  ASSERT_TRUE(candidate.has_value()) << candidate.error().message();
  const auto& values = candidate->program.values;
  // The fixture has six inputs, so the added host input is at index 6 and the added parameter at
  // 7.
  const auto& host_value = values[candidate->program.inputs[6].value.value];
  EXPECT_EQ(host_value.origin, host);
  EXPECT_EQ(host_value.tensor_type.format,
            (tensor::TensorFormat{Precision::f16(), *canonical(TensorShape{{64, 64}}, Precision::f16(), kTiles, false)}));
  const auto& parameter_value = values[candidate->program.inputs[7].value.value];
  EXPECT_EQ(parameter_value.origin, parameter);
  EXPECT_EQ(parameter_value.tensor_type.format.precision, Precision::f32());
  // The parameter starts flat: 3 x 5 is 15 elements in blocks of 1, so 15 of the 16 tiles hold one
  // element each.
  const auto& axis = parameter_value.tensor_type.format.layout.tiling.axes.at(0);
  EXPECT_TRUE(axis.axis.is_linear());
  EXPECT_EQ(axis.block_size, 1u);
  EXPECT_EQ(axis.partitions, 15);
}

// Operations of a region and of every repeat body in it that read `value`
// through a copy.
std::size_t copies_of(const std::vector<mid::MidOperation>& operations, mid::MidValueId value) {
  std::size_t count = 0;
  for (const mid::MidOperation& op : operations) {
    // The body is searched for the same id, because values of a body live in the program's one
    // value table. This has to come before the skip below, as a repeat is not a copy.
    if (const auto* repeat = op.kind.get_if<mid::MidRepeat>()) count += copies_of(repeat->body.operations, value);
    if (op.kind.get_if<mid::MidOperationKind::Copy>() == nullptr) continue;
    // Counts occurrences, so a copy that lists the value twice adds two.
    count += static_cast<std::size_t>(std::count(op.inputs.begin(), op.inputs.end(), value));
  }
  return count;
}

TEST(BuildCandidate, AutomaticHostInputTakesItsFirstConsumersLayout) {
  // x [1536, 64] starts in 128-row parts on 12 of the 16 tiles, which no
  // product plan reads; it is read by the product directly or carried into a
  // repeat whose body multiplies it.
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "carried into a repeat" : "read by the product");
    ComputeGraph graph;
    const ValueId x = *graph.host_input("x", {1536, 64});
    const ValueId w = *graph.parameter("w", {64, 64});
    ValueId y;
    if (repeated) {
      y = graph
              .repeat(2, {x}, {w}, {},
                      [&](graph::RegionBuilder& body, const graph::RepeatArguments& a)
                          -> std::expected<std::vector<ValueId>, graph::GraphError> {
                        // 1536 x 64 times 64 x 64 keeps the shape of x, so the product can be
                        // carried into the next round.
                        auto t = body.gemm(a.carried[0], a.invariant[0]);
                        if (!t) return std::unexpected(t.error());
                        return std::vector<ValueId>{*t};
                      })
              ->front();
    } else {
      y = *graph.gemm(x, w);
    }
    ASSERT_TRUE(graph.set_outputs({y}).has_value());
    PipelineConfig config = PipelineConfig::make(kTiles);
    // Both inputs are automatic, so the build is free to place them; a fixed format for x would
    // rule out what is tested here.
    config.automatic_inputs = {{x, Precision::f16()}, {w, Precision::f16()}};
    const estimate::cycles::Ipu21CostModel model;
    cache::FragmentCache cache;
    const auto candidate = build_candidate(graph, config, model, cache, {});
    ASSERT_TRUE(candidate.has_value()) << candidate.error().message();

    const mid::MidProgram& program = candidate->program;
    const mid::MidValueId input = program.inputs.at(0).value;
    const tensor::Layout& layout = program.values.at(input.value).tensor_type.format.layout;
    // Fails if x merely kept the layout it starts in.
    EXPECT_NE(layout, *canonical(TensorShape{{1536, 64}}, Precision::f16(), kTiles, false));
    const graph::Operation* product = nullptr;
    // The walk goes into repeat bodies, so the one product is found in both rounds.
    for (const graph::Operation& op : graph.walk_operations()) {
      if (std::holds_alternative<graph::GemmOptions>(op.kind)) product = &op;
    }
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(layout, candidate->recipe.plans.at(product->id).requirements.inputs.at(0).format.layout);
    // The layout was taken over and not copied into: no operation copies x, whether outside the
    // repeat or in its body.
    EXPECT_EQ(copies_of(program.operations, input), 0u);
    if (repeated) {
      const auto& repeat = program.operations.back();
      ASSERT_NE(repeat.repeat(), nullptr);
      // The repeat takes x itself and the body's argument has the same layout, so carrying x in
      // needs no move.
      EXPECT_EQ(repeat.inputs.front(), input);
      const auto& argument = program.values.at(repeat.repeat()->body.arguments.front().value);
      EXPECT_EQ(argument.tensor_type.format.layout, layout);
    }
  }
}

// A parameter one product reads is stored in the layout the product takes
// it in, so no run copies it there; one two products read, or any under the
// capacity-first baseline, keeps a compact home.
TEST(BuildCandidate, ParameterReadOnceIsHeldInItsReadersLayout) {
  struct Case {
    const char* name;
    bool second_reader, capacity_baseline, held;
  };
  // The second and third rows each change one thing from the first, so it is clear whether the
  // second reader or the baseline keeps the parameter from being held.
  for (const Case c : {Case{"read by one product", false, false, true},
                       Case{"read by two products", true, false, false},
                       Case{"capacity-first baseline", false, true, false}}) {
    SCOPED_TRACE(c.name);
    ComputeGraph graph;
    const ValueId x = *graph.host_input("x", {1536, 64});
    const ValueId w = *graph.parameter("w", {64, 64});
    const ValueId y = *graph.gemm(x, w);
    // y has the shape of x, so w can multiply it again and thereby gets a second reader.
    const ValueId out = c.second_reader ? *graph.gemm(y, w) : y;
    ASSERT_TRUE(graph.set_outputs({out}).has_value());
    PipelineConfig config = PipelineConfig::make(kTiles);
    config.capacity_baseline = c.capacity_baseline;
    // x gets a fixed format, so the home of w is the only one left open.
    config.inputs[x] =
        tensor::TensorFormat{Precision::f16(), *canonical(TensorShape{{1536, 64}}, Precision::f16(), kTiles, false)};
    config.automatic_inputs = {{w, Precision::f16()}};
    const estimate::cycles::Ipu21CostModel model;
    cache::FragmentCache cache;
    const auto candidate = build_candidate(graph, config, model, cache, {});
    ASSERT_TRUE(candidate.has_value()) << candidate.error().message();

    const mid::MidProgram& program = candidate->program;
    // w is the second input created, so it is input 1 of the program.
    const mid::MidValue& parameter = program.values.at(program.inputs.at(1).value.value);
    // What the first product asks of its second operand. With two readers this is still the first
    // one's requirement.
    const tensor::TensorFormat& required =
        candidate->recipe.plans.at(graph.operations().front().id).requirements.inputs.at(1).format;
    if (c.held) {
      EXPECT_EQ(parameter.tensor_type.format, required);
      // Owners are kept apart from the format, so equal formats alone would not show that the
      // tiles are unrotated.
      EXPECT_EQ(parameter.owners.rotation, 0);
    } else {
      // Rebuilds the expected home step by step: flat first, 4096 elements in blocks of 4 over 16
      // tiles, so 256 to a tile; then the reader's element order; then the compact form of that
      // type.
      tensor::TensorType type{TensorShape{{64, 64}},
                              {Precision::f16(), *flat_parameter_layout(TensorShape{{64, 64}}, Precision::f16(), kTiles)}};
      type.format.layout.order = required.layout.order;
      EXPECT_EQ(parameter.tensor_type.format.layout, parameter_homes::compact_parameter_layout(type, 1, config));
    }
  }
}

TEST(BuildCandidate, ZeroSizedAutomaticInputFailsAsALayoutError) {
  CandidateGraph f;
  const auto empty = f.graph.host_input("e", {0, 4});
  // The rest needs a graph that accepts a zero dimension; otherwise there is no value to
  // configure.
  if (!empty) GTEST_SKIP() << "the graph refuses empty shapes";
  f.config.automatic_inputs[*empty] = Precision::f16();
  const auto built = f.build();
  ASSERT_FALSE(built.has_value());
  // The input does have an automatic entry, so the build gets past the missing-type check and
  // fails on the layout.
  EXPECT_EQ(built.error().message(), "layout has an empty tile group");
}

TEST(BuildCandidate, ConcurrentBuildsMatchSequentialOnes) {
  CandidateGraph f;
  const auto baseline = f.build();
  ASSERT_TRUE(baseline.has_value()) << baseline.error().message();
  // Four recipes: an empty one, the resolved one, one with an open boundary and one with an early
  // cast, so the threads do different work on the same graph.
  std::vector<recipe::Recipe> recipes(4);
  recipes[1] = baseline->recipe;
  recipes[2].open_boundaries = {f.out};
  recipes[3].early_casts = {f.gemm};

  std::vector<std::expected<candidate::Candidate, LoweringError>> sequential;
  // These builds use the fixture's cache, already filled by the baseline, while the threads start
  // from an empty one. Equal results therefore also show that the state of the cache does not
  // matter.
  for (const auto& r : recipes) sequential.push_back(f.build(r));

  cache::FragmentCache shared;
  // Sized before the threads start, so the vector does not grow while they run. Each thread writes
  // its own slot and needs no lock, and the optional tells an unwritten slot from a failed build.
  std::vector<std::optional<std::expected<candidate::Candidate, LoweringError>>> concurrent(recipes.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    threads.emplace_back([&, i] { concurrent[i] = build_candidate(f.graph, f.config, f.model, shared, recipes[i]); });
  }
  // The slots may be read only once the threads have all been joined.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(concurrent[i].has_value());
    // Compares whole results, so a recipe that fails must fail with the same error.
    EXPECT_EQ(*concurrent[i], sequential[i]);
  }
}

TEST(BuildCandidate, RememberedPlansBuildAsFreshlyGeneratedOnes) {
  // Cold and warm, under two configurations sharing one memo, every build
  // equals one that generates its plans itself.
  CandidateGraph f;
  const auto baseline = f.build();
  ASSERT_TRUE(baseline.has_value()) << baseline.error().message();
  std::vector<recipe::Recipe> recipes(4);
  recipes[1].open_boundaries = {f.out};
  recipes[2].early_casts = {f.gemm};
  recipes[3] = baseline->recipe;
  // The other plans stay pinned, so the product is the one operation left to generate plans for.
  recipes[3].plans.erase(f.gemm);
  PipelineConfig other = f.config;
  other.capacity_baseline = !other.capacity_baseline;

  cache::GeneratedPlans generated;
  // The first pass fills the memo and the second reads from it. Both configurations use it in
  // turn, so an answer kept for one and given to the other would show up as a difference.
  for (int pass = 0; pass < 2; ++pass) {
    for (const PipelineConfig* config : {&f.config, &other}) {
      for (std::size_t i = 0; i < recipes.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "pass " << pass << " capacity " << config->capacity_baseline << " recipe "
                                        << i);
        const auto fresh = build_candidate(f.graph, *config, f.model, f.cache, recipes[i]);
        const auto remembered = build_candidate(f.graph, *config, f.model, f.cache, recipes[i], &generated);
        // A failure must occur on both sides or on neither; candidates are compared only where
        // they exist.
        ASSERT_EQ(remembered.has_value(), fresh.has_value());
        if (fresh) {
          EXPECT_EQ(*remembered, *fresh);
        }
      }
    }
  }
  // Keeps the test from passing merely because the memo was never filled.
  EXPECT_GT(generated.size(), 0u);
}

TEST(GeneratedPlans, EachRequestGeneratesOnce) {
  cache::GeneratedPlans generated;
  const PipelineConfig config = PipelineConfig::make(kTiles);
  PipelineConfig other = config;
  // Raised by one, so the two configurations differ in a single field.
  other.operator_candidate_limit += 1;
  const std::vector<tensor::TensorType> a{tensor::TensorType{TensorShape{{4, 8}}, tensor::TensorFormat{}}};
  std::vector<tensor::TensorType> b = a;
  // Only the second dimension differs from a, 16 instead of 8.
  b[0].shape.dims[1] = 16;
  const bool no[] = {false};
  const bool yes[] = {true};
  int calls = 0;
  const auto generate = [&]() -> cache::GeneratedPlans::Plans {
    ++calls;
    // The list is as long as the number of the call: the first holds 1 plan and a second
    // generation would hold 2. A size of 1 on the repeated request therefore shows that the answer
    // was remembered.
    return std::vector<plan::OperatorPlan>(static_cast<std::size_t>(calls));
  };
  const OperationId op(3);
  EXPECT_EQ(generated.get(config, op, a, no, no, generate)->size(), 1u);
  EXPECT_EQ(generated.get(config, op, a, no, no, generate)->size(), 1u);
  EXPECT_EQ(calls, 1);
  // Each differing part of a request makes its own plans.
  (void)generated.get(config, OperationId(4), a, no, no, generate);
  (void)generated.get(config, op, b, no, no, generate);
  (void)generated.get(config, op, a, yes, no, generate);
  (void)generated.get(config, op, a, no, yes, generate);
  (void)generated.get(other, op, a, no, no, generate);
  // One call for the first request, none for its repeat and five for the variants: 1 + 5 = 6.
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(generated.size(), 6u);
}

TEST(BuildCandidate, OneThreadAndThePoolChooseAlike) {
  // Plans are priced on the pool; the choice must still be the first of the
  // cheapest in candidate order, whatever finished first. Both with the
  // capacity baseline (early pairings, trial programs) and without.
  for (const bool capacity : {false, true}) {
    SCOPED_TRACE(capacity);
    // Two fixtures, so the builds share no cache and the second cannot pick up fragments from the
    // first.
    CandidateGraph pooled;
    pooled.config.capacity_baseline = capacity;
    CandidateGraph alone;
    alone.config.capacity_baseline = capacity;
    const auto on_pool = pooled.build();
    std::optional<std::expected<candidate::Candidate, LoweringError>> on_one;
    auto build_alone = [&] { on_one.emplace(alone.build()); };
    // Runs the second build with a concurrency of one. The pooled build has already finished, so
    // the two do not overlap.
    support::parallel::with_concurrency(1, build_alone);
    ASSERT_TRUE(on_pool.has_value()) << on_pool.error().message();
    ASSERT_TRUE(on_one->has_value());
    EXPECT_EQ(**on_one, *on_pool);
  }
}

}  // namespace
}  // namespace zaz_ozazoda::planner::build

namespace zaz_ozazoda::planner {
namespace {

TEST(BuildBaseline, TheEmptyRecipesProgramWithItsOwnCache) {
  build::CandidateGraph f;
  const auto baseline = build_baseline(f.graph, f.config, f.model);
  ASSERT_TRUE(baseline.has_value()) << baseline.error().message();
  // Must come before f.build(), which uses this cache. A size of zero shows that build_baseline
  // did not touch it.
  EXPECT_EQ(f.cache.size(), 0u);
  const auto candidate = f.build();
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(*baseline, candidate->program);

  f.config.diagnostic_checkpoints = true;
  // The empty recipe makes none of the choices that diagnostic checkpoints refuse, so the baseline
  // still builds.
  EXPECT_TRUE(build_baseline(f.graph, f.config, f.model).has_value());

  // Leaves w1 with neither a fixed format nor an automatic precision. The error below is compared
  // as a value, which pins both its kind and the input it names.
  f.config.automatic_inputs.erase(f.w1);
  const auto missing = build_baseline(f.graph, f.config, f.model);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), error::LoweringError(error::LoweringError::MissingInputType{f.w1}));
}

}  // namespace
}  // namespace zaz_ozazoda::planner
