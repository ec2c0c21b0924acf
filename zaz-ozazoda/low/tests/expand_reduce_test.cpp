// Partial-sum reductions: stages, buffers, in-place and direct forms, and
// batches of sums sharing their exchange phases.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/log.h"
#include "zaz-ozazoda/estimate/geometry_analysis.h"
#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/low/expand/expand.h"
#include "zaz-ozazoda/low/tests/expand_program_fixture.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace zaz_ozazoda::low::expand {
namespace {

using kernel::TileKernelSpec;
using mid::MidValueId;
using mid::ReductionStaging;
using mid::testing::ProgramFixture;
using tensor::ElementOrder;
using tensor::Precision;
using tensor::ShardExtent;
using Extents = std::vector<ShardExtent>;

// Rows 0 to 4 by columns 0 to 8, so 4 * 8 = 32. The buffer sizes and the kernel call arguments
// expected below are multiples of this count or the count itself, so changing the block means
// changing them too.
const Extents kBlock{{0, 0, 4, 4}, {1, 0, 8, 8}};  // 32 elements

// Holds one graph builder and one batch, and both keep growing over the life of the fixture.
// Shards go in through `add` or `partials`, then `plan` appends stages, exchanges, kernels and
// copies to `batch`, which the tests read back. A test that needs clean state makes a new fixture.
struct SumFixture {
  TileGraphBuilder builder = *TileGraphBuilder::make(ProgramFixture(8).program);
  // Shared by every `plan` call on this fixture, so a second call adds to what the first one left
  // instead of replacing it.
  SumBatch batch;

