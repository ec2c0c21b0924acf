/*
 * Tests the path from a tile graph to allocation requests. Most tests build a graph with the
 * fixture helpers, turn it into a program with project, run analyze_allocations for roots,
 * offsets, lifetimes and conflicts, and pass the result to allocation_requests for one tile. Value
 * ids follow the order of the add calls from 0, so expected messages and root numbers depend on
 * that order. Graphs are usually moved into project, so whatever a test needs from them must be
 * taken before.
 */
#include "zaz-ozazoda/place/allocation.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "support/json.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"

namespace zaz_ozazoda::place {
namespace {

using namespace fixture;
using low::BlockValueId;
using low::ShardDefinition;

// The first argument's root stays root, so each union here moves the root on: 1, then 2, then 3.
// The offset says how far the first argument sits after the second, and a negative one places it
// before.
TEST(DisjointSets, FirstArgumentKeepsItsRootAndOffsetsFollowCompression) {
  DisjointSets sets(4);
  ASSERT_TRUE(sets.union_offset(1, 0, 64));   // 1 sits 64 bytes after 0
  ASSERT_TRUE(sets.union_offset(2, 1, 16));   // 2 sits 16 after 1
  ASSERT_TRUE(sets.union_offset(3, 2, -8));
  EXPECT_EQ(sets.find(0), 3u);
  EXPECT_EQ(sets.find(1), 3u);
  // Positions relative to root 3: 2 at +8, 1 at -8, 0 at -72.
  EXPECT_EQ(sets.offset(2), 8);
  EXPECT_EQ(sets.offset(1), -8);
  EXPECT_EQ(sets.offset(0), -72);
  // Repeating a known relation succeeds: 1 at -8 and 0 at -72 are already 64 apart. Asking for 32
  // contradicts that distance and must fail, though both are in one set.
  EXPECT_TRUE(sets.union_offset(1, 0, 64));
  const auto contradiction = sets.union_offset(1, 0, 32);
  ASSERT_FALSE(contradiction);
  EXPECT_TRUE(contradiction.error().is<PlacementError::IncompatibleAlias>());
}

// The alias starts 64 bytes into the source, yet it is the root. Offsets count from the start of
// the shared storage and not from the root, so the root itself can have a nonzero offset, here 64.
TEST(AnalyzeAllocations, ShiftedAliasBecomesTheRoot) {
  low::TileGraph graph;
  const auto source = add_bytes(graph, 256);
  const auto alias = add_bytes(graph, 64, 0, ShardDefinition::shifted_alias(source, 64));
  const auto program = project(std::move(graph));
  const auto analysis = analyze_allocations(program);
  ASSERT_TRUE(analysis) << analysis.error().message();
  EXPECT_EQ(analysis->roots[source.value], alias.value);
  EXPECT_EQ(analysis->roots[alias.value], alias.value);
  EXPECT_EQ(analysis->offsets[source.value], 0u);
  EXPECT_EQ(analysis->offsets[alias.value], 64u);
  EXPECT_GE(analysis->access.at(alias.value).alignment, 32768u);
  ASSERT_EQ(analysis->tiles.at(0).members.size(), 1u);
  // Members are keyed by the root but listed with the source first, so the first member need not
  // be the root.
  EXPECT_EQ(analysis->tiles[0].members.at(alias.value), (std::vector<BlockValueId>{source, alias}));
}

// Each graph breaks one rule of storage sharing.
struct FailureCase {
  // Printed when a check fails, to tell which row of the table broke.
  const char* name;
  std::function<void(low::TileGraph&)> build;
  std::string message;
};

TEST(AnalyzeAllocations, FailureTable) {
  const std::vector<FailureCase> cases = {
      {"alias source on another tile",
       [](low::TileGraph& g) {
         // Seven fillers take ids 0 to 6, so the source on tile 1 is 7 and the alias is 8. The
         // message names the source, not the alias.
         for (int i = 0; i < 7; ++i) add_bytes(g, 16);
         const auto far = add_bytes(g, 16, 1);
         add_bytes(g, 16, 0, ShardDefinition::alias(far));
       },
       "shard 7 refers to an invalid alias"},
      {"alias source outside the values",
       [](low::TileGraph& g) { add_bytes(g, 16, 0, ShardDefinition::writable_alias(BlockValueId(9))); },
       "shard 9 refers to an invalid alias"},
      {"shifted alias also bound unshifted by a repeat",
       [](low::TileGraph& g) {
         const auto a = add_bytes(g, 256);
         const auto b = add_bytes(g, 64, 0, ShardDefinition::shifted_alias(a, 64));
         auto binding = empty_binding(0);
         // The shift puts b 64 bytes after a, while an invariant binding wants both at the same
         // address. The contradiction is reported with the general alias group message.
         binding.invariant.push_back({a, b});
         g.schedule.operations.push_back(repeat(2, {}, {binding}));
       },
       "alias group crosses tile or memory-class boundaries"},
      {"repeat binds values of two tiles",
       [](low::TileGraph& g) {
         const auto a = add_bytes(g, 16, 0);
         const auto b = add_bytes(g, 16, 1);
         auto binding = empty_binding(0);
         // An invariant binding makes the two values share storage, which values on tiles 0 and 1
         // cannot do.
         binding.invariant.push_back({a, b});
         g.schedule.operations.push_back(repeat(2, {}, {binding}));
       },
       "alias group crosses tile or memory-class boundaries"},
      {"repeat binds a value outside the graph",
       [](low::TileGraph& g) {
         const auto a = add_bytes(g, 16, 0);
         auto binding = empty_binding(0);
         // Only value 0 exists. Ids in bindings need the same range check as ids in alias
         // definitions.
         binding.invariant.push_back({BlockValueId(5), a});
         g.schedule.operations.push_back(repeat(2, {}, {binding}));
       },
       "shard 5 refers to an invalid alias"},
      {"iterated binding without values",
       [](low::TileGraph& g) {
         const auto a = add_bytes(g, 16, 0);
         auto binding = empty_binding(0);
         // The list of iterated values is empty, so there is nothing to lay out as a sequence.
         binding.iterated.push_back({{}, a});
         g.schedule.operations.push_back(repeat(2, {}, {binding}));
       },
       "repeat inputs do not form a valid word-aligned sequence"},
      {"alias group mixes memory classes",
       [](low::TileGraph& g) {
         const auto a = add_bytes(g, 16);
         // The source has the fixture's default class, and one storage cannot have two.
         add_bytes(g, 16, 0, ShardDefinition::alias(a), tensor::MemoryClass::Ipu21Interleaved);
       },
       "alias group crosses tile or memory-class boundaries"},
      {"same-tile exchange between aliases of one storage",
       [](low::TileGraph& g) {
         const auto a = add_bytes(g, 16);
         const auto b = add_bytes(g, 16, 0, ShardDefinition::alias(a));
         // An exchange within a tile makes the roots of its two ends conflict. Here both ends have
         // the same root, which cannot be kept apart from itself.
         const auto phase = add_phase(g, {exchange(whole(g, a), {whole(g, b)})});
         g.schedule.operations.push_back(low::BlockOperation::exchange(phase));
       },
       "alias group crosses tile or memory-class boundaries"},
  };
  // Each row gets a fresh graph, so ids start from 0 again. An analysis that wrongly succeeds ends
  // the whole table, because there is no error to read; a wrong message lets the next rows run.
  for (const auto& c : cases) {
    low::TileGraph graph;
    c.build(graph);
    const auto analysis = analyze_allocations(project(std::move(graph)));
    ASSERT_FALSE(analysis) << c.name;
    EXPECT_EQ(analysis.error().message(), c.message) << c.name;
  }
}

// One exchange sends a to b on the same tile and to c on tile 1. Only the pair on one tile
// conflicts, and it is recorded from both sides.
TEST(AnalyzeAllocations, SameTileExchangeMakesBothRootsConflict) {
  low::TileGraph graph;
  const auto a = add_bytes(graph, 16);
  const auto b = add_bytes(graph, 16);
  const auto c = add_bytes(graph, 16, 1);
  const auto phase = add_phase(graph, {exchange(whole(graph, a), {whole(graph, b), whole(graph, c)})});
  graph.schedule.operations.push_back(low::BlockOperation::exchange(phase));
  const auto analysis = analyze_allocations(project(std::move(graph)));
  ASSERT_TRUE(analysis) << analysis.error().message();
  EXPECT_EQ(analysis->conflicts.at(a.value), std::set<std::size_t>{b.value});
  EXPECT_EQ(analysis->conflicts.at(b.value), std::set<std::size_t>{a.value});
  // A root without conflicts has no entry at all, so a reader must look the key up before using
  // at().
  EXPECT_FALSE(analysis->conflicts.contains(c.value));
}

// Step 0 is the program's entry and kLastStep its end. The clear takes step 1, the repeat opens at
// 2, its body takes 3 and 4, it closes at 5, and the copy takes 6. The repeat count of 4 does not
// matter, as the body is numbered once.
TEST(Lifetimes, StepsAcrossARepeatAndAroundTheProgram) {
  low::TileGraph graph;
  const auto first = add_bytes(graph, 16);
  const auto bound_in = add_bytes(graph, 16);
  const auto bound_arg = add_bytes(graph, 16);
  const auto body_a = add_bytes(graph, 16);
  const auto body_b = add_bytes(graph, 16);
  const auto copy_src = add_bytes(graph, 16);
  const auto copy_dst = add_bytes(graph, 16);
  const auto parameter = add_bytes(graph, 16);
  const auto output = add_bytes(graph, 16);
  const auto nothing = add_bytes(graph, 16, 0, ShardDefinition::unmaterialized());
  const auto idle = add_bytes(graph, 16);
  auto binding = empty_binding(0);
  binding.invariant.push_back({bound_in, bound_arg});
  graph.schedule.operations.push_back(clear_padding(graph, first, 0, 8));
  auto body_first = clear_padding(graph, body_a, 0, 8);
  auto body_second = clear_padding(graph, body_b, 0, 8);
  graph.schedule.operations.push_back(repeat(4, {body_first, body_second}, {binding}));
  graph.schedule.operations.push_back(add_copy(graph, contiguous_copy(copy_src, 0, copy_dst, 0, 16)));
  // The position in value_views is the mid value id: 0 is the parameter and 1 the output, which
  // the input and yield below refer to.
  graph.value_views = {{whole(graph, parameter)}, {whole(graph, output)}};
  graph.inputs.push_back({"weights", mid::MidValueId(0), true});
  graph.yields.push_back(mid::MidValueId(1));
  const auto program = project(std::move(graph));

  const auto lifetimes = collect_lifetimes(program);
  EXPECT_EQ(lifetimes[first.value], Lifetime::at(1));
  // A bound value lives across the whole repeat, from its opening to its closing step, and not
  // just where the body uses it.
  EXPECT_EQ(lifetimes[bound_in.value], (Lifetime{2, 5, true}));
  EXPECT_EQ(lifetimes[body_a.value], Lifetime::at(3));
  EXPECT_EQ(lifetimes[body_b.value], Lifetime::at(4));
  EXPECT_EQ(lifetimes[copy_src.value], Lifetime::at(6));
  EXPECT_EQ(lifetimes[copy_dst.value], Lifetime::at(6));
  // This input stays live from entry to end, so no other value may reuse its bytes at any step.
  EXPECT_EQ(lifetimes[parameter.value], (Lifetime{0, kLastStep, true}));
  EXPECT_EQ(lifetimes[output.value], (Lifetime{kLastStep, kLastStep, true}));
  // An unmaterialized value gets no lifetime and, below, no request. An unused but materialized
  // one still gets step 0 and a request.
  EXPECT_FALSE(lifetimes[nothing.value].seen);
  EXPECT_EQ(lifetimes[idle.value], Lifetime::at(0));

  const auto analysis = analyze_allocations(program);
  ASSERT_TRUE(analysis);
  const auto requests = allocation_requests(program, *analysis, 0);
  ASSERT_TRUE(requests);
  for (const auto& r : *requests) EXPECT_NE(r.assignments.front().first, nothing.value);
  // Eleven values, less the unmaterialized one, less one for the bound pair that shares a root,
  // give 9.
  EXPECT_EQ(requests->size(), 9u);  // the repeat binds two values into one root
}

// A hand-made analysis: one root per value on tile 0.
AllocationAnalysis single_roots(const low::TileGraph& graph) {
  AllocationAnalysis analysis;
  analysis.tiles.resize(1);
  for (std::size_t v = 0; v < graph.values.size(); ++v) {
    analysis.roots.push_back(v);
    analysis.offsets.push_back(0);
    analysis.access[v] = {};
    analysis.lifetimes[v] = Lifetime::at(1);
    analysis.tiles[0].members[v] = {BlockValueId(static_cast<std::uint32_t>(v))};
  }
  return analysis;
}

TEST(AllocationRequests, GroupsFirstThenSingleRootsWithStrideAndAlignment) {
  low::TileGraph graph;
  const auto single = add_bytes(graph, 100);
  const auto a = add_bytes(graph, 100);
  const auto b = add_bytes(graph, 200);
  const auto c = add_bytes(graph, 150);
  const auto shard = add_bytes(graph, 100);
  // Copied, not moved, because single_roots still reads the graph's values on the next line.
  const auto program = project(graph);
  auto analysis = single_roots(graph);
  // Moves shard under the root a. Its own member entry must go as well, or it would still be
  // listed as a separate root.
  analysis.roots[shard.value] = a.value;
  analysis.tiles[0].members.erase(shard.value);
  analysis.tiles[0].members[a.value].push_back(shard);
  for (const auto r : {a, b, c}) analysis.access[r.value].alignment = 64;
  analysis.access[single.value].alignment = 64;
  analysis.lifetimes[b.value] = {3, 7, true};
  analysis.tiles[0].groups.push_back({{a, b, c}, shard, 0});

  auto requests = allocation_requests(program, analysis, 0);
  ASSERT_TRUE(requests) << requests.error().message();
  ASSERT_EQ(requests->size(), 2u);
  const AllocationRequest& group = (*requests)[0];
  // The stride is the largest member rounded up to the alignment: 200 becomes 256, and three
  // members take 768. The offsets 0, 256 and 512 follow the group's order.
  EXPECT_EQ(group.bytes, 768u);
  EXPECT_EQ(group.alignment, 64u);
  EXPECT_EQ(group.assignments, (std::vector<std::pair<std::size_t, std::uint32_t>>{{1, 0}, {2, 256}, {3, 512}}));
  // The group is placed as one block, so it lives from the earliest first step to the latest last
  // step: step 1 from a and c, step 7 from b.
  EXPECT_EQ(group.lifetime, (Lifetime{1, 7, true}));
  EXPECT_FALSE(group.region1_stride);
  const AllocationRequest& alone = (*requests)[1];
  EXPECT_EQ(alone.bytes, 100u);  // not rounded to its alignment
  EXPECT_EQ(alone.alignment, 64u);
  EXPECT_EQ(alone.assignments.front().first, single.value);

  // Two members that conflict: element-aligned, with a region-1 stride.
  analysis.conflicts[a.value] = {c.value, single.value};
  analysis.conflicts[c.value] = {a.value};
  analysis.conflicts[single.value] = {a.value};
  // The new result replaces the vector that `group` and `alone` refer to, so the checks below
  // index it afresh.
  requests = allocation_requests(program, analysis, 0);
  ASSERT_TRUE(requests);
  EXPECT_EQ((*requests)[0].alignment, 16384u);
  // The stride is now a whole element, 16384 bytes, and three members take 49152. In region 1 the
  // stride is 32768 instead.
  EXPECT_EQ((*requests)[0].bytes, 49152u);
  EXPECT_EQ((*requests)[0].region1_stride, 32768u);
  // The conflict between a and c is met by the stride and drops out; only the one with a root
  // outside the group remains.
  EXPECT_EQ((*requests)[0].conflicts, std::vector<std::size_t>{single.value});
  EXPECT_EQ((*requests)[1].conflicts, std::vector<std::size_t>{a.value});
}

// b follows a in one repeat and c in the other, so it belongs to two groups. The analysis accepts
// this; the clash shows up only when requests are built.
TEST(AllocationRequests, RootInTwoGroupsOverlaps) {
  low::TileGraph graph;
  const auto a = add_bytes(graph, 16);
  const auto b = add_bytes(graph, 16);
  const auto c = add_bytes(graph, 16);
  auto first = empty_binding(0);
  first.iterated.push_back({{a, b}, add_bytes(graph, 16)});
  auto second = empty_binding(0);
  second.iterated.push_back({{c, b}, add_bytes(graph, 16)});
  graph.schedule.operations.push_back(repeat(2, {}, {first}));
  graph.schedule.operations.push_back(repeat(2, {}, {second}));
  const auto program = project(std::move(graph));
  const auto analysis = analyze_allocations(program);
  ASSERT_TRUE(analysis) << analysis.error().message();
  const auto requests = allocation_requests(program, *analysis, 0);
  ASSERT_FALSE(requests);
  EXPECT_EQ(requests.error().message(), "repeat iterated placement constraints overlap incompatibly");
}

TEST(AllocationRequests, StorageOverflowIsAStorageError) {
  low::TileGraph graph;
  // 65536 by 65536 elements of 4 bytes are 17179869184 bytes, more than 32 bits can hold. The
  // analysis still succeeds, as the size error comes from allocation_requests.
  add_value(graph, {{axis(0, 65536, 65536), axis(1, 65536, 65536)}, tensor::Precision::f32()});
  const auto program = project(std::move(graph));
  const auto analysis = analyze_allocations(program);
  ASSERT_TRUE(analysis);
  const auto requests = allocation_requests(program, *analysis, 0);
  ASSERT_FALSE(requests);
  EXPECT_TRUE(requests.error().is<PlacementError::Storage>());
  EXPECT_EQ(requests.error().message(), "tensor storage size overflowed");
}

TEST(AllocationRequests, JsonKeysAreSortedAndAbsentFieldsNull) {
  AllocationRequest request;
  request.lifetime = {2, 9, true};
  request.bytes = 48;
  request.alignment = 8;
  request.assignments = {{5, 0}};
  request.conflicts = {3};
  // Compares the whole text, so a new field, another key order or added spaces breaks it. Optional
  // fields must appear as null and not be left out.
  EXPECT_EQ(support::json::to_string(request),
            R"({"alignment":8,"assignments":[[5,0]],"auxiliary":null,"bytes":48,"class":"Ipu21Standard",)"
            R"("conflicts":[3],"lifetime":{"first":2,"last":9,"seen":true},"region1_stride":null})");
  request.auxiliary = 1;
  request.region1_stride = 32768;
  request.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  const std::string text = support::json::to_string(request);
  // Searches for single fields, since the full layout is already fixed above.
  EXPECT_NE(text.find(R"("auxiliary":1)"), std::string::npos);
  EXPECT_NE(text.find(R"("region1_stride":32768)"), std::string::npos);
  EXPECT_NE(text.find(R"("class":"Ipu21Interleaved")"), std::string::npos);
}

}  // namespace
}  // namespace zaz_ozazoda::place
