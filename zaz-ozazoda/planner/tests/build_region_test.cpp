/*
 * Checks how the builder turns graph operations into mid-level operations: which plan it picks for
 * an operation, which layout a result ends in, and what the recipe keeps of those choices. The
 * first tests call the canonical layout function directly. Later ones fill a graph in a fixture,
 * bind its inputs through builder(), run Builder::region, then read back the values, recipe and
 * alternatives. Graph and configuration have to be set before builder(), because binding reads the
 * graph's inputs and the capacity flag. Several tests also price one plan with evaluate_pair on a
 * second, fresh builder, or feed the recipe of one build into another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/estimate/operation_cost.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/graph/region_builder.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/parameter_homes.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::build {
namespace {

using compile::config::PipelineConfig;
using error::LoweringError;
using graph::ComputeGraph;
using graph::OperationId;
using graph::ValueId;
using mid::MidOperation;
using mid::MidValueId;
using tensor::Layout;
using tensor::Precision;
using tensor::TensorShape;

// One call of canonical and what it should give. The expected partitions serve twice, as the tile
// count and as the partitions of the single split axis.
struct CanonicalCase {
  const char* name;
  std::vector<std::uint32_t> dims;
  Precision precision;
  std::uint16_t tiles;
  bool capacity;
  std::uint16_t partitions;
  // Expected elements per block. A 64-bit block holds four F16 or eight FP8 elements, so 1000 F16
  // elements make 250 blocks on 250 tiles, and 4096 FP8 elements make 512. Fifteen F32 elements do
  // not divide into pairs, so the block falls back to one element and the four tiles share them.
  std::uint32_t block;
};

TEST(Canonical, PartitionsAndBlocks) {
  // For matrices the row size decides. A row of 1024 F16 elements takes 2 KiB, so eight rows fill
  // 16 KiB and 4096 rows need 512 tiles. With capacity set, the same shape takes as many tiles as
  // there are, 1472, while a shape of three rows stops at three because a row is not split.
  const CanonicalCase cases[] = {
      {"wide rows fill 16 KiB per tile", {4096, 1024}, Precision::f16(), 1472, false, 512, 1},
      {"capacity spreads rows over every tile", {4096, 1024}, Precision::f16(), 1472, true, 1472, 1},
      {"rows wider than 16 KiB go one per tile", {8, 2, 9000}, Precision::f32(), 4, false, 2, 1},
      {"few rows take fewer tiles", {3, 5}, Precision::f16(), 1472, true, 3, 1},
      {"vector in 64-bit blocks", {1000}, Precision::f16(), 1472, false, 250, 4},
      {"odd vector falls back to single elements", {15}, Precision::f32(), 4, false, 4, 1},
      {"FP8 vector blocks of eight", {4096}, Precision::f8f143(0), 1472, false, 512, 8},
      {"scalar", {}, Precision::f32(), 1472, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = canonical(TensorShape{c.dims}, c.precision, c.tiles, c.capacity);
    // The layout is dereferenced from here on, so a missing one has to end the test instead of
    // merely being reported.
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->order, tensor::ElementOrder::row_major());
    EXPECT_EQ(layout->memory_class, tensor::MemoryClass::Ipu21Standard);
    EXPECT_EQ(layout->tiling.tile_count, c.partitions);
    EXPECT_EQ(layout->tiling.replicas, 1);
    ASSERT_EQ(layout->tiling.axes.size(), 1u);
    const auto& axis = layout->tiling.axes.front();
    // From rank two upwards the split runs along the second axis from the end. That is why {8, 2,
    // 9000} gets two partitions although there are four tiles: the leading 8 does not add rows to
    // share out. Vectors and scalars are split over their linear element index.
    EXPECT_EQ(axis.axis, c.dims.size() >= 2 ? tensor::TensorAxis::from_end(2) : tensor::TensorAxis::linear());
    EXPECT_EQ(axis.partitions, c.partitions);
    EXPECT_EQ(axis.block_size, c.block);
    EXPECT_EQ(axis.padding_multiple, c.block);
    // Nothing is padded, so the block size has to divide the element count exactly. This is the
    // rule behind the single-element block for the vector of 15.
    EXPECT_EQ(axis.padding, tensor::Padding::Reject);
    EXPECT_FALSE(axis.tile_stride.has_value());
    // Resolving against the same shape checks that the fields fit together as a real placement,
    // beyond having the expected values one by one.
    const auto resolved = layout->resolve(TensorShape{c.dims});
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    if (c.dims.empty()) {
      EXPECT_EQ(resolved->maximum_tile_elements(), 1u);  // a scalar is one element on one tile
    }
  }
}

TEST(Canonical, EmptyShapesAndNoTilesHaveNoLayout) {
  // The zero stands alone, first, last and in the middle, so neither the row count nor the row
  // length may be taken as non-zero.
  const std::vector<std::vector<std::uint32_t>> shapes{{0}, {0, 16}, {16, 0}, {4, 0, 8}};
  for (const auto& dims : shapes) {
    for (bool capacity : {false, true}) {
      const auto layout = canonical(TensorShape{dims}, Precision::f16(), 16, capacity);
      ASSERT_FALSE(layout.has_value());
      EXPECT_EQ(layout.error().message(), "layout has an empty tile group");
    }
  }
  // A shape with elements still has no layout when there are no tiles to put them on.
  EXPECT_FALSE(canonical(TensorShape{{64, 64}}, Precision::f16(), 0, false).has_value());
}

// Small enough to follow by hand: 64 rows spread over 16 tiles are four rows each. The attention
// test also divides this number by its four batches, so it has to stay a multiple of four.
constexpr std::uint16_t kTiles = 16;

// A builder over a small graph, its inputs bound the way candidate building
// binds them: host inputs in F16 in their canonical layout, parameters
// automatic in F16, starting flat.
struct RegionFixture {
  // Builder::make is handed the addresses of these four members, so the fixture has to outlive the
  // builders made from it and must not be moved while one is in use.
  ComputeGraph graph;
  PipelineConfig config = PipelineConfig::make(kTiles);
  estimate::cycles::Ipu21CostModel model;
  // Shared by the builders of one fixture. A second builder can therefore find the fragments of
  // the first, and the tests compare its size to tell whether a search built anything new.
  cache::FragmentCache cache;

  // Call this after the graph's inputs are declared and the capacity flag is set: both are read
  // here, once. An input added later would stay unbound, and a flag changed later would leave host
  // inputs in the layout of the other mode. The default recipe holds no choices, which makes the
  // builder plan afresh.
  Builder builder(recipe::Recipe recipe = {}) {
    Builder b = Builder::make(std::move(recipe), &graph, &config, &model, &cache);
    for (const auto& input : graph.inputs()) {
      // The id is the index the value is about to take, so it has to be computed before the
      // push_back below.
      const MidValueId id(static_cast<std::uint32_t>(b.values.values.size()));
      const bool parameter = input.kind == graph::GraphInputKind::Parameter;
      // Only host inputs follow the capacity flag. Parameters start flat in either mode, since a
      // consumer may still settle their layout.
      const auto layout = parameter ? flat_parameter_layout(input.shape, Precision::f16(), kTiles)
                                    : canonical(input.shape, Precision::f16(), kTiles, config.capacity_baseline);
      EXPECT_TRUE(layout.has_value());
      // The same id is given as the value's own id and as its storage group, so inputs start out
      // sharing no storage. The graph value is kept as the origin, which lets a test find later
      // values made from it.
      b.values.values.push_back(mid::MidValue{tensor::TensorType{input.shape, {Precision::f16(), *layout}},
                                              tensor::OwnerMap{}, id, input.value, id});
      // Membership in the automatic set marks a layout that is still open. The first consumer
      // takes the parameter out of it when it fixes the layout, as
      // FirstConsumerFixesAnAutomaticParameter checks.
      if (parameter) {
        b.values.parameters.insert(id);
        b.values.automatic.insert(id);
      }
      b.value_map.insert_or_assign(input.value, id);
    }
    return b;
  }

  // Runs the whole graph as one region. The builder is changed by this: its recipe, alternatives,
  // value map and values hold the outcome afterwards.
  std::expected<std::vector<MidOperation>, LoweringError> build(Builder& b) {
    return b.region(graph.operations(), graph.outputs(), graph.shapes());
  }
};

// Looks up what a graph value maps to at this moment, so the answer can differ before and after a
// build. A value that was never bound makes at() throw.
const mid::MidValue& bound(const Builder& b, ValueId v) { return b.values.value(b.value_map.at(v)); }

// The inputs a product x*w -> y is priced with, owned here because the pair
// context only refers to them.
struct ProductPair {
  // Points at the graph's first operation, so the product has to be the first thing added to the
  // graph.
  const graph::Operation* operation;
  // Declared before the types on purpose: members are initialised in declaration order, and the
  // types are looked up through these ids.
  std::vector<MidValueId> operands;
  // Copies of the operands' types. A test can change one here to price a different operand without
  // touching the builder's values.
  std::vector<tensor::TensorType> types;
  bool parameters[2];
  TensorShape shape;
  // Each of the three values is counted once, which describes a product whose operands and result
  // have no further uses.
  std::map<ValueId, std::uint32_t> counts;

  ProductPair(const ComputeGraph& graph, const Builder& b, ValueId x, ValueId w, ValueId y, bool w_parameter,
              TensorShape result)
      : operation(&graph.operations().front()),
        operands{b.value_map.at(x), b.value_map.at(w)},
        types{b.values.value(operands[0]).tensor_type, b.values.value(operands[1]).tensor_type},
        parameters{false, w_parameter},
        shape(std::move(result)),
        counts{{x, 1}, {w, 1}, {y, 1}} {}

  // The result refers to this object's members, so the pair has to live as long as the context is
  // used. The same flags are passed for both flag arguments.
  PairContext context() const { return {operation, operands, types, parameters, parameters, &shape, &counts}; }
};

// x (host input, rows x inner) times w (host input, inner x 64), handed on.
struct OneProduct {
  ValueId x, w, y;
};
// The product is the graph's only operation and its result the only output, which is the form
// ProductPair expects. With rows 64 and inner 128 it multiplies 64 x 128 by 128 x 64.
OneProduct one_product(RegionFixture& f, std::uint32_t rows, std::uint32_t inner) {
  const ValueId x = *f.graph.host_input("x", {rows, inner});
  const ValueId w = *f.graph.host_input("w", {inner, 64});
  const ValueId y = *f.graph.gemm(x, w);
  EXPECT_TRUE(f.graph.set_outputs({y}).has_value());
  return {x, w, y};
}

TEST(BuilderRegion, EmptyRegionRunsNoSearch) {
  RegionFixture f;
  Builder b = f.builder();
  // With no operations there is nothing to look up, so empty outputs and shapes are accepted too.
  // The cache staying at zero entries shows that no fragment was made along the way.
  const auto ops = b.region({}, {}, {});
  ASSERT_TRUE(ops.has_value());
  EXPECT_TRUE(ops->empty());
  EXPECT_EQ(f.cache.size(), 0u);
}

TEST(BuilderRegion, SearchedOperationRecordsItsChoiceAndEndsCanonical) {
  RegionFixture f;
  const ValueId x = *f.graph.host_input("x", {64, 64});
  const ValueId y = *f.graph.gelu(x);
  const ValueId z = *f.graph.add(y, x);
  // Handed on as well as read, y has no one reader to take it as it is made.
  ASSERT_TRUE(f.graph.set_outputs({z, y}).has_value());
  Builder b = f.builder();
  // Without a recipe the builder reports no choices, and this selects the fresh ranking of plans.
  // The flag describes what was handed in, so it is checked before the build writes its own plans
  // into the recipe.
  EXPECT_FALSE(b.has_choices);
  const auto ops = f.build(b);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();

  // Operation 0 is the gelu and operation 1 the add. The recorded plan has to be one of the
  // alternatives kept for the same operation, so a later search over those alternatives starts
  // from a member of the list.
  for (std::uint32_t id : {0u, 1u}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(b.alternatives.contains(OperationId(id)));
    const auto& plans = b.alternatives.at(OperationId(id));
    ASSERT_TRUE(b.recipe.plans.contains(OperationId(id)));
    EXPECT_NE(std::find(plans.begin(), plans.end(), b.recipe.plans.at(OperationId(id))), plans.end());
  }
  // The operands are already in F16, so there is no cast to move earlier.
  EXPECT_TRUE(b.recipe.early_casts.empty());
  // y is read by the add, so it ends in the canonical layout and its origin is still y, even where
  // a conversion made a new value for it.
  const auto& read = bound(b, y);
  EXPECT_EQ(read.tensor_type.format.layout, *canonical(read.tensor_type.shape, Precision::f16(), kTiles, false));
  EXPECT_EQ(read.origin, y);
  EXPECT_EQ(bound(b, z).origin, z);
  // Every emitted step belongs to one of the two operations.
  for (const MidOperation& op : *ops) EXPECT_TRUE(op.source == OperationId(0) || op.source == OperationId(1));
}

// Planned afresh, a product's result that its one reader takes more cheaply
// as the product writes it stays there, and the recipe says so: built again
// from the recipe, the candidate is the same. Read twice, the result is
// brought into the canonical layout.
TEST(BuilderRegion, FreshPlanLeavesOpenTheBoundaryItsOneReaderPrefers) {
  for (const bool read_twice : {false, true}) {
    SCOPED_TRACE(read_twice ? "read twice" : "read once");
    RegionFixture f;
    const ValueId x = *f.graph.host_input("x", {64, 128});
    const ValueId w = *f.graph.parameter("w", {128, 64});
    const ValueId h = *f.graph.gemm(x, w);
    const ValueId g = *f.graph.gelu(h);
    std::vector<ValueId> outputs{g};
    // Making h an output is the second read: the gelu is no longer its only reader, and the layout
    // that suits the gelu alone is no longer enough.
    if (read_twice) outputs.push_back(h);
    ASSERT_TRUE(f.graph.set_outputs(outputs).has_value());
    Builder b = f.builder();
    const auto ops = f.build(b);
    ASSERT_TRUE(ops.has_value()) << ops.error().message();
    const auto& product = bound(b, h);
    // A conversion of the product's result is a step of operation 0 whose site role begins with
    // "boundary". Steps may have no site, so has_value() has to be tested before the role is read.
    const bool converted = std::any_of(ops->begin(), ops->end(), [](const MidOperation& op) {
      return op.source == OperationId(0) && op.site.has_value() && op.site->role.starts_with("boundary");
    });
    if (read_twice) {
      EXPECT_FALSE(b.recipe.open_boundaries.contains(h));
      EXPECT_EQ(product.tensor_type.format.layout,
                *canonical(product.tensor_type.shape, Precision::f16(), kTiles, false));
      EXPECT_TRUE(converted);
      continue;
    }
    EXPECT_EQ(b.recipe.open_boundaries, std::set<ValueId>{h});
    // The whole format is compared, precision as well as layout: the value lies exactly as the
    // plan writes it.
    EXPECT_EQ(product.tensor_type.format, b.recipe.plans.at(OperationId(0)).requirements.output.format);
    EXPECT_FALSE(converted);

    // The second builder gets the plans and the open boundary together. With the plans alone, it
    // would have no record that h was left as the product wrote it. Operations, values and recipe
    // all have to match, so a saved recipe reproduces its candidate and does not change by being
    // used.
    Builder again = f.builder(b.recipe);
    const auto rebuilt = f.build(again);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, *ops);
    EXPECT_EQ(again.values.values, b.values.values);
    EXPECT_EQ(again.recipe, b.recipe);
  }
}

TEST(BuilderRegion, PinnedPlanIsNeitherSearchedNorPriced) {
  RegionFixture f;
  const ValueId x = *f.graph.host_input("x", {64, 64});
  const ValueId y = *f.graph.gelu(x);
  ASSERT_TRUE(f.graph.set_outputs({y}).has_value());
  // This first build supplies a valid plan to pin and fills the shared cache with the fragments
  // that plan needs. The cache size is taken afterwards so that growth can be put down to the
  // second build alone.
  Builder searched = f.builder();
  ASSERT_TRUE(f.build(searched).has_value());
  const auto cached = f.cache.size();

  recipe::Recipe recipe;
  recipe.plans = searched.recipe.plans;
  // The gelu's operand needs no change of precision, yet the request has to come out of the build
  // unchanged: choices for a pinned operation are carried over, not judged again.
  recipe.early_casts = {OperationId(0)};
  Builder pinned = f.builder(recipe);
  EXPECT_TRUE(pinned.has_choices);
  const auto ops = f.build(pinned);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  // No alternatives and an unchanged cache size together show that the pinned plan was used
  // directly, with no other plan generated to compare it with.
  EXPECT_TRUE(pinned.alternatives.empty());
  EXPECT_EQ(pinned.recipe.plans, searched.recipe.plans);
  EXPECT_EQ(pinned.recipe.early_casts, recipe.early_casts);
  EXPECT_EQ(f.cache.size(), cached);
}

TEST(BuilderRegion, OpenBoundaryKeepsThePlansFormat) {
  RegionFixture f;
  const ValueId x = *f.graph.host_input("x", {64, 64});
  const ValueId y = *f.graph.gelu(x);
  ASSERT_TRUE(f.graph.set_outputs({y}).has_value());
  recipe::Recipe recipe;
  // Only the boundary is given, no plan, so the operation is still searched. The plan to compare
  // with is therefore read from the builder's recipe after the build, not from the one passed in.
  recipe.open_boundaries = {y};
  Builder b = f.builder(recipe);
  const auto ops = f.build(b);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  const auto& plan = b.recipe.plans.at(OperationId(0));
  EXPECT_EQ(bound(b, y).tensor_type.format, plan.requirements.output.format);
  for (const MidOperation& op : *ops) {
    EXPECT_FALSE(op.site.has_value() && op.site->role.starts_with("boundary"));
  }
}

// Only the host reads a graph output that no operation reads, in whatever
// layout it lies: it keeps the plan's format, with no conversion at its
// boundary, and its plan is priced without one. An output that an operation
// reads too is still brought into the canonical layout for that reader.
TEST(BuilderRegion, UnreadGraphOutputKeepsThePlansFormat) {
  RegionFixture f;
  const ValueId x = *f.graph.host_input("x", {64, 64});
  const ValueId w = *f.graph.parameter("w", {64, 64});
  const ValueId y = *f.graph.gelu(x);
  const ValueId z = *f.graph.gemm(y, w);
  // Both results are outputs, but y is also read by the product and z by nothing in the graph.
  // That one difference decides which of them is converted.
  ASSERT_TRUE(f.graph.set_outputs({y, z}).has_value());
  Builder b = f.builder();
  const auto ops = f.build(b);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  const auto& read = bound(b, y);
  EXPECT_EQ(read.tensor_type.format.layout, *canonical(read.tensor_type.shape, Precision::f16(), kTiles, false));
  const auto& unread = bound(b, z);
  EXPECT_EQ(unread.tensor_type.format, b.recipe.plans.at(OperationId(1)).requirements.output.format);
  // Guards the test itself: if the plan happened to write the canonical layout, the check before
  // this one would hold for a converted result too and prove nothing.
  EXPECT_NE(unread.tensor_type.format.layout, *canonical(unread.tensor_type.shape, Precision::f16(), kTiles, false));
  for (const MidOperation& op : *ops) {
    EXPECT_FALSE(op.source == OperationId(1) && op.site.has_value() && op.site->role.starts_with("boundary"));
  }
}

// A product only a view reads keeps the plan's format: the view takes any
// layout, so the canonical one would be a round trip on the way. Read by any
// other operation too, it is brought into the canonical layout; the view's
// own result, read by a pointwise operation and handed on, is as well.
TEST(BuilderRegion, ResultOnlyViewsReadKeepsThePlansFormat) {
  for (const bool read_elsewhere : {false, true}) {
    SCOPED_TRACE(read_elsewhere ? "also read by a pointwise operation" : "read by a view alone");
    RegionFixture f;
    const ValueId x = *f.graph.host_input("x", {1, 64, 128});
    const ValueId w = *f.graph.parameter("w", {128, 64});
    const ValueId y = *f.graph.gemm(x, w);
    const ValueId heads = *f.graph.split_heads(y, 2);
    const ValueId z = *f.graph.gelu(heads);
    // The view's result has two uses, the gelu and the host, so it cannot be left in a layout that
    // suits a single reader and has to end canonical in both rounds.
    std::vector<ValueId> outputs{z, heads};
    if (read_elsewhere) outputs.push_back(*f.graph.gelu(y));
    ASSERT_TRUE(f.graph.set_outputs(outputs).has_value());
    Builder b = f.builder();
    const auto ops = f.build(b);
    ASSERT_TRUE(ops.has_value()) << ops.error().message();
    const auto& product = bound(b, y);
    const Layout canonical_product = *canonical(product.tensor_type.shape, Precision::f16(), kTiles, false);
    // The plan's layout must differ from the canonical one, or the two branches below could not
    // tell a kept format from a converted one.
    ASSERT_NE(b.recipe.plans.at(OperationId(0)).requirements.output.format.layout, canonical_product);
    if (read_elsewhere) {
      EXPECT_EQ(product.tensor_type.format.layout, canonical_product);
    } else {
      EXPECT_EQ(product.tensor_type.format, b.recipe.plans.at(OperationId(0)).requirements.output.format);
    }
    const bool converted = std::any_of(ops->begin(), ops->end(), [](const MidOperation& op) {
      return op.source == OperationId(0) && op.site.has_value() && op.site->role.starts_with("boundary");
    });
    EXPECT_EQ(converted, read_elsewhere);
    const auto& split = bound(b, heads);
    EXPECT_EQ(split.tensor_type.format.layout, *canonical(split.tensor_type.shape, Precision::f16(), kTiles, false));
  }
}

// A graph output whose format the configuration fixes ends in that format,
// not in the canonical layout, whatever the pricing and even where a saved
// recipe leaves its boundary open.
TEST(BuilderRegion, FixedOutputFormatReplacesTheCanonicalBoundary) {
  for (bool capacity : {false, true}) {
    for (bool open : {false, true}) {
      SCOPED_TRACE(fmt::format("capacity {} open {}", capacity, open));
      RegionFixture f;
      // Set before builder(), because the host input is bound in the canonical layout of the mode
      // in force at that point.
      f.config.capacity_baseline = capacity;
      const ValueId x = *f.graph.host_input("x", {64, 64});
      const ValueId y = *f.graph.gelu(x);
      ASSERT_TRUE(f.graph.set_outputs({y}).has_value());
      // Rows over two tiles: neither the plan's layout nor the canonical one.
      const tensor::TensorFormat fixed{Precision::f16(), *canonical(TensorShape{{64, 64}}, Precision::f16(), 2, true)};
      ASSERT_NE(fixed.layout, *canonical(TensorShape{{64, 64}}, Precision::f16(), kTiles, capacity));
      f.config.outputs[y] = fixed;
      recipe::Recipe recipe;
      // An open boundary normally keeps the plan's format. Here it meets a format set by the
      // configuration, and the configuration has to win.
      if (open) recipe.open_boundaries = {y};
      Builder b = f.builder(recipe);
      const auto ops = f.build(b);
      ASSERT_TRUE(ops.has_value()) << ops.error().message();
      EXPECT_NE(b.recipe.plans.at(OperationId(0)).requirements.output.format, fixed);
      EXPECT_EQ(bound(b, y).tensor_type.format, fixed);
      // The plan writes another format than the fixed one, so some boundary step has to do the
      // conversion. Checking the final format alone would not show that a step was emitted for it.
      EXPECT_TRUE(std::ranges::any_of(
          *ops, [](const MidOperation& op) { return op.site.has_value() && op.site->role.starts_with("boundary"); }));
    }
  }
}

// An attention result fixed at F32 is the kernel's own F32 result: no cast
// to F16 and back, in the plan's per-part layout.
TEST(BuilderRegion, AttentionOutputFixedAtF32KeepsTheKernelsResult) {
  RegionFixture f;
  const ValueId q = *f.graph.host_input("q", {4, 17, 72});
  const ValueId k = *f.graph.host_input("k", {4, 19, 72});
  const ValueId v = *f.graph.host_input("v", {4, 19, 72});
  const ValueId o = *f.graph.flash_attention(q, k, v);
  ASSERT_TRUE(f.graph.set_outputs({o}).has_value());
  // Four batches over 16 tiles leave four tiles for each, hence kTiles / 4. The query and key
  // lengths, 17 and 19, do not divide evenly by four, so the parts are uneven.
  const tensor::TensorFormat fixed{Precision::f32(), Layout::attention_output(4, kTiles / 4)};
  f.config.outputs[o] = fixed;
  Builder b = f.builder();
  const auto ops = f.build(b);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  // Checked for the alternatives as well as for the chosen plan, so a later choice among them
  // cannot bring back an F16 result with a cast behind it.
  for (const auto& p : b.alternatives.at(OperationId(0))) EXPECT_EQ(p.requirements.output.format, fixed);
  EXPECT_EQ(bound(b, o).tensor_type.format, fixed);
  for (const MidOperation& op : *ops) {
    // Steps other than kernel computations give a null pointer at one of these two stages, and the
    // check then passes for them. Only a kernel step can fail it, by being a cast.
    const auto* compute = std::get_if<mid::Compute>(&op.kind.value);
    const auto* kernel = compute ? std::get_if<mid::Compute::Kernel>(&compute->value) : nullptr;
    EXPECT_FALSE(kernel && kernel->kernel.is<kernel::TileKernelSpec::Cast>());
  }
}

TEST(BuilderRegion, NoBuildablePlanFailsTheOperation) {
  RegionFixture f;
  // A cache whose maker returns an empty fragment for whatever plan it is asked for, so each plan
  // the search tries has nothing that could be built.
  cache::FragmentCache empty([](const auto&, auto, const auto&) { return fragments::Fragment{}; });
  const ValueId x = *f.graph.host_input("x", {64, 64});
  ASSERT_TRUE(f.graph.set_outputs({*f.graph.gelu(x)}).has_value());
  for (bool capacity : {false, true}) {
    f.config.capacity_baseline = capacity;
    // Made without the fixture's helper so that it uses the empty cache. Builder::make binds no
    // inputs, so values and value map are copied from a helper-made builder; otherwise the build
    // would stop at an unknown input before it looked for a plan.
    Builder b = Builder::make({}, &f.graph, &f.config, &f.model, &empty);
    Builder bound_inputs = f.builder();
    b.values = bound_inputs.values;
    b.value_map = bound_inputs.value_map;
    const auto ops = b.region(f.graph.operations(), f.graph.outputs(), f.graph.shapes());
    ASSERT_FALSE(ops.has_value());
    EXPECT_EQ(ops.error().message(), "operation OperationId(0) has no legal format candidate");
  }
}

TEST(BuilderRegion, UnboundInputAndMissingShape) {
  RegionFixture f;
  const ValueId x = *f.graph.host_input("x", {64, 64});
  const ValueId y = *f.graph.gelu(x);
  Builder unbound = f.builder();
  // The values stay in place and only the mapping goes, so the lookup of operand x fails and the
  // error names x.
  unbound.value_map.clear();
  auto ops = f.build(unbound);
  ASSERT_FALSE(ops.has_value());
  EXPECT_EQ(ops.error(), LoweringError(LoweringError::UnknownValue{x}));

  Builder shapeless = f.builder();
  // The operand is bound this time but the shape table is empty. The error names y, the result,
  // because the operand brings its shape with its own type.
  ops = shapeless.region(f.graph.operations(), {}, {});
  ASSERT_FALSE(ops.has_value());
  EXPECT_EQ(ops.error(), LoweringError(LoweringError::MissingShape{y}));
}

TEST(BuilderRegion, SelectionKeyFollowsTheRecipesChoices) {
  RegionFixture f;
  const ValueId x = *f.graph.host_input("x", {64, 64});
  const ValueId y = *f.graph.gelu(x);
  ASSERT_TRUE(f.graph.set_outputs({y}).has_value());
  Builder probe = f.builder();
  ASSERT_TRUE(f.build(probe).has_value());
  // A plan the builder chose itself, so it is known to be buildable. It is then priced by hand on
  // separate builders.
  const auto& plan = probe.recipe.plans.at(OperationId(0));

  const graph::Operation& operation = f.graph.operations().front();
  Builder fresh = f.builder();
  const MidValueId operand = fresh.value_map.at(x);
  const tensor::TensorType type = fresh.values.value(operand).tensor_type;
  const bool flags[] = {false};
  const TensorShape shape{{64, 64}};
  const std::map<ValueId, std::uint32_t> counts{{x, 1}, {y, 1}};
  // The context holds pointers and spans to the locals above it, so these have to stay alive and
  // in place through the evaluate_pair calls below.
  const PairContext context{&operation, std::span(&operand, 1), std::span(&type, 1), flags, flags, &shape, &counts};

  const auto plain = fresh.evaluate_pair(context, plan, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->early);
  EXPECT_EQ(plain->plan, plan);
  // Asks for the fragment with the same plan and the types that plan gives its inputs and results,
  // to compare its cycles and memory with the parts of the key.
  const auto fragment = f.cache.get(plan, plan.tensor_types(std::span(&type, 1), {shape, {}}).first,
                                    plan.tensor_types(std::span(&type, 1), {shape, {}}).second);
  ASSERT_TRUE(fragment);
  // A small fragment's memory does not count: its cycles rank it.
  ASSERT_LE(fragment->peak_memory.total, f.config.tile_memory_budget_bytes / 2);
  // Keys compare from the first entry on. For a fresh recipe the first entry is zero while the
  // fragment holds at most half the tile budget, which leaves cycles in the third entry to decide
  // and total memory in the last to break ties.
  EXPECT_EQ(plain->key[0], 0u);
  EXPECT_EQ(plain->key[1], 0u);
  // At least the fragment's cycles, not exactly: the price may also include bringing operands or
  // the result into another layout.
  EXPECT_GE(plain->key[2], fragment->estimated_cycles);
  EXPECT_EQ(plain->key[3], fragment->peak_memory.total);

  recipe::Recipe choices;
  choices.open_boundaries = {y};
  choices.early_casts = {OperationId(0)};
  Builder chosen = f.builder(choices);
  const auto ranked = chosen.evaluate_pair(context, plan, false);
  ASSERT_TRUE(ranked.has_value());
  EXPECT_TRUE(ranked->early);  // the recipe already asks for early casts
  // Given a recipe with choices, cycles move to the front and the exchange rows take the third
  // place. The total memory stays last.
  EXPECT_EQ(ranked->key, (SelectionKey{plain->key[2], 0, fragment->peak_memory.exchange_rows, plain->key[3]}));

  // Past half the budget the memory ranks first again.
  f.config.tile_memory_budget_bytes = 2 * fragment->peak_memory.total - 2;
  const auto tight = f.builder().evaluate_pair(context, plan, false);
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(tight->key, (SelectionKey{plain->key[3], 0, plain->key[2], plain->key[3]}));
}

// Without recipe choices a product takes its fastest plan among those that
// hold at most half a tile's budget, not the one that holds the least; when
// every plan holds more, the least memory wins.
TEST(BuilderRegion, FreshRecipeTakesTheFastestPlanThatFits) {
  struct Choice {
    std::uint64_t chosen_cycles = 0, chosen_total = 0;
    // Left empty when no alternative qualifies, so the tight case can tell "nothing fits" apart
    // from a cost of zero.
    std::optional<std::uint64_t> fastest_fitting, smallest;
  };
  // Each call makes its own fixture, so the two budgets share neither cache nor recipe. The budget
  // is set before the builder is made.
  const auto choose = [](std::uint64_t budget) {
    RegionFixture f;
    f.config.tile_memory_budget_bytes = budget;
    const ValueId x = *f.graph.host_input("x", {256, 512});
    const ValueId w = *f.graph.parameter("w", {512, 256});
    const ValueId y = *f.graph.gemm(x, w);
    EXPECT_TRUE(f.graph.set_outputs({y}).has_value());
    Builder b = f.builder();
    const auto ops = f.build(b);
    EXPECT_TRUE(ops.has_value()) << ops.error().message();
    Choice c;
    if (!ops) return c;
    const auto& chosen = b.recipe.plans.at(OperationId(0));

    // Every alternative priced on the graph's own operands.
    Builder fresh = f.builder();
    const ProductPair pair(f.graph, fresh, x, w, y, true, TensorShape{{256, 256}});
    const PairContext context = pair.context();
    for (const auto& plan : b.alternatives.at(OperationId(0))) {
      const auto priced = fresh.evaluate_pair(context, plan, false);
      // An alternative that cannot be priced on these operands is left out of both minima.
      if (!priced) continue;
      // These two positions hold cycles and total memory whether or not the plan fits the half
      // budget: a fresh key is {0, 0, cycles, total} or {total, 0, cycles, total}. So one reading
      // serves both calls of choose.
      const std::uint64_t cycles = priced->key[2];
      const std::uint64_t total = priced->key[3];
      if (total <= budget / 2 && (!c.fastest_fitting || cycles < *c.fastest_fitting)) c.fastest_fitting = cycles;
      if (!c.smallest || total < *c.smallest) c.smallest = total;
      if (plan == chosen) {
        c.chosen_cycles = cycles;
        c.chosen_total = total;
      }
    }
    return c;
  };

  const Choice roomy = choose(586'960);
  ASSERT_TRUE(roomy.fastest_fitting && roomy.smallest);
  // Compares costs, not plans, so two plans with equal cycles are equally good answers. A budget
  // of 586,960 admits plans of up to 293,480 bytes here.
  EXPECT_EQ(roomy.chosen_cycles, *roomy.fastest_fitting);
  EXPECT_GT(roomy.chosen_total, *roomy.smallest);  // the least memory would have been slower

  // Puts half the budget one byte below the smallest alternative. If that held 100,000 bytes, the
  // budget would be 199,998 and the half 99,999, so no plan fits and memory has to decide.
  const Choice tight = choose(2 * *roomy.smallest - 2);
  ASSERT_TRUE(tight.smallest.has_value());
  EXPECT_FALSE(tight.fastest_fitting.has_value());
  EXPECT_EQ(tight.chosen_total, *tight.smallest);
}

TEST(BuilderRegion, CapacityPricingAnalysesATrialProgram) {
  RegionFixture f;
  // Has to come before builder(), so that the inputs are bound in capacity layouts as well.
  f.config.capacity_baseline = true;
  const ValueId x = *f.graph.host_input("x", {64, 64});
  const ValueId y = *f.graph.gelu(x);
  // The add reads both the gelu's result and x, so x is still needed after the first operation
  // when the plans are priced. Two plans in the recipe show that neither operation was passed
  // over.
  const ValueId z = *f.graph.add(y, x);
  ASSERT_TRUE(f.graph.set_outputs({z}).has_value());
  Builder b = f.builder();
  const auto ops = f.build(b);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  EXPECT_EQ(b.recipe.plans.size(), 2u);
  // Capacity canonical layouts spread the 64 rows over all 16 tiles.
  EXPECT_EQ(bound(b, z).tensor_type.format.layout.tiling.tile_count, kTiles);
}

TEST(BuilderRegion, AttentionPlansAloneArePricedAndRecorded) {
  RegionFixture f;
  const ValueId q = *f.graph.host_input("q", {4, 64, 64});
  const ValueId k = *f.graph.host_input("k", {4, 64, 64});
  const ValueId v = *f.graph.host_input("v", {4, 64, 64});
  ASSERT_TRUE(f.graph.set_outputs({*f.graph.flash_attention(q, k, v)}).has_value());
  Builder b = f.builder();
  const auto ops = f.build(b);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  const auto is_attention = [](const plan::OperatorPlan& p) { return p.dispatch.is<plan::dispatch::Attention>(); };
  ASSERT_FALSE(b.alternatives.at(OperationId(0)).empty());
  // Checks the whole list and not just the winner: a plan of another kind must not become an
  // alternative, even one that loses.
  for (const auto& p : b.alternatives.at(OperationId(0))) EXPECT_TRUE(is_attention(p));
  EXPECT_TRUE(is_attention(b.recipe.plans.at(OperationId(0))));
}

// A fixed reader that takes the result in the other panel orientation
// unpacks it to row-major first: the producer's price carries that unpack
// once per such order; an order panels carry as they are costs nothing.
TEST(BuilderRegion, ResultReadInTheOtherPanelOrientationPaysItsUnpack) {
  RegionFixture f;
  const auto [x, w, y] = one_product(f, 64, 64);
  Builder b = f.builder();
  const ProductPair pair(f.graph, b, x, w, y, false, TensorShape{{64, 64}});
  const auto plan = testing::normal_gemm(kTiles);  // writes Amp(Left)
  // Prices the same plan on the same operands and changes nothing but the orders in which the
  // result is read, so a difference between two prices comes from those reads. The orders are
  // taken by value and so live until the pricing is done.
  const auto price = [&](std::vector<tensor::ElementOrder> read) {
    PairContext context = pair.context();
    context.read_orders = read;
    const auto priced = b.evaluate_pair(context, plan, false);
    EXPECT_TRUE(priced.has_value());
    return priced ? priced->key[2] : 0;  // a fresh recipe ranks by cycles here
  };
  // The expected surcharge, worked out from the result's shape in the format the plan writes. It
  // has to be above zero, or the equal and the dearer cases below would look the same.
  const std::uint64_t unpack = estimate::mid::row_major_unpack_cycles(
      tensor::TensorType{TensorShape{{64, 64}}, plan.requirements.output.format});
  ASSERT_GT(unpack, 0u);
  const auto left = tensor::ElementOrder::amp(tensor::AmpOrder::Left);
  const auto right = tensor::ElementOrder::amp(tensor::AmpOrder::TransposedRight);
  const auto matrix = tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16));
  const auto transposed_left = tensor::ElementOrder::amp(tensor::AmpOrder::TransposedLeft);
  const std::uint64_t alone = price({});
  EXPECT_EQ(price({left}), alone);
  EXPECT_EQ(price({right}), alone);
  EXPECT_EQ(price({matrix}), alone + unpack);
  // Three reads, but two surcharges: the matrix order and the transposed left order each need an
  // unpack, while the right order takes the panels as they are.
  EXPECT_EQ(price({matrix, transposed_left, right}), alone + 2 * unpack);
}

TEST(BuilderRegion, EarlyPairsOnlyWhereAnOperandChangesPrecision) {
  RegionFixture f;
  f.config.capacity_baseline = true;
  const ValueId x = *f.graph.host_input("x", {64, 128});
  const ValueId w = *f.graph.host_input("w", {128, 64});
  const ValueId y = *f.graph.gemm(x, w);
  ASSERT_TRUE(f.graph.set_outputs({y}).has_value());
  // Makes the product compute in FP8 while its inputs stay bound in F16. Without this difference
  // there would be no cast to do early. The operation's id exists only once the product has been
  // added.
  f.config.gemm_precisions[f.graph.operations().back().id] = Precision::f8f143(0);
  Builder b = f.builder();
  const auto ops = f.build(b);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  const auto& plan = b.recipe.plans.at(OperationId(0));
  ASSERT_NE(plan.requirements.inputs.at(0).format.precision, Precision::f16());

  // The F16 operands meet an FP8 requirement: both switches can be priced,
  // and the early one reports itself.
  Builder fresh = f.builder();
  const ProductPair pair(f.graph, fresh, x, w, y, false, TensorShape{{64, 64}});
  const PairContext context = pair.context();
  const auto early = fresh.evaluate_pair(context, plan, true);
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(early->early);
  const auto plain = fresh.evaluate_pair(context, plan, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->early);
  // The chosen switch is recorded only when the early pair won.
  EXPECT_EQ(b.recipe.early_casts.contains(OperationId(0)), early->key < plain->key);
}

// A pairing whose operand no copy the cost model knows can bring into the
// plan's order ranks after every pairing it can, even where a fresh plan
// ranks by memory first and both hold little.
TEST(BuilderRegion, PairingWithAnUnpricedConversionRanksLast) {
  RegionFixture f;
  const auto [x, w, y] = one_product(f, 64, 128);
  Builder b = f.builder();
  ASSERT_TRUE(f.build(b).has_value());
  const auto& plan = b.recipe.plans.at(OperationId(0));
  const auto& required = plan.requirements.inputs.at(0).format.layout.order;
  // The host input is bound row-major, so the plan has to want another order for there to be a
  // conversion at all. That conversion starts from row-major and can be priced, which gives the
  // ordinary key to compare with.
  ASSERT_NE(required.kind(), tensor::ElementOrder::Kind::RowMajor);

  Builder fresh = f.builder();
  ProductPair pair(f.graph, fresh, x, w, y, false, TensorShape{{64, 64}});
  const auto priced = fresh.evaluate_pair(pair.context(), plan, false);
  ASSERT_TRUE(priced.has_value());
  EXPECT_LT(priced->key[0], estimate::cycles::kImpossibleConversionCycles);

  // Neither side row-major: no staged copy prices the change of order.
  const auto other = required == tensor::ElementOrder::amp(tensor::AmpOrder::Output)
                         ? tensor::ElementOrder::amp(tensor::AmpOrder::Left)
                         : tensor::ElementOrder::amp(tensor::AmpOrder::Output);
  // Changes only the pair's own copy of the operand's type. The order picked above differs from
  // the one required and is not row-major either, so the pair now needs a change between two
  // non-row-major orders.
  pair.types[0].format.layout.order = other;
  const auto unpriced = fresh.evaluate_pair(pair.context(), plan, false);
  ASSERT_TRUE(unpriced.has_value());
  // The price goes into the first entry, the one compared first, so memory or cycles in later
  // entries cannot lift this pairing above one that can be converted. It is still returned as a
  // result, not as a failure.
  EXPECT_GE(unpriced->key[0], estimate::cycles::kImpossibleConversionCycles);
  EXPECT_GT(unpriced->key, priced->key);
}

TEST(BuilderRegion, FirstConsumerFixesAnAutomaticParameter) {
  RegionFixture f;
  const ValueId x = *f.graph.host_input("x", {64, 128});
  const ValueId w = *f.graph.parameter("w", {128, 64});
  const ValueId y = *f.graph.gemm(x, w);
  // A second reader: a parameter read once is held in its reader's layout.
  const ValueId z = *f.graph.gemm(*f.graph.host_input("x2", {64, 128}), w);
  ASSERT_TRUE(f.graph.set_outputs({y, z}).has_value());
  Builder b = f.builder();
  const MidValueId weight = b.value_map.at(w);
  // A copy, taken before the build, because the build changes the weight's own entry in place. The
  // expected layout has to be worked out from the flat type it started with.
  const tensor::TensorType before = b.values.value(weight).tensor_type;
  const auto ops = f.build(b);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  EXPECT_FALSE(b.values.automatic.contains(weight));

  const auto& requirement = b.recipe.plans.at(OperationId(0)).requirements.inputs.at(1);
  tensor::TensorType wanted = before;
  // Only the order comes from the first product's plan. How the weight is then spread over tiles
  // is left to compact_parameter_layout, so the expected layout need not equal the plan's whole
  // requirement.
  wanted.format.layout.order = requirement.format.layout.order;
  const auto layout = parameter_homes::compact_parameter_layout(wanted, 1, f.config);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(b.values.value(weight).tensor_type.format.layout, *layout);
  // Values made from the weight keep storage of their own on identity owners.
  for (const auto& value : b.values.values) {
    // Finds values derived from the weight by their origin and leaves out the weight itself.
    // Storage of their own means that a conversion for one reader does not overwrite what the
    // other product reads.
    if (value.origin != w || value.id == weight) continue;
    EXPECT_EQ(value.storage_group, value.id);
    EXPECT_EQ(value.owners, tensor::OwnerMap{});
  }
}

// A repeat whose body adds the carried value to an iterated weight and an
// invariant host value.
struct RepeatFixture : RegionFixture {
  ValueId x, shared, inv, w0, w1, w2, result;

  // Call once, before builder(). The repeat is added first, so it is the graph's first operation,
  // and the optional gelu comes after it; tests find the repeat by that position. Each of three
  // iterations computes carried + weight + inv, the weights being w0, w1 and w2 in turn.
  void make(bool x_read_again, bool carried_parameter) {
    x = carried_parameter ? *graph.parameter("x", {64, 64}) : *graph.host_input("x", {64, 64});
    inv = *graph.host_input("inv", {64, 64});
    w0 = *graph.parameter("w0", {64, 64});
    w1 = *graph.parameter("w1", {64, 64});
    w2 = *graph.parameter("w2", {64, 64});
    const auto ws = *graph.value_sequence("ws", {w0, w1, w2});
    auto results = graph.repeat(
        3, {x}, {inv}, {ws},
        [](graph::RegionBuilder& body, const graph::RepeatArguments& a)
            -> std::expected<std::vector<ValueId>, graph::GraphError> {
          auto s = body.add(a.carried[0], a.iterated[0]);
          if (!s) return std::unexpected(s.error());
          auto t = body.add(*s, a.invariant[0]);
          if (!t) return std::unexpected(t.error());
          return std::vector<ValueId>{*t};
        });
    ASSERT_TRUE(results.has_value());
    result = results->front();
    std::vector<ValueId> outputs{result};
    // Gives x a reader outside the repeat, so its contents still matter once the loop has started
    // to update the carried value.
    if (x_read_again) outputs.push_back(*graph.gelu(x));
    ASSERT_TRUE(graph.set_outputs(outputs).has_value());
  }
};

// Returns a reference into the given operations, so these have to outlive it. If there is no
// repeat, the test is marked as failed and an empty static one is returned, which lets the caller
// go on without a dangling reference.
const mid::MidRepeat& repeat_of(const std::vector<MidOperation>& ops) {
  for (const auto& op : ops) {
    if (op.repeat() != nullptr) return *op.repeat();
  }
  ADD_FAILURE() << "no repeat";
  static const mid::MidRepeat none;
  return none;
}

// The loop's result takes over the storage of its carried input. An input that something else
// reads, or that is a parameter, therefore has to be copied first, while a host value read by the
// loop alone can be handed over as it is.
TEST(BuilderRepeat, CarriedCopiesConversionsThenTheRepeat) {
  struct Case {
    const char* name;
    bool read_again;
    bool parameter;
    bool copied;
  };
  for (const Case& c : {Case{"lone host value", false, false, false}, Case{"read again", true, false, true},
                        Case{"parameter", false, true, true}}) {
    SCOPED_TRACE(c.name);
    RepeatFixture f;
    f.make(c.read_again, c.parameter);
    Builder b = f.builder();
    const MidValueId outer = b.value_map.at(f.x);
    const auto ops = f.build(b);
    ASSERT_TRUE(ops.has_value()) << ops.error().message();

    // Finds the repeat by its place in the list, because the steps in front of it are checked too
    // and their order matters.
    std::size_t position = 0;
    while (position < ops->size() && (*ops)[position].repeat() == nullptr) ++position;
    ASSERT_LT(position, ops->size());
    const MidOperation& repeat_op = (*ops)[position];
    const mid::MidRepeat& repeat = *repeat_op.repeat();
    const OperationId repeat_id = f.graph.operations().front().id;
    EXPECT_EQ(repeat_op.source, repeat_id);
    EXPECT_FALSE(repeat_op.site.has_value());
    EXPECT_EQ(repeat.count, 3u);
    EXPECT_EQ(repeat.carried_inputs, 1u);
    EXPECT_EQ(repeat.invariant_inputs, 1u);

    // Everything before the repeat: the carried copy first, then conversions.
    bool saw_conversion = false;
    for (std::size_t i = 0; i < position; ++i) {
      const MidOperation& op = (*ops)[i];
      EXPECT_EQ(op.source, repeat_id);
      // A step without a site is the carried copy, one with a site is a conversion. A copy found
      // after a conversion fails, as does a copy in the case that needs none. The copy reads the
      // outer value and starts a storage group of its own.
      if (!op.site) {
        EXPECT_FALSE(saw_conversion);
        EXPECT_TRUE(c.copied);
        EXPECT_EQ(op.inputs, std::vector<MidValueId>{outer});
        EXPECT_EQ(b.values.value(op.results.front()).storage_group, op.results.front());
      } else {
        saw_conversion = true;
        EXPECT_TRUE(op.site->role.starts_with("repeat.invariant") || op.site->role.starts_with("repeat.sequence"));
      }
    }
    // Carried inputs come first in the repeat's inputs, so the front one is x itself or its copy.
    const MidValueId carried = repeat_op.inputs.front();
    EXPECT_EQ(carried != outer, c.copied);
    // The result continues the carried value's storage.
    EXPECT_EQ(bound(b, f.result).storage_group, b.values.value(carried).storage_group);
    EXPECT_EQ(bound(b, f.result).origin, f.result);

    ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
    EXPECT_EQ(repeat.iterated_inputs.front().size(), 3u);
    ASSERT_EQ(repeat.body.arguments.size(), 3u);
    // The body's arguments are in the order carried, invariant, iterated, so the third is the
    // weight. It alone differs between iterations and is counted as three values; the other two
    // are not listed.
    EXPECT_EQ(b.iteration_counts, (std::map<MidValueId, std::uint32_t>{{repeat.body.arguments[2], 3}}));
    // Conversions of invariant and sequence inputs belong in front of the loop, where they run
    // once. Inside the body they would be paid for three times, so the only repeat step allowed
    // there is the one that prepares the yield.
    for (const auto& op : repeat.body.operations) {
      if (op.site && op.site->role.starts_with("repeat.")) {
        EXPECT_TRUE(op.site->role.starts_with("repeat.yield"));
      }
    }
    ASSERT_EQ(repeat.body.yields.size(), 1u);
    // What one iteration yields is what the next one carries in, so the two types have to match
    // exactly, layout included.
    EXPECT_EQ(b.values.value(repeat.body.yields.front()).tensor_type, b.values.value(carried).tensor_type);

    std::uint64_t body_cycles = 0;
    for (const auto& op : repeat.body.operations) body_cycles += op.estimated_cycles;
    // The body's estimate is for one iteration and the repeat's for all three: a body of 100
    // cycles gives a repeat of 300. The steps in front of the repeat are not part of either
    // figure.
    EXPECT_EQ(repeat.body.estimated_cycles, body_cycles);
    EXPECT_EQ(repeat_op.estimated_cycles, body_cycles * 3);
    // The body's plans are recorded like the top level's.
    EXPECT_EQ(b.recipe.plans.size(), 2u + (c.read_again ? 1u : 0u));
  }
}

TEST(BuilderRepeat, SequenceElementsShareTheFirstElementsStorage) {
  RepeatFixture f;
  f.make(false, false);

  Builder b = f.builder();
  const auto ops = f.build(b);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  // The three weights are bound with separate storage groups, so equal groups after the build are
  // the repeat's doing. The body has a single argument for the whole sequence, which stands for a
  // different weight in each iteration.
  const auto group = bound(b, f.w0).storage_group;
  EXPECT_EQ(bound(b, f.w1).storage_group, group);
  EXPECT_EQ(bound(b, f.w2).storage_group, group);
  EXPECT_EQ(repeat_of(*ops).count, 3u);
}

}  // namespace
}  // namespace zaz_ozazoda::planner::build