  // Pushes one shard and returns its id. The defaults describe a result: an F16, row-major block
  // backed by a value. Partials pass a staging definition instead, and the refusal cases vary one
  // property at a time.
  BlockValueId add(std::uint16_t tile, Extents extents = kBlock,
                   ShardDefinition definition = ShardDefinition::value(MidValueId(0)),
                   Precision precision = Precision::f16(), ElementOrder order = ElementOrder::row_major()) {
    BlockValue v;
    v.tile = tile;
    v.tensor_type.format.precision = precision;
    v.tensor_type.format.layout.order = order;
    // The shape is taken from the physical ends, and this has to happen before `extents` is moved
    // into the shard on the next line.
    for (const auto& e : extents) v.tensor_type.shape.dims.push_back(e.physical_end);
    v.extents = std::move(extents);
    v.definition = definition;
    return *builder.push_shard(std::move(v));
  }
  // One partial per tile in `tiles`, all of one block.
  std::vector<ShardView> partials(std::vector<std::uint16_t> tiles) {
    std::vector<ShardView> out;
    for (std::uint16_t t : tiles) out.push_back(builder.full_view(add(t, kBlock, ShardDefinition::staging())));
    return out;
  }
  // Each inner vector of `blocks` holds the partials of one block, and `results` lists the shards
  // that together receive the sums. The outcome is returned unchecked, so that refusals can be
  // tested as well as plans.
  Expanded<void> plan(std::vector<std::vector<ShardView>> blocks, std::vector<BlockValueId> results,
                      ReductionStaging staging) {
    return builder.prepare_sum_partials(blocks, results, staging, {}, batch);
  }
  // Flattens the batch into one partial count per kernel run, in stage order. The count includes
  // the running value, so a stage that adds one arrival to an accumulator reports 2. The spec
  // pointer is dereferenced without a check, so every kernel in the batch has to be a reduction
  // sum.
  std::vector<std::uint16_t> parts() const {
    std::vector<std::uint16_t> out;
    for (const SumStage& stage : batch.stages) {
      for (const auto& [tile, run] : stage.kernels) out.push_back(run.spec().get_if<TileKernelSpec::ReductionSum>()->partials);
    }
    return out;
  }
  // Reads only the first dimension, which equals the element count for the flat receive buffers
  // but not for a block: a `kBlock` shard would give 4, not 32.
  std::uint32_t elements(const ShardView& view) const { return builder.shards.at(view.shard.value).extents[0].physical_end; }
};

// One partial starts as the running value and the others arrive in chunks of the batch size, each
// stage adding its chunk to the running value. Five partials in batches of 3 leave four arrivals,
// split 3 and 1, so the stages add 4 and 2 values. Batches of 9 over three partials are capped at
// the two arrivals there are, giving one stage of 3.
TEST(PartialSums, StagingDecidesStagesAndFanIn) {
  struct Case {
    std::size_t partials;
    ReductionStaging staging;
    std::vector<std::uint16_t> parts;
  };
  for (const Case& c : std::vector<Case>{{4, ReductionStaging::complete(), {4}},
                                         {4, ReductionStaging::streamed(), {2, 2, 2}},
                                         {5, *ReductionStaging::batched(2), {3, 3}},
                                         {5, *ReductionStaging::batched(3), {4, 2}},
                                         {3, *ReductionStaging::batched(9), {3}}}) {
    SumFixture f;
    std::vector<std::uint16_t> tiles;
    for (std::size_t i = 0; i < c.partials; ++i) tiles.push_back(static_cast<std::uint16_t>(i));
    const auto partials = f.partials(tiles);
    const BlockValueId result = f.add(0);
    ASSERT_TRUE(f.plan({partials}, {result}, c.staging));
    EXPECT_EQ(f.parts(), c.parts) << c.partials;
    // With a single result there is one kernel per stage, so the number of counts is also the
    // number of stages.
    EXPECT_EQ(f.batch.stages.size(), c.parts.size());
    // Every stage reads the whole receive buffer: fan-in slots of 32 elements.
    const std::uint32_t fan_in = c.parts.front() - 1;
    // A last chunk that is short still binds the full buffer. For counts {4, 2} the fan-in is 3,
    // so both stages see 96 elements although the second receives only one new partial.
    for (const SumStage& stage : f.batch.stages) {
      for (const auto& [tile, run] : stage.kernels) {
        EXPECT_EQ(tile, 0);
        EXPECT_EQ(f.elements(run.inputs.at(1)), fan_in * 32);
      }
    }
  }
}

// The partial on tile 0 already sits where the result lives, so it serves as the accumulator
// without a copy. With one stage there is no intermediate value to keep, and the kernel can write
// straight into the result shard.
TEST(PartialSums, CompleteStagingSumsInPlaceIntoTheResult) {
  SumFixture f;
  const auto partials = f.partials({0, 1, 2, 3});
  const BlockValueId result = f.add(0);
  // Counted after the partials and the result are in place, so the difference is exactly what the
  // plan itself allocates.
  const std::size_t before = f.builder.shards.size();
  ASSERT_TRUE(f.plan({partials}, {result}, ReductionStaging::complete()));
  // Only the receive buffer: the home partial accumulates, the result is written directly.
  ASSERT_EQ(f.builder.shards.size(), before + 1);
  EXPECT_EQ(f.builder.shards.back().definition, ShardDefinition::exchange_staging());
  EXPECT_EQ(f.builder.shards.back().extents[0].physical_end, 3u * 32);
  const kernel::KernelRun& run = f.batch.stages.at(0).kernels.at(0).second;
  EXPECT_EQ(run.inputs.at(0), partials[0]);
  EXPECT_EQ(run.outputs.at(0), f.builder.full_view(result));
  EXPECT_TRUE(f.batch.accumulator_copies.empty() && f.batch.result_copies.empty());
  // Exchanges are keyed by the source view. Only the partials on tiles 1, 2 and 3 travel; the one
  // on tile 0 is read in place.
  EXPECT_EQ(f.batch.stages[0].exchanges.size(), 3u);
}

// Four partials streamed one at a time take three stages. Each stage reads the running value from
// one buffer and writes it to the other, so the two swap roles from stage to stage.
TEST(PartialSums, StreamedAlternatesBuffersAndCopiesTheLastValue) {
  SumFixture f;
  const auto partials = f.partials({0, 1, 2, 3});
  // An alias result is never written directly.
  const BlockValueId target = f.add(0);
  const BlockValueId result = f.add(0, kBlock, ShardDefinition::alias(target));
  ASSERT_TRUE(f.plan({partials}, {result}, ReductionStaging::streamed()));
  ASSERT_EQ(f.batch.stages.size(), 3u);
  // Pairs of the running value's input and output shard, one per stage.
  std::vector<std::pair<BlockValueId, BlockValueId>> running;
  for (const SumStage& stage : f.batch.stages) {
    const kernel::KernelRun& run = stage.kernels.at(0).second;
    running.emplace_back(run.inputs.at(0).shard, run.outputs.at(0).shard);
  }
  const BlockValueId accumulator = running[0].first;
  const BlockValueId output = running[0].second;
  EXPECT_NE(accumulator, output);
  // With an odd number of stages the last write lands in `output`, the buffer the first stage
  // wrote. An even number would end in `accumulator`, and the final copy would have to start
  // there.
  EXPECT_EQ(running, (std::vector<std::pair<BlockValueId, BlockValueId>>{
                         {accumulator, output}, {output, accumulator}, {accumulator, output}}));
  // The home partial is copied into the accumulator once, before the stages start to overwrite
  // that buffer.
  ASSERT_EQ(f.batch.accumulator_copies.size(), 1u);
  ASSERT_FALSE(f.batch.result_copies.empty());
  EXPECT_EQ(f.batch.result_copies.front().second.source.shard, output);
  EXPECT_EQ(f.batch.result_copies.front().second.destination.shard, result);
}

// No partial lives on the result's tile, so the running value has to be received too. The first
// stage therefore carries two transfers, the initial value and the first addend, and the second
// carries the remaining one. Three partials still need only two stages.
TEST(PartialSums, HomePartialOnAnotherTileArrivesWithTheFirstChunk) {
  SumFixture f;
  const auto partials = f.partials({1, 2, 3});
  const BlockValueId result = f.add(0);
  ASSERT_TRUE(f.plan({partials}, {result}, ReductionStaging::streamed()));
  ASSERT_EQ(f.batch.stages.size(), 2u);
  const auto& first = f.batch.stages[0].exchanges;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first.contains(partials[0]) && first.contains(partials[1]));
  EXPECT_TRUE(f.batch.stages[1].exchanges.contains(partials[2]));
  // The initial value comes in by exchange, so no local copy fills the accumulator.
  EXPECT_TRUE(f.batch.accumulator_copies.empty());
}

// A single partial needs no addition. On the result's own tile it becomes a local copy and opens
// no stage; from another tile it is sent directly into the result shard, in a stage without
// kernels.
TEST(PartialSums, SinglePartialsAreCopiedOrSentAndAreNoRoots) {
  SumFixture f;
  const auto local = f.partials({0});
  const auto remote = f.partials({1});
  const BlockValueId a = f.add(0);
  const BlockValueId b = f.add(0);
  support::log::Capture capture;
  ASSERT_TRUE(f.plan({local}, {a}, ReductionStaging::complete()));
  ASSERT_TRUE(f.plan({remote}, {b}, ReductionStaging::complete()));
  EXPECT_FALSE(f.batch.result_copies.empty());
  // Both plans went into the same batch, and the one stage comes from the remote partial.
  ASSERT_EQ(f.batch.stages.size(), 1u);
  EXPECT_EQ(f.batch.stages[0].exchanges.at(remote[0]), std::vector<ShardView>{f.builder.full_view(b)});
  EXPECT_TRUE(f.batch.stages[0].kernels.empty());
  const auto events = capture.find("materialized packed parallel reduction");
  ASSERT_EQ(events.size(), 2u);
  // The second event belongs to the remote plan. A result that is merely sent to is not counted as
  // a root of a reduction.
  EXPECT_EQ(events[1].field("reduction_roots"), "0");
}

TEST(PartialSums, F32PartialsAreSummedInF32) {
  // An F32 product's partials: the home partial accumulates in place and the
  // result is written directly (both one span of 4 bytes per element), and
  // with stages every buffer is F32; each run binds the F32 sum kernel.
  const auto f32_partials = [](SumFixture& f, std::vector<std::uint16_t> tiles) {
    std::vector<ShardView> out;
    for (std::uint16_t t : tiles) {
      out.push_back(f.builder.full_view(f.add(t, kBlock, ShardDefinition::staging(), Precision::f32())));
    }
    return out;
  };
  {
    SumFixture f;
    const auto partials = f32_partials(f, {0, 1, 2, 3});
    const BlockValueId result = f.add(0, kBlock, ShardDefinition::value(MidValueId(0)), Precision::f32());
    const std::size_t before = f.builder.shards.size();
    ASSERT_TRUE(f.plan({partials}, {result}, ReductionStaging::complete()));
    ASSERT_EQ(f.builder.shards.size(), before + 1);  // the receive buffer only
    EXPECT_EQ(f.builder.shards.back().tensor_type.format.precision, Precision::f32());
    const kernel::KernelRun& run = f.batch.stages.at(0).kernels.at(0).second;
    EXPECT_EQ(run.inputs.at(0), partials[0]);
    EXPECT_EQ(run.outputs.at(0), f.builder.full_view(result));
    const auto call = run.call();
    ASSERT_TRUE(call) << call.error().message();
    // The arguments are the three received partials, without the accumulator, and the 32 elements
    // of each.
    EXPECT_EQ(*call, kernel::KernelCall::named("reduce_sum_f32", {3, 32}));
  }
  {
    SumFixture f;
    const auto partials = f32_partials(f, {0, 1, 2});
    const BlockValueId target = f.add(0, kBlock, ShardDefinition::value(MidValueId(0)), Precision::f32());
    const BlockValueId result = f.add(0, kBlock, ShardDefinition::alias(target), Precision::f32());
    // Everything pushed from here on is made by the plan, which lets the loop below check the
    // precision of each added buffer without naming them.
    const std::size_t before = f.builder.shards.size();
    ASSERT_TRUE(f.plan({partials}, {result}, ReductionStaging::streamed()));
    EXPECT_EQ(f.parts(), (std::vector<std::uint16_t>{2, 2}));
    for (std::size_t i = before; i < f.builder.shards.size(); ++i) {
      EXPECT_EQ(f.builder.shards[i].tensor_type.format.precision, Precision::f32()) << i;
    }
    for (const SumStage& stage : f.batch.stages) {
      const auto call = stage.kernels.at(0).second.call();
      ASSERT_TRUE(call) << call.error().message();
      EXPECT_EQ(call->implementation, kernel::KernelImplementation::named("reduce_sum_f32"));
    }
  }
  // FP8 partials are not summed, nor an F32 block into an F16 result.
  SumFixture fp8;
  // Partials and result all share the FP8 format, so the refusal cannot come from a mismatch
  // between them.
  const std::vector<ShardView> p{
      fp8.builder.full_view(fp8.add(1, kBlock, ShardDefinition::staging(), Precision::f8f143(0))),
      fp8.builder.full_view(fp8.add(2, kBlock, ShardDefinition::staging(), Precision::f8f143(0)))};
  EXPECT_FALSE(fp8.plan({p}, {fp8.add(0, kBlock, ShardDefinition::value(MidValueId(0)), Precision::f8f143(0))},
                        ReductionStaging::complete()));
  SumFixture mixed;
  EXPECT_FALSE(mixed.plan({f32_partials(mixed, {1, 2})}, {mixed.add(0)}, ReductionStaging::complete()));
}

// Most cases expect the same message, whichever rule is broken, so each changes one property of an
// otherwise valid plan. Otherwise a refusal for a different reason would pass unnoticed.
TEST(PartialSums, RefusesWhatCannotBeSummed) {
  const std::string invalid = "operator plan is incompatible with its values or block dimensions";
  // Builds every case on a fresh fixture and turns a success into the text "planned", so a plan
  // that is wrongly accepted shows up as a failed comparison.
  const auto outcome = [](auto build) {
    SumFixture f;
    const auto r = build(f);
    return r ? std::string("planned") : r.error().message();
  };
  // A piece of 12 elements.
  EXPECT_EQ(outcome([](SumFixture& f) {
              const Extents small{{0, 0, 3, 3}, {1, 0, 4, 4}};
              const std::vector<ShardView> p{f.builder.full_view(f.add(1, small)), f.builder.full_view(f.add(2, small))};
              return f.plan({p}, {f.add(0, small)}, ReductionStaging::complete());
            }),
            invalid);
  // Partials of other extents, precision or order.
  EXPECT_EQ(outcome([](SumFixture& f) {
              auto p = f.partials({1});
              // An 8 by 4 block also has 32 elements, so matching counts are not enough: the
              // extents themselves have to agree.
              p.push_back(f.builder.full_view(f.add(2, {{0, 0, 8, 8}, {1, 0, 4, 4}})));
              return f.plan({p}, {f.add(0)}, ReductionStaging::complete());
            }),
            invalid);
  EXPECT_EQ(outcome([](SumFixture& f) {
              auto p = f.partials({1});
              p.push_back(f.builder.full_view(f.add(2, kBlock, ShardDefinition::staging(), Precision::f32())));
              return f.plan({p}, {f.add(0)}, ReductionStaging::complete());
            }),
            invalid);
  // Results that overlap, or leave part of the block uncovered.
  EXPECT_EQ(outcome([](SumFixture& f) {
              // Both results span the full block, on tiles 0 and 3, so every element would be
              // claimed twice.
              return f.plan({f.partials({1, 2})}, {f.add(0), f.add(3)}, ReductionStaging::complete());
            }),
            invalid);
  EXPECT_EQ(outcome([](SumFixture& f) {
              // The result covers rows 0 to 2 only, which leaves 16 of the 32 elements without a
              // destination.
              return f.plan({f.partials({1, 2})}, {f.add(0, {{0, 0, 2, 2}, {1, 0, 8, 8}})},
                            ReductionStaging::complete());
            }),
            invalid);
  // A batch size of 0 makes no buffer.
  {
    SumFixture f;
    const auto p = f.partials({1, 2});
    const BlockValueId result = f.add(0);
    const std::size_t before = f.builder.shards.size();
    // A zero count can only come from a value made byte by byte.
    ReductionStaging zero;
    struct Raw {
      ReductionStaging::Kind kind;
      std::uint16_t count;
    };
    // The byte copy relies on `Raw` having the layout of `ReductionStaging`. This checks the size
    // at compile time, and the `kind()` assertion after the copy checks that the kind landed in
    // the right place.
    static_assert(sizeof(Raw) == sizeof(ReductionStaging));
    const Raw raw{ReductionStaging::Kind::Batched, 0};
    std::memcpy(static_cast<void*>(&zero), &raw, sizeof raw);
    ASSERT_EQ(zero.kind(), ReductionStaging::Kind::Batched);
    const auto r = f.plan({p}, {result}, zero);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), invalid);
    // The refusal has to come before any shard is pushed, so a failed plan leaves the builder's
    // shards as they were.
    EXPECT_EQ(f.builder.shards.size(), before);
  }
  // More partials in one stage than a kernel adds.
  {
    SumFixture f;
    // One more than a 16-bit count can hold, all in a single stage because the staging is
    // complete. Repeating one view reaches the limit without pushing 65,536 shards.
    const std::vector<ShardView> many(65536, f.partials({1}).front());
    const auto r = f.plan({many}, {f.add(0)}, ReductionStaging::complete());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "too many logical shards or exchange phases");
  }
}

// ---- sums in region lowering ----------------------------------------------------------

// A [parts, 16, 16] F16 partial tensor over `parts` tiles and its [16, 16]
// sum on tile 0.
struct SumValues {
  MidValueId partials;
  MidValueId result;
};

SumValues sum_values(ProgramFixture& f, std::uint16_t parts) {
  const MidValueId partials = f.input({parts, 16, 16}, {.tiles = parts});
  const MidValueId result = f.value({16, 16});
  return {partials, result};
}

mid::MidOperation sum(SumValues v, ReductionStaging staging) {
  return mid::testing::operation(mid::Compute(mid::Compute::Sum{0, staging}), {v.partials}, {v.result});
}

// The sums need one and three stages. Lowered as one step, they overlap from stage 0 and use three
// exchange phases in total, where separate lowering would take 1 + 3 = 4.
TEST(SumLowering, IndependentSumsShareTheirPhases) {
  ProgramFixture f(8);
  const SumValues a = sum_values(f, 2);
  const SumValues b = sum_values(f, 4);
  f.program.operations = {sum(a, ReductionStaging::complete()), sum(b, ReductionStaging::streamed())};
  f.program.yields = {a.result, b.result};
  TileGraphBuilder builder = *TileGraphBuilder::make(f.program);
  support::log::Capture capture;
  auto region = builder.build_region(f.program.operations, false);
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(capture.find("lowered mid operation to tile work").size(), 1u);
  EXPECT_EQ(builder.exchange_phases.size(), 3u);
  // The first sum adds only in stage 0: its one run comes before the second phase.
  std::vector<std::size_t> phase_at;
  std::vector<std::pair<std::size_t, std::uint16_t>> sums;
  for (std::size_t i = 0; i < region->operations.size(); ++i) {
    const BlockOperation& op = region->operations[i];
    if (op.get_if<BlockOperation::Exchange>()) phase_at.push_back(i);
    if (const auto* k = op.get_if<BlockOperation::Kernel>()) {
      // Runs of other kernels yield null here and are skipped, so only additions are counted: one
      // for the first sum and three for the second.
      const auto* spec = builder.kernel_runs.at(k->run).spec().get_if<TileKernelSpec::ReductionSum>();
      if (spec) sums.emplace_back(i, spec->partials);
    }
  }
  ASSERT_EQ(phase_at.size(), 3u);
  ASSERT_EQ(sums.size(), 4u);
  // The first two runs are the first sum's only one and the second sum's first one. Both must come
  // before the second phase.
  EXPECT_LT(sums[0].first, phase_at[1]);
  EXPECT_LT(sums[1].first, phase_at[1]);
  EXPECT_EQ(builder.exchange_phases[0].provenance.reason, WorkReason::OperatorInputs);
  // The phase carries transfers for both sums, so its provenance names no single operation.
  EXPECT_FALSE(builder.exchange_phases[0].provenance.operation);
}

// The second sum reads what the first one writes, so the two cannot share phases. Two lowering
// events show that they were split into separate steps.
TEST(SumLowering, ASumReadingAnotherIsAStepOfItsOwn) {
  ProgramFixture f(8);
  const SumValues a = sum_values(f, 2);
  // The second sum's partials are the first one's result.
  const MidValueId stacked = f.value({1, 16, 16});
  // The value ids differ, so the dependency is visible only through the shared storage group.
  // Grouping by ids alone would put both sums in one step and read the result before it is
  // written.
  f[stacked].storage_group = a.result;
  const SumValues b{stacked, f.value({16, 16})};
  f.program.operations = {sum(a, ReductionStaging::complete()), sum(b, ReductionStaging::complete())};
  f.program.yields = {b.result};
  TileGraphBuilder builder = *TileGraphBuilder::make(f.program);
  support::log::Capture capture;
  auto region = builder.build_region(f.program.operations, false);
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(capture.find("lowered mid operation to tile work").size(), 2u);
}

}  // namespace
}  // namespace zaz_ozazoda::low::expand

// ---- a whole program ------------------------------------------------------------------

namespace zaz_ozazoda::low::expand {
namespace {

// Every call makes its own geometry analysis and its own cache object, so the arguments are the
// only difference between two expansions of the same program.
Expanded<std::shared_ptr<const TileGraph>> expand_whole(bool checkpoints, bool cached) {
  estimate::geometry::GeometryAnalysis geometry;
  return expand_tiles_analyzed(testing::whole_program(), checkpoints, ExpansionCache::make(cached), geometry);
}

// Expands the fixture program with and without checkpoints, then with and without the cache.
// Caching must not change the graph, so the last two expansions are compared piece by piece.
TEST(WholeExpansion, RetilesProductsSumsAndRepeatsExpandAlike) {
  const auto plain = expand_whole(false, true);
  ASSERT_TRUE(plain) << plain.error().message();
  const auto checked = expand_whole(true, true);
  ASSERT_TRUE(checked) << checked.error().message();
  std::size_t checkpoints = 0;
  for (const BlockOperation& op : (*checked)->schedule.operations) {
    checkpoints += op.get_if<BlockOperation::Checkpoint>() != nullptr;
  }
  // The program has six operations but five distinct sources, because the two gathers share source
  // 2. Checkpoints follow the sources, and only those at the top level of the schedule are counted
  // here.
  EXPECT_EQ(checkpoints, 5u);
  EXPECT_FALSE((*plain)->exchange_phases.empty());

  const auto uncached = expand_whole(false, false);
  ASSERT_TRUE(uncached) << uncached.error().message();
  const TileGraph& a = **plain;
  const TileGraph& b = **uncached;
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.exchange_phases, b.exchange_phases);
  EXPECT_EQ(a.schedule, b.schedule);
  EXPECT_EQ(a.value_views, b.value_views);
  // The sizes are asserted before the loops because both graphs are indexed together, and a
  // shorter one would be read past its end.
  ASSERT_EQ(a.local_copies.size(), b.local_copies.size());
  for (std::size_t i = 0; i < a.local_copies.size(); ++i) {
    EXPECT_EQ(a.local_copies[i].operation, b.local_copies[i].operation);
  }
  ASSERT_EQ(a.kernel_runs.size(), b.kernel_runs.size());
  for (std::size_t i = 0; i < a.kernel_runs.size(); ++i) {
    // Runs are compared by what they compute and by the views they bind, in order, so a reordering
    // of the runs also counts as a difference.
    EXPECT_EQ(a.kernel_runs[i].spec(), b.kernel_runs[i].spec());
    EXPECT_EQ(a.kernel_runs[i].inputs, b.kernel_runs[i].inputs);
    EXPECT_EQ(a.kernel_runs[i].outputs, b.kernel_runs[i].outputs);
  }
}

}  // namespace
}  // namespace zaz_ozazoda::low::expand
